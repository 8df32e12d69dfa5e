/*
 * Converts the local configuration between its JSON text and a Config. Reading takes two steps:
 * ReadStored checks the JSON types and fills storedConfig, where each value may be missing, and
 * Decode then demands the backend section and lays the given values over the defaults of New.
 * Writing goes through EncodeToString, which Encode and Save share, so stream and file get the
 * same bytes. Load and Save add only the file handling.
 */
#include "pkg/korvel/localconf/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "pkg/keyvalue/config/json_member.h"
#include "pkg/base/json_text.h"
#include "pkg/base/os_error.h"
#include "pkg/base/text.h"
#include "pkg/korvel/localconf/atomic_file.h"

namespace korvel::localconf {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

using keyvalue::config::Member;

// Leaves out untouched when Member finds nothing, so the caller's empty text keeps meaning that no
// value was given.
base::Error ReadText(const Json& obj, std::string_view name, std::string& out) {
  const Json* v = Member(obj, name);
  if (!v) return nullptr;
  if (!v->is_string()) {
    return base::Errorf("invalid local config: \"{}\" must be a string, got {}", name,
                        v->type_name());
  }
  out = v->get<std::string>();
  return nullptr;
}

// The file form: every member optional.
struct storedConfig {
  // Unset means that the section is missing, which Decode reports differently from a section
  // without content.
  std::optional<Backend> backend;
  std::string daemon_log_level;
  std::string tool_log_level;
  std::string log_dir;
};

base::Result<storedConfig> ReadStored(const Json& j) {
  storedConfig s;
  // A document that is just null passes here as an empty form; Decode then refuses it for its
  // missing backend.
  if (j.is_null()) return s;
  if (!j.is_object()) {
    return base::Unexpected(
        base::Errorf("invalid local config: want a JSON object, got {}", j.type_name()));
  }
  if (const Json* b = Member(j, "backend")) {
    if (!b->is_object()) {
      return base::Unexpected(base::Errorf(
          "invalid local config: \"backend\" must be an object, got {}", b->type_name()));
    }
    auto backend = keyvalue::config::FromJSON(*b);
    if (!backend) return base::Unexpected(backend.error());
    s.backend = std::move(*backend);
  }
  if (auto err = ReadText(j, "daemon_log_level", s.daemon_log_level)) return base::Unexpected(err);
  if (auto err = ReadText(j, "tool_log_level", s.tool_log_level)) return base::Unexpected(err);
  if (auto err = ReadText(j, "log_dir", s.log_dir)) return base::Unexpected(err);
  return s;
}

void AppendTabs(std::string& out, int n) { out.append(static_cast<size_t>(n), '\t'); }

// JSON indented by one tab per level, texts escaped as everywhere in the system.
void AppendIndented(std::string& out, const OrderedJson& v, int depth) {
  switch (v.type()) {
    case OrderedJson::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        // The separator goes before each member, so no comma follows the last one. At depth 0 a
        // member starts on a new line after one tab, and the closing brace returns to no indent.
        out += first ? "\n" : ",\n";
        first = false;
        AppendTabs(out, depth + 1);
        base::AppendJSONString(out, it.key());
        out += ": ";
        AppendIndented(out, it.value(), depth + 1);
      }
      out += '\n';
      AppendTabs(out, depth);
      out += '}';
      return;
    }
    case OrderedJson::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        out += first ? "\n" : ",\n";
        first = false;
        AppendTabs(out, depth + 1);
        AppendIndented(out, e, depth + 1);
      }
      out += '\n';
      AppendTabs(out, depth);
      out += ']';
      return;
    }
    case OrderedJson::value_t::string:
      // Not left to dump, which would write characters such as < unescaped.
      base::AppendJSONString(out, v.get_ref<const std::string&>());
      return;
    default:
      out += v.dump();
  }
}

std::string EncodeToString(const Config& c) {
  // ordered_json keeps insertion order, so the assignments below fix the order of the members in
  // the file.
  OrderedJson j = OrderedJson::object();
  j["backend"] = keyvalue::config::ToJSON(c.Backend);
  j["daemon_log_level"] = std::string(logging::LevelText(c.DaemonLogLevel));
  j["tool_log_level"] = std::string(logging::LevelText(c.ToolLogLevel));
  // An empty LogDir is left out, and reading the text back then gives the default directory.
  if (!c.LogDir.empty()) j["log_dir"] = c.LogDir;
  std::string out;
  AppendIndented(out, j, 0);
  out += '\n';
  return out;
}

}  // namespace

bool IsNotExist(const base::Error& err) {
  const auto* e = base::As<base::OSError>(err);
  return e != nullptr && e->Code() == ENOENT;
}

Config New() {
  Config c;
  // Present from the start, so that callers can set fields through BelvarinKV at once.
  c.Backend.BelvarinKV.emplace();
  return c;
}

base::Result<Config> Decode(std::istream& in) {
  Json j;
  try {
    in >> j;
  } catch (const Json::exception& e) {
    return base::Unexpected(base::New(e.what()));
  }
  auto stored = ReadStored(j);
  if (!stored) return base::Unexpected(stored.error());
  if (!stored->backend) {
    return base::Unexpected(base::New("invalid config: storage backend is not defined"));
  }
  // Tested before the check for the other section, so a file with both is refused as well.
  if (stored->backend->Etcdv3) {
    return base::Unexpected(base::New("invalid config: only belvarin-kv backend is supported"));
  }
  if (!stored->backend->BelvarinKV) {
    return base::Unexpected(
        base::New("invalid config: belvarin-kv backend settings are not defined"));
  }
  Config c = New();
  // Replaces the empty section from New; the levels and the directory keep their defaults unless
  // the file names them.
  c.Backend = std::move(*stored->backend);
  if (!stored->daemon_log_level.empty()) {
    auto l = logging::ParseLevel(stored->daemon_log_level);
    if (!l) {
      return base::Unexpected(base::Errorf("invalid daemon log level {} in the local config",
                                           base::Quote(stored->daemon_log_level)));
    }
    c.DaemonLogLevel = *l;
  }
  if (!stored->tool_log_level.empty()) {
    auto l = logging::ParseLevel(stored->tool_log_level);
    if (!l) {
      return base::Unexpected(
          base::Errorf("invalid command line tools log level {} in the local config",
                       base::Quote(stored->tool_log_level)));
    }
    c.ToolLogLevel = *l;
  }
  if (!stored->log_dir.empty()) c.LogDir = stored->log_dir;
  return c;
}

base::Result<Config> Load(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Unexpected(base::NewOSError("open " + path, errno));
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before close, which may change errno.
      int e = errno;
      close(fd);
      return base::Unexpected(base::NewOSError("read " + path, e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  // The whole file is in memory by now, so a read failure has already come back as a system error
  // and Decode's errors concern only the content.
  std::istringstream in(data);
  return Decode(in);
}

base::Error Encode(std::ostream& out, const Config& c) {
  out << EncodeToString(c);
  // Flushed before the test, since a buffered write may fail only when it reaches its destination.
  out.flush();
  if (!out) return base::New("failed to write the local config");
  return nullptr;
}

base::Error Save(const Config& c, const std::string& path) {
  return WriteFileAtomic(path, EncodeToString(c), kNewFileMode);
}

}  // namespace korvel::localconf
