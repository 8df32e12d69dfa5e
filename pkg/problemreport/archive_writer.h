// The archive writer of a report: a POSIX tar archive with PAX headers, gzip-compressed
// (level 6), written through the store's quota to the archive file. Every chunk of
// compressed output is charged to the quota before it reaches the file. After each member
// the tar stream is padded to its 512-byte block and the gzip stream is sync-flushed, so the
// bytes on disk always end at a member boundary of a decodable stream. The first failure
// (a short member, a read error, the quota, the disk) is kept: every later member and the
// close fail with it. One task at a time.
//
// The tar layer is written here rather than by a packaged archive library: the one Debian
// ships pulls in an XML parser and with it 30 MiB of Unicode data, all of which the daemon's
// memory lock would pin.
#pragma once

#include <zlib.h>

#include <array>
#include <memory>
#include <span>
#include <string>

#include "pkg/base/error.h"
#include "pkg/problemreport/file.h"
#include "pkg/problemreport/os_file.h"
#include "pkg/problemreport/quota.h"

namespace korvel::problemreport {

// Writes to a file, charging the quota first; bytes that did not reach the file are given
// back.
class allocatingWriter {
 public:
  allocatingWriter(OSFile& file, sweepingAllocator& alloc) : file_(file), alloc_(alloc) {}
  base::Error Write(std::span<const char> data);

 private:
  OSFile& file_;
  sweepingAllocator& alloc_;
};

class tgzWriter {
 public:
  static base::Result<std::unique_ptr<tgzWriter>> New(allocatingWriter out);
  ~tgzWriter();
  tgzWriter(const tgzWriter&) = delete;
  tgzWriter& operator=(const tgzWriter&) = delete;

  // One regular member: name f.Path, mode 0400, owner and group 0 without names, size
  // f.Size, f's three times; the first f.Size bytes of f. Longer content is cut; shorter
  // content is an error. The access and change times go into PAX records, as do a
  // modification time or size that the ustar fields cannot hold and a name that they cannot
  // (longer than they allow, or not ASCII; marked binary when it is not UTF-8). A name with
  // a NUL byte is refused.
  base::Error WriteMember(File& f);
  // Ends the tar archive, then the gzip stream; the tar error wins.
  base::Error Close();

 private:
  explicit tgzWriter(allocatingWriter out) : out_(out) {}
  // Compresses data with the flush mode and writes the output.
  base::Error deflateOut(std::span<const char> data, int flush);
  base::Error fail(base::Error e) {
    if (!err_) err_ = std::move(e);
    return err_;
  }

  allocatingWriter out_;
  z_stream zs_{};
  bool zlive_ = false;
  bool closed_ = false;
  base::Error err_;  // the first failure; sticky
  std::array<char, 32 * 1024> zbuf_;
};

}  // namespace korvel::problemreport
