#include "pkg/problemreport/archive_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pkg/base/text.h"

namespace korvel::problemreport {
namespace {

constexpr size_t kBlock = 512;
// The largest value an 11-digit octal field holds.
constexpr int64_t kOctalMax = (int64_t{1} << 33) - 1;

using Block = std::array<char, kBlock>;

// An unsigned number in octal, zero-padded to width-1 digits and ended by a space; a value
// outside that range in base 256 (big-endian two's complement behind a 0x80 or 0xff lead
// byte), which readers of the PAX format take for the same number.
void PutNumber(char* field, size_t width, int64_t v) {
  if (v >= 0 && v <= kOctalMax) {
    for (size_t i = width - 1; i-- > 0; v >>= 3) field[i] = static_cast<char>('0' + (v & 7));
    field[width - 1] = ' ';
    return;
  }
  uint64_t u = static_cast<uint64_t>(v);
  for (size_t i = width; i-- > 1; u >>= 8) field[i] = static_cast<char>(u & 0xff);
  field[0] = static_cast<char>(v < 0 ? 0xff : 0x80);
}

// A PAX time: seconds with the fraction's trailing zeros dropped ("-1.5" is 1.5 s before
// the epoch).
std::string PaxTime(base::Time t) {
  int64_t sec = t.UnixSeconds();
  int32_t ns = t.Nanosecond();
  std::string out;
  if (sec < 0 && ns > 0) {
    out = "-" + std::to_string(-(sec + 1));
    ns = 1000000000 - ns;
  } else {
    out = std::to_string(sec);
  }
  if (ns > 0) {
    std::string frac = std::to_string(ns);
    frac.insert(0, 9 - frac.size(), '0');
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  return out;
}

// One PAX record, "<length> <key>=<value>\n", whose length counts its own digits.
void AddRecord(std::string& pax, std::string_view key, std::string_view value) {
  const size_t body = key.size() + value.size() + 3;  // space, '=', line feed
  size_t len = body + 1;
  while (std::to_string(len).size() + body != len) len = std::to_string(len).size() + body;
  pax += std::to_string(len) + " ";
  pax.append(key).append("=").append(value).append("\n");
}

// Puts the name into the ustar name field, or into prefix and name split at a slash; false
// when neither holds it.
bool PutName(Block& h, std::string_view name) {
  if (name.size() <= 100) {
    std::memcpy(h.data(), name.data(), name.size());
    return true;
  }
  // The prefix takes at most 155 bytes and the name part at most 100, neither empty.
  for (size_t slash = name.rfind('/', 155); slash != std::string_view::npos && slash > 0;
       slash = name.rfind('/', slash - 1)) {
    if (name.size() - slash - 1 > 100) break;
    if (slash + 1 == name.size()) continue;
    std::memcpy(h.data() + 345, name.data(), slash);
    std::memcpy(h.data(), name.data() + slash + 1, name.size() - slash - 1);
    return true;
  }
  return false;
}

// A ustar header block: the given name, type flag, size and modification time; mode 0400,
// owner and group 0 without names.
Block Header(std::string_view name, char type, int64_t size, int64_t mtime, bool& fits) {
  Block h{};
  fits = PutName(h, name);
  if (!fits) std::memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 100));
  PutNumber(h.data() + 100, 8, 0400);
  PutNumber(h.data() + 108, 8, 0);
  PutNumber(h.data() + 116, 8, 0);
  PutNumber(h.data() + 124, 12, size);
  PutNumber(h.data() + 136, 12, mtime);
  h[156] = type;
  std::memcpy(h.data() + 257,
              "ustar\0"
              "00",
              8);
  PutNumber(h.data() + 329, 8, 0);
  PutNumber(h.data() + 337, 8, 0);
  // The checksum sums the header with its own field read as spaces: six digits, NUL, space.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (char c : h) sum += static_cast<unsigned char>(c);
  for (int i = 5; i >= 0; --i, sum >>= 3) h[148 + i] = static_cast<char>('0' + (sum & 7));
  h[154] = '\0';
  return h;
}

// The extended header's own name: the member's directory, "PaxHeader/", its base name.
std::string PaxHeaderName(std::string_view name) {
  size_t slash = name.rfind('/');
  std::string out = slash == std::string_view::npos
                        ? "PaxHeader/" + std::string(name)
                        : std::string(name.substr(0, slash + 1)) + "PaxHeader/" +
                              std::string(name.substr(slash + 1));
  if (out.size() > 100) out.resize(100);
  return out;
}

bool ASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

base::Error allocatingWriter::Write(std::span<const char> data) {
  int64_t n = static_cast<int64_t>(data.size());
  if (auto err = alloc_.alloc(n)) return err;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t w = ::write(file_.fd(), data.data() + done, data.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      int e = w < 0 ? errno : EIO;
      alloc_.free(n - static_cast<int64_t>(done));
      return SysError("write", file_.path(), e);
    }
    done += static_cast<size_t>(w);
  }
  return nullptr;
}

