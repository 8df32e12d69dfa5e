// Helpers shared by this package's tests: temporary trees, hook scripts in a directory of
// the test's own, a key-value client with a cluster name, and reading report archives.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pkg/keyvalue/backend/fake/client.h"
#include "pkg/scripting/fake.h"
#include "pkg/scripting/interface.h"
#include "pkg/scripting/runner.h"

namespace korvel::monitor::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "korvel-monitor-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& content,
                      fs::perms mode = fs::perms(0644)) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  fs::permissions(path, mode);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A shell hook script.
inline void WriteScript(const std::string& dir, const std::string& name, const std::string& body) {
  WriteFile(dir + "/" + name, "#!/bin/sh\n" + body, fs::perms(0755));
}

using dirScripts = scripting::DirScriptsForTest;

// An in-memory client whose settings name a storage cluster.
class clusterClient : public keyvalue::fake::Client {
 public:
  explicit clusterClient(std::string cluster) : cluster_(std::move(cluster)) {}
  keyvalue::config::Backend Config() override {
    return {.BelvarinKV = keyvalue::config::BelvarinKVConfig{.ClusterName = cluster_}};
  }

 private:
  std::string cluster_;
};

// The finished archives of a store directory whose names start with prefix.
inline std::vector<std::string> Archives(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(prefix)) out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct Member {
  std::string name;
  int64_t size = 0;
  std::string content;  // left empty when not asked for
};

// The members of a gzip-compressed tar file; an empty list with a failure member on error.
inline std::vector<Member> ReadArchive(const std::string& path, bool with_content = true) {
  std::vector<Member> out;
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_filename(a, path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    archive_read_free(a);
    return {{"cannot open " + path}};
  }
  struct archive_entry* e;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    Member m{archive_entry_pathname(e), archive_entry_size(e), ""};
    char buf[64 * 1024];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) {
      if (with_content) m.content.append(buf, n);
    }
    out.push_back(std::move(m));
  }
  archive_read_free(a);
  return out;
}

inline std::vector<std::string> Names(const std::vector<Member>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.name);
  return out;
}

}  // namespace korvel::monitor::testing
