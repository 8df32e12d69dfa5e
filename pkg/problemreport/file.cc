/*
 * Passes reads and closes of an archive member on to the content it owns, and serves in-memory
 * content from a moving position.
 */
#include "pkg/problemreport/file.h"

#include <algorithm>
#include <cstring>

namespace korvel::problemreport {

base::Result<size_t> File::Read(std::span<char> buf) {
  // A File without content reads as empty.
  if (!content_) return base::Unexpected(base::EndOfStream);
  return content_->Read(buf);
}

base::Error File::Close() {
  if (content_) content_->Close();
  return nullptr;
}

File NewFile(std::string path, int64_t size, base::Time mod_time, base::Time change_time,
             base::Time access_time, std::unique_ptr<base::ReadCloser> content) {
  File f;
  f.Path = std::move(path);
  f.Size = size;
  f.ModTime = mod_time;
  f.ChangeTime = change_time;
  f.AccessTime = access_time;
  f.content_ = std::move(content);
  return f;
}

base::Result<size_t> StringContent::Read(std::span<char> buf) {
  // Checked before the end test, so an empty buffer yields 0 and not EndOfStream.
  if (buf.empty()) return 0;
  if (pos_ >= data_.size()) return base::Unexpected(base::EndOfStream);
  // Five bytes read with a 4-byte buffer come as 4, then 1, then EndOfStream.
  size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

}  // namespace korvel::problemreport