base::Result<std::unique_ptr<tgzWriter>> tgzWriter::New(allocatingWriter out) {
  std::unique_ptr<tgzWriter> w(new tgzWriter(out));
  if (deflateInit2(&w->zs_, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return base::Unexpected(base::New("gzip: out of memory"));
  }
  w->zlive_ = true;
  return w;
}

tgzWriter::~tgzWriter() {
  if (zlive_) deflateEnd(&zs_);
}

base::Error tgzWriter::deflateOut(std::span<const char> data, int flush) {
  if (err_) return err_;
  zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs_.avail_in = static_cast<uInt>(data.size());
  do {
    zs_.next_out = reinterpret_cast<Bytef*>(zbuf_.data());
    zs_.avail_out = static_cast<uInt>(zbuf_.size());
    int rc = deflate(&zs_, flush);
    if (rc == Z_STREAM_ERROR) return fail(base::New("gzip: deflate failed"));
    size_t have = zbuf_.size() - zs_.avail_out;
    if (have > 0) {
      if (auto err = out_.Write(std::span<const char>(zbuf_.data(), have))) return fail(err);
    }
  } while (zs_.avail_out == 0 || zs_.avail_in > 0);
  return nullptr;
}

base::Error tgzWriter::WriteMember(File& f) {
  if (err_) return err_;
  if (closed_) return fail(base::New("archive is closed"));
  if (f.Size < 0) return fail(base::Errorf("{}: invalid size {}", f.Path, f.Size));
  if (f.Path.find('\0') != std::string::npos) {
    return fail(base::Errorf("tar: {}: name holds a NUL byte", base::Quote(f.Path)));
  }

  const int64_t mtime = f.ModTime.UnixSeconds();
  const bool mtime_fits = f.ModTime.Nanosecond() == 0 && mtime >= 0 && mtime <= kOctalMax;
  bool name_fits = false;
  Block member = Header(f.Path, '0', f.Size, mtime_fits ? mtime : 0, name_fits);
  std::string pax;
  if (!ASCII(f.Path)) {
    if (!base::ValidUTF8(f.Path)) AddRecord(pax, "hdrcharset", "BINARY");
    AddRecord(pax, "path", f.Path);
  } else if (!name_fits) {
    AddRecord(pax, "path", f.Path);
  }
  AddRecord(pax, "ctime", PaxTime(f.ChangeTime));
  AddRecord(pax, "atime", PaxTime(f.AccessTime));
  if (!mtime_fits) AddRecord(pax, "mtime", PaxTime(f.ModTime));
  if (f.Size > kOctalMax) AddRecord(pax, "size", std::to_string(f.Size));

  bool ignored;
  Block ext = Header(PaxHeaderName(f.Path), 'x', static_cast<int64_t>(pax.size()),
                     mtime_fits ? mtime : 0, ignored);
  pax.resize((pax.size() + kBlock - 1) / kBlock * kBlock, '\0');
  if (auto err = deflateOut(ext, Z_NO_FLUSH)) return err;
  if (auto err = deflateOut(pax, Z_NO_FLUSH)) return err;
  if (auto err = deflateOut(member, Z_NO_FLUSH)) return err;

  char buf[32 * 1024];
  int64_t left = f.Size;
  while (left > 0) {
    auto n = f.Read(std::span<char>(buf, static_cast<size_t>(std::min<int64_t>(left, sizeof buf))));
    if (!n) {
      if (n.error() == base::EndOfStream) {
        return fail(
            base::Errorf("{}: content ended after {} of {} bytes", f.Path, f.Size - left, f.Size));
      }
      return fail(n.error());
    }
    if (auto err = deflateOut(std::span<const char>(buf, *n), Z_NO_FLUSH)) return err;
    left -= static_cast<int64_t>(*n);
  }
  static constexpr Block kZeros{};
  const size_t pad = (kBlock - static_cast<size_t>(f.Size % kBlock)) % kBlock;
  return deflateOut(std::span<const char>(kZeros.data(), pad), Z_SYNC_FLUSH);
}

base::Error tgzWriter::Close() {
  if (closed_) return err_;
  closed_ = true;
  if (err_) return err_;
  // The end of the archive: two zero blocks.
  static constexpr std::array<char, 2 * kBlock> kEnd{};
  base::Error err = deflateOut(kEnd, Z_FINISH);
  deflateEnd(&zs_);
  zlive_ = false;
  return err;
}

}  // namespace korvel::problemreport
