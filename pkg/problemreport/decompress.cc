/*
 * Wraps a reader in a stream that yields plain content, choosing gzip, zstd or pass-through by the
 * path's last suffix. Both decoders pull compressed chunks into their own buffer, decode into the
 * caller's span and go on across concatenated members or frames. Their first failure or end is
 * stored and returned by every later Read, and bytes decoded before it are handed out first. The
 * wrappers borrow the source, which must outlive them and stays open when they are closed.
 */
#include "pkg/problemreport/decompress.h"

#include <zlib.h>
#include <zstd.h>

#include <array>

namespace korvel::problemreport {
namespace {

constexpr size_t kInputChunk = 32 * 1024;

// The bytes as they are; Close leaves the source open.
class plainStream : public base::ReadCloser {
 public:
  explicit plainStream(base::Reader& r) : r_(r) {}
  base::Result<size_t> Read(std::span<char> buf) override { return r_.Read(buf); }
  base::Error Close() override { return nullptr; }

 private:
  base::Reader& r_;
};

// As plainStream, keeping the source's own seeking.
class plainSeekableStream : public plainStream, public base::Seeker {
 public:
  plainSeekableStream(base::Reader& r, base::Seeker& s) : plainStream(r), s_(s) {}
  base::Result<int64_t> Seek(int64_t offset, base::Whence whence) override {
    return s_.Seek(offset, whence);
  }

 private:
  base::Seeker& s_;
};

// Must stay where it was constructed: zs_ points into in_, and zlib keeps a pointer to head_.
class gzipStream : public base::ReadCloser {
 public:
  explicit gzipStream(base::Reader& r) : r_(r) {}
  ~gzipStream() override { Close(); }

  // Reads the first member's header.
  base::Error Init() {
    // 16 + MAX_WBITS: gzip framing only.
    if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK) return base::New("gzip: out of memory");
    // Set only after zlib's state exists, so Close never ends a state that was not set up.
    live_ = true;
    inflateGetHeader(&zs_, &head_);
    char none;
    while (!head_.done) {
      if (zs_.avail_in == 0) {
        if (auto err = fill()) {
          // An empty source reports a plain end; one that stops inside the header reports a cut
          // stream.
          return err == base::EndOfStream && total_in_ > 0 ? base::UnexpectedEnd : err;
        }
      }
      // No output space: inflate stops once the header is read.
      zs_.next_out = reinterpret_cast<Bytef*>(&none);
      zs_.avail_out = 0;
      int rc = inflate(&zs_, Z_BLOCK);
      // Z_BUF_ERROR merely says that no progress was possible, so the loop fetches more input.
      // Input left over after the header stays in in_ for Read.
      if (rc != Z_OK && rc != Z_BUF_ERROR) return base::New("gzip: invalid header");
    }
    return nullptr;
  }

  base::Result<size_t> Read(std::span<char> buf) override {
    if (err_) return base::Unexpected(err_);
    // With no room for output, got would stay 0 and the loop below could not return data.
    if (buf.empty()) return 0;
    for (;;) {
      if (zs_.avail_in == 0 && !src_end_) {
        // The end of the source is no failure yet, as zlib may still hold output to deliver.
        if (auto err = fill(); err && err != base::EndOfStream) return fail(err);
      }
      zs_.next_out = reinterpret_cast<Bytef*>(buf.data());
      // avail_out is narrower than size_t on 64-bit platforms; the cap of 1 GiB keeps a huge span
      // from being truncated.
      zs_.avail_out = static_cast<uInt>(std::min<size_t>(buf.size(), 1u << 30));
      int rc = inflate(&zs_, Z_NO_FLUSH);
      size_t got = static_cast<size_t>(reinterpret_cast<char*>(zs_.next_out) - buf.data());
      if (rc == Z_STREAM_END) {
        // Another member may follow; only a clean end of the source ends the stream.
        if (zs_.avail_in == 0 && !src_end_) {
          if (auto err = fill(); err && err != base::EndOfStream) return fail(err);
        }
        if (zs_.avail_in == 0) {
          // Bytes from this same call are still returned below; the stored end shows up on the
          // next Read.
          err_ = base::EndOfStream;
        } else {
          // Resetting keeps next_in and avail_in, so the next member starts right where this one
          // ended, and anything but a gzip header there fails.
          inflateReset(&zs_);
        }
      } else if (rc == Z_BUF_ERROR || rc == Z_OK) {
        // No output, no input and no more source while the member is unfinished: the data was cut
        // short.
        if (got == 0 && zs_.avail_in == 0 && src_end_) return fail(base::UnexpectedEnd);
      } else if (rc == Z_DATA_ERROR) {
        return fail(base::Errorf("gzip: {}", zs_.msg ? zs_.msg : "invalid data"));
      } else {
        return fail(base::Errorf("gzip: inflate failed ({})", rc));
      }
      if (got > 0) return got;
      if (err_) return base::Unexpected(err_);
    }
  }

