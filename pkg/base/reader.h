// Reader: a source of bytes read in chunks (a pipe, a file, a text in memory). Read blocks
// until at least one byte is there, the stream ends (0) or it fails. One reader is used by
// one task at a time unless the implementation says otherwise.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace korvel::base {

class Reader {
 public:
  virtual ~Reader() = default;
  // Fills up to buf.size() bytes; 0 means the end of the stream (buf non-empty).
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

// Reads a text held in memory (fakes of programs that produce output).
class StringReader : public Reader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  std::string s_;
  size_t pos_ = 0;
};

// Reads to the end; on failure the error (the bytes read before it are lost).
Result<std::string> ReadAll(Reader& r);

}  // namespace korvel::base
