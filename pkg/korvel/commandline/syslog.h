// A small client of the local system log: one Unix socket (datagram, else stream) to the
// first path that accepts it, one frame per record: "<priority>Mmm dd hh:mm:ss tag[pid]: text".
// Unlike syslog(3) it reports a failed connection and a failed write. Not thread-safe: the
// tool's hook calls it under the logger's lock. It never logs (it runs inside a hook).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace korvel::commandline {

inline constexpr int kFacilityUser = 1;
enum class Severity : int { Crit = 2, Err = 3, Warning = 4, Info = 6, Debug = 7 };

class SyslogWriter {
 public:
  // Connects to the first of paths that accepts a datagram or a stream connection.
  static base::Result<std::unique_ptr<SyslogWriter>> Dial(const std::vector<std::string>& paths,
                                                          std::string tag, int facility);
  ~SyslogWriter();
  SyslogWriter(const SyslogWriter&) = delete;
  SyslogWriter& operator=(const SyslogWriter&) = delete;

  // Sends one frame; after a failed send it reconnects once and tries again.
  base::Error Write(Severity s, std::string_view text);

 private:
  SyslogWriter(std::string path, int type, std::string tag, int facility)
      : path_(std::move(path)), type_(type), tag_(std::move(tag)), facility_(facility) {}
  base::Error Connect();
  base::Error Send(const std::string& frame);

  const std::string path_;
  const int type_;  // SOCK_DGRAM or SOCK_STREAM
  const std::string tag_;
  const int facility_;
  int fd_ = -1;
};

}  // namespace korvel::commandline
