#include "pkg/problemreport/upload_helper.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "pkg/base/text.h"

namespace korvel::problemreport {
namespace {

constexpr size_t kMaxLine = 64 * 1024;

// A line of the outcome: line feeds would shift the fields after it.
std::string OneLine(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

}  // namespace

std::string EncodeUploadRequest(const UploadRequest& req) {
  return OneLine(req.url) + "\n" + OneLine(req.caFile) + "\n";
}

std::string EncodeFrame(std::span<const char> data) {
  const auto n = static_cast<uint32_t>(data.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  out.append(data.data(), data.size());
  return out;
}

std::string EncodeUploadOutcome(const UploadOutcome& o) {
  return OneLine(o.failure) + "\n" + std::to_string(o.code) + "\n" + OneLine(o.error) + "\n" +
         OneLine(o.statusLine) + "\n" + o.reply.substr(0, kReplyBytes);
}

std::optional<UploadOutcome> DecodeUploadOutcome(std::string_view text) {
  std::string_view fields[4];
  for (auto& f : fields) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    f = text.substr(0, nl);
    text.remove_prefix(nl + 1);
  }
  UploadOutcome o;
  auto [end, ec] = std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), o.code);
  if (ec != std::errc() || end != fields[1].data() + fields[1].size()) return std::nullopt;
  if (fields[0] != "" && fields[0] != "setup" && fields[0] != "send") return std::nullopt;
  if (text.size() > kReplyBytes) return std::nullopt;
  o.failure = fields[0];
  o.error = fields[2];
  o.statusLine = fields[3];
  o.reply = text;
  return o;
}

base::Result<bool> UploadInput::fill(size_t n) {
  while (buf_.size() - pos_ < n) {
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    char chunk[64 * 1024];
    ssize_t got = ::read(fd_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return base::Unexpected(base::Errorf("read: {}", std::strerror(errno)));
    if (got == 0) return false;
    buf_.append(chunk, static_cast<size_t>(got));
  }
  return true;
}

base::Result<UploadRequest> UploadInput::ReadRequest() {
  std::string lines[2];
  for (auto& line : lines) {
    size_t nl;
    while ((nl = buf_.find('\n', pos_)) == std::string::npos) {
      if (buf_.size() - pos_ > kMaxLine)
        return base::Unexpected(base::New("request line too long"));
      auto more = fill(buf_.size() - pos_ + 1);
      if (!more) return base::Unexpected(more.error());
      if (!*more) return base::Unexpected(base::UnexpectedEnd);
    }
    line = buf_.substr(pos_, nl - pos_);
    pos_ = nl + 1;
  }
  return UploadRequest{std::move(lines[0]), std::move(lines[1])};
}

base::Result<size_t> UploadInput::Read(std::span<char> buf) {
  while (frameLeft_ == 0) {
    if (ended_) return base::Unexpected(base::EndOfStream);
    auto more = fill(4);
    if (!more) return base::Unexpected(more.error());
    if (!*more) return base::Unexpected(base::UnexpectedEnd);
    const auto* p = reinterpret_cast<const unsigned char*>(buf_.data() + pos_);
    frameLeft_ = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
    pos_ += 4;
    if (frameLeft_ == 0) ended_ = true;
  }
  auto more = fill(1);
  if (!more) return base::Unexpected(more.error());
  if (!*more) return base::Unexpected(base::UnexpectedEnd);
  size_t n = std::min({buf.size(), static_cast<size_t>(frameLeft_), buf_.size() - pos_});
  std::memcpy(buf.data(), buf_.data() + pos_, n);
  pos_ += n;
  frameLeft_ -= static_cast<uint32_t>(n);
  return n;
}

}  // namespace korvel::problemreport
