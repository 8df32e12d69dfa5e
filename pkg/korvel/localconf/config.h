// The local configuration: the JSON file "/etc/korvel/korvel.json" on every node with the
// storage-backend settings, the log levels of the daemon and of the tool, and the log
// directory. Decode reads and checks the file form, Encode writes it (tab-indented, one
// final newline), Save replaces the file atomically (see atomic_file.h).
// Plain values and stateless functions; callable from any thread.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/keyvalue/config/backend.h"
#include "pkg/logging/logger.h"

namespace korvel::localconf {

using Backend = keyvalue::config::Backend;

// Where the programs keep the file.
inline constexpr std::string_view kConfigPath = "/etc/korvel/korvel.json";
inline constexpr std::string_view kDefaultLogDir = "/var/log/korvel";
// The mode of a newly created file: it names the cluster the node belongs to.
inline constexpr unsigned kNewFileMode = 0600;

struct Config {
  localconf::Backend Backend;
  logging::Level DaemonLogLevel = logging::Level::Debug;
  logging::Level ToolLogLevel = logging::Level::Info;
  std::string LogDir = std::string(kDefaultLogDir);

  friend bool operator==(const Config&, const Config&) = default;
};

// The defaults, with a storage-backend section present and empty (no cluster name).
Config New();

// Opens, decodes and closes the file; an open failure is returned unchanged
// (a base::OSError).
base::Result<Config> Load(const std::string& path);
// Reads one JSON value from the stream (whatever follows it is not read) and checks it.
base::Result<Config> Decode(std::istream& in);
// Writes the file form to the stream.
base::Error Encode(std::ostream& out, const Config& c);
// Writes the file form to path, atomically, with mode 0600 for a new file.
base::Error Save(const Config& c, const std::string& path);

// True when err is a system error for a file or directory that does not exist.
bool IsNotExist(const base::Error& err);

// Gives a program its local configuration (the tool implements it; an outbox message may
// carry one so that a sender can consult the local file).
class LocalConfigLoader {
 public:
  virtual ~LocalConfigLoader() = default;
  virtual base::Result<Config> LoadLocalConfig() = 0;
};

// Writes a program's local configuration back (the tool implements it).
class LocalConfigSaver {
 public:
  virtual ~LocalConfigSaver() = default;
  virtual base::Error SaveLocalConfig(const Config& c) = 0;
};

}  // namespace korvel::localconf
