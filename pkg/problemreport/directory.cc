/*
 * Takes an archive from its exclusive hidden creation, through the rename that finishes it, to the
 * directory sync that makes the rename last. Usage, sweeping and the newest-three rule share the
 * listing built by enumerate, while cleanup lists the unfinished names itself. The prefix is the
 * only state that changes; it is copied out under mu_, which is not held during file system calls.
 */
#include "pkg/problemreport/directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include "pkg/base/text.h"

namespace korvel::problemreport {
namespace {

// Equal times make neither entry older, so the stable sorts below leave such entries in
// enumerate's name order.
bool Older(const directory::entry& a, const directory::entry& b) {
  if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
  return a.mtime.tv_nsec < b.mtime.tv_nsec;
}

uint32_t RandomNumber() {
  // One generator per thread, so concurrent creations need no lock here.
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<uint32_t>(gen());
}

}  // namespace

void directory::setPrefix(std::string prefix) {
  std::lock_guard<std::mutex> l(mu_);
  prefix_ = std::move(prefix);
}

std::string directory::prefix() const {
  std::lock_guard<std::mutex> l(mu_);
  return prefix_;
}

base::Result<std::unique_ptr<OSFile>> directory::create() const {
  auto c = base::Time::SystemNow().Local().ToCivil();
  std::string stem = fmt::format("{}/{}{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}.", path_, tmpPrefix(),
                                 c.year, c.month, c.day, c.hour, c.minute, c.second);
  for (int attempt = 0;; ++attempt) {
    std::string name = fmt::format("{}{}.tgz", stem, RandomNumber());
    // O_EXCL turns a taken name into EEXIST, so two reports created in the same second cannot
    // share a file.
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::make_unique<OSFile>(fd, std::move(name));
    // A clash with an existing name: choose the random part again.
    if (errno != EEXIST && errno != EINTR) return base::Unexpected(SysError("open", name, errno));
    if (attempt >= 10000) return base::Unexpected(SysError("open", name, EEXIST));
  }
}

base::Error directory::complete(const std::string& path) const {
  size_t slash = path.rfind('/');
  // "/r/.report-x" splits into "/r/" and ".report-x". Without a slash, npos + 1 wraps to 0, so dir
  // is empty and base is the whole path.
  std::string dir = path.substr(0, slash + 1), base = path.substr(slash + 1);
  if (!base::HasPrefix(base, ".")) return base::Errorf("rename {}: not an unfinished name", path);
  std::string to = dir + base.substr(1);
  if (::rename(path.c_str(), to.c_str()) != 0) {
    return SysError("rename", path + " " + to, errno);
  }
  return nullptr;
}

base::Result<std::vector<directory::entry>> directory::enumerate() const {
  std::string prefix = this->prefix();
  DIR* d = ::opendir(path_.c_str());
  if (d == nullptr) return base::Unexpected(SysError("open", path_, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (struct dirent* de = ::readdir(d)) {
    if (base::HasPrefix(de->d_name, prefix)) names.emplace_back(de->d_name);
    errno = 0;
  }
  // Saved at once because closedir may change errno.
  int read_err = errno;
  ::closedir(d);
  if (read_err != 0) return base::Unexpected(SysError("readdirent", path_, read_err));
  std::sort(names.begin(), names.end());
  std::vector<entry> out;
  for (auto& n : names) {
    std::string p = path_ + "/" + n;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      // Another report's pruning may have removed it since the listing.
      if (errno == ENOENT) continue;
      return base::Unexpected(SysError("lstat", p, errno));
    }
    out.push_back({std::move(n), static_cast<int64_t>(st.st_size), st.st_mtim});
  }
  return out;
}

int64_t directory::getUsage() const {
  // A failed listing counts as 0 bytes, which lets a store be built on a directory that cannot be
  // read.
  auto entries = enumerate();
  if (!entries) return 0;
  int64_t total = 0;
  for (const auto& e : *entries) total += e.size;
  return total;
}

int64_t directory::sweep(int64_t want) {
  auto entries = enumerate();
  if (!entries) return 0;
  std::stable_sort(entries->begin(), entries->end(), Older);
  int64_t freed = 0;
  for (const auto& e : *entries) {
    // With want 5000 and archives of 4000 bytes, two are removed and 8000 is returned.
    if (freed >= want) break;
    // A failed removal ends the sweep; the result then covers only what went before and may be
    // less than want.
    if (deleteFile(path_ + "/" + e.name)) break;
    freed += e.size;
  }
  return freed;
}

base::Error directory::cleanOld(int64_t& freed) const {
  auto entries = enumerate();
  if (!entries) return entries.error();
  if (entries->size() <= kKeepArchives) return nullptr;
  std::stable_sort(entries->begin(), entries->end(), Older);
  // The check above keeps this unsigned subtraction from wrapping. Five archives give an excess of
  // 2, so the two oldest go.
  size_t excess = entries->size() - kKeepArchives;
  for (size_t i = 0; i < excess; ++i) {
    const auto& e = (*entries)[i];
    if (auto err = deleteFile(path_ + "/" + e.name)) return err;
    // Added after each removal, so the caller's count is right even when a later one fails.
    freed += e.size;
  }
  return nullptr;
}

void directory::cleanup() const {
  std::string tmp = tmpPrefix();
  DIR* d = ::opendir(path_.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (struct dirent* de = ::readdir(d)) {
    if (base::HasPrefix(de->d_name, tmp)) names.emplace_back(de->d_name);
  }
  ::closedir(d);
  // Deleting starts only after the listing is closed, so the directory does not change under
  // readdir.
  for (const auto& n : names) deleteFile(path_ + "/" + n);
}

base::Error directory::deleteFile(const std::string& path) const {
  // A file already gone has been removed, which is what was asked.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return SysError("remove", path, errno);
  return nullptr;
}

// Syncing the file alone does not make its new name durable; the directory holding the name needs
// its own fsync.
base::Error directory::sync() const {
  auto d = OSFile::Open(path_, O_RDONLY | O_DIRECTORY);
  if (!d) return d.error();
  if (::fsync((*d)->fd()) != 0) return SysError("sync", path_, errno);
  return (*d)->Close();
}

}  // namespace korvel::problemreport