  base::Error Close() override {
    if (live_) inflateEnd(&zs_);
    live_ = false;
    // An earlier error is kept; otherwise this one stops Read from using the released zlib state.
    if (!err_) err_ = base::New("gzip: stream is closed");
    return nullptr;
  }

 private:
  base::Error fill() {
    auto n = r_.Read(in_);
    if (!n) {
      if (n.error() == base::EndOfStream) src_end_ = true;
      return n.error();
    }
    zs_.next_in = reinterpret_cast<Bytef*>(in_.data());
    zs_.avail_in = static_cast<uInt>(*n);
    total_in_ += *n;
    return nullptr;
  }
  std::unexpected<base::Error> fail(base::Error e) {
    err_ = e;
    return base::Unexpected(std::move(e));
  }

  base::Reader& r_;
  // Zeroed because inflateInit2 reads the allocator fields; the zero avail_in also makes the first
  // step fetch input.
  z_stream zs_{};
  gz_header head_{};  // zlib fills it while it reads the first header
  bool live_ = false;
  bool src_end_ = false;
  size_t total_in_ = 0;
  base::Error err_;  // sticky: EndOfStream after the last member, or the failure
  std::array<char, kInputChunk> in_;
};

class zstdStream : public base::ReadCloser {
 public:
  explicit zstdStream(base::Reader& r) : r_(r), dctx_(ZSTD_createDCtx()) {
    if (!dctx_) err_ = base::New("zstd: out of memory");
  }
  ~zstdStream() override { Close(); }

  base::Result<size_t> Read(std::span<char> buf) override {
    if (err_) return base::Unexpected(err_);
    if (buf.empty()) return 0;
    for (;;) {
      if (in_.pos == in_.size && !src_end_) {
        auto n = r_.Read(src_);
        if (n) {
          in_ = {src_.data(), *n, 0};
        } else if (n.error() == base::EndOfStream) {
          src_end_ = true;
        } else {
          return fail(n.error());
        }
      }
      ZSTD_outBuffer out{buf.data(), buf.size(), 0};
      // Remembered to tell whether the call consumed anything. After a finished frame, an idle
      // call returns a non-zero hint for the next header, and storing that would turn a clean end
      // into a cut one.
      size_t before = in_.pos;
      size_t rc = ZSTD_decompressStream(dctx_, &out, &in_);
      if (ZSTD_isError(rc)) return fail(base::Errorf("zstd: {}", ZSTD_getErrorName(rc)));
      // A call that only looked for more input says nothing about the frame.
      if (in_.pos != before || out.pos > 0) hint_ = rc;
      if (out.pos > 0) return out.pos;
      // Reached when the call produced nothing and no input is left. An empty source also lands
      // here with hint_ still 0 and gives a plain end.
      if (src_end_ && in_.pos == in_.size) {
        // A non-zero hint means the last frame is incomplete: the file was cut short.
        return fail(hint_ != 0 ? base::UnexpectedEnd : base::EndOfStream);
      }
    }
  }

  base::Error Close() override {
    if (dctx_) ZSTD_freeDCtx(dctx_);
    // Makes a second Close, such as the destructor's, skip the free; err_ then keeps Read away
    // from the released context.
    dctx_ = nullptr;
    if (!err_) err_ = base::New("zstd: stream is closed");
    return nullptr;
  }

 private:
  std::unexpected<base::Error> fail(base::Error e) {
    err_ = e;
    return base::Unexpected(std::move(e));
  }

  base::Reader& r_;
  ZSTD_DCtx* dctx_;
  ZSTD_inBuffer in_{nullptr, 0, 0};
  size_t hint_ = 0;  // last return of ZSTD_decompressStream: 0 at a frame end
  bool src_end_ = false;
  base::Error err_;
  std::array<char, kInputChunk> src_;
};

}  // namespace

base::Result<Decompressed> makeDecompressor(std::string_view path, base::Reader& r) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  std::string_view suffix;
  // A dot before the last slash belongs to a directory name and gives no suffix.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    suffix = path.substr(dot);
  }
  std::string stripped(path.substr(0, path.size() - suffix.size()));
  if (suffix == ".gz") {
    auto s = std::make_unique<gzipStream>(r);
    // A bad gzip header is reported here, whereas bad zstd data shows up at the first Read.
    if (auto err = s->Init()) return base::Unexpected(err);
    return Decompressed{std::move(stripped), std::move(s)};
  }
  if (suffix == ".zst") return Decompressed{std::move(stripped), std::make_unique<zstdStream>(r)};
  // Keeps seeking visible to a later dynamic_cast, which is how BlogDecoder decides whether it can
  // skip without reading.
  if (auto* s = dynamic_cast<base::Seeker*>(&r)) {
    return Decompressed{std::string(path), std::make_unique<plainSeekableStream>(r, *s)};
  }
  return Decompressed{std::string(path), std::make_unique<plainStream>(r)};
}

}  // namespace korvel::problemreport
