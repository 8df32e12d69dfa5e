// Byte streams: the small reading, seeking and closing interfaces that files, decompressors
// and uploads share. A stream is used by one task at a time unless its type says otherwise.
// Read fills at most buf.size() bytes and returns how many (more than 0 for a non-empty
// buffer), or an error; EndOfStream is the error of a clean end, never mixed with data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "pkg/base/error.h"

namespace korvel::base {

// The end of a stream, reached cleanly.
inline const Error EndOfStream = New("EOF");
// A stream that ended inside a unit that had to be read whole.
inline const Error UnexpectedEnd = New("unexpected EOF");

class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

enum class Whence { kStart, kCurrent, kEnd };

class Seeker {
 public:
  virtual ~Seeker() = default;
  // Moves the read position; returns the new position from the start.
  virtual Result<int64_t> Seek(int64_t offset, Whence whence) = 0;
};

class ReadCloser : public Reader {
 public:
  // Releases the stream; further reads fail.
  virtual Error Close() = 0;
};

// Reads exactly buf.size() bytes: EndOfStream when the stream ended before the first byte,
// UnexpectedEnd when it ended later, or the stream's own error.
inline Error ReadFull(Reader& r, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = r.Read(buf.subspan(got));
    if (!n) {
      if (n.error() == EndOfStream && got > 0) return UnexpectedEnd;
      return n.error();
    }
    got += *n;
  }
  return nullptr;
}

}  // namespace korvel::base
