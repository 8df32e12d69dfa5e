/*
 * Replaces a file by filling a sibling and renaming it over the target. Links are resolved first,
 * because rename would otherwise replace the link itself. The data is synced before the rename and
 * the directory after it; without the first sync a crash could leave the new name with missing
 * data. The helpers return errors that carry errno and leave the sibling's removal to
 * WriteFileAtomic.
 */
#include "pkg/korvel/localconf/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "pkg/base/os_error.h"

namespace korvel::localconf {
namespace {

constexpr int kMaxSymlinks = 40;

// "/etc/a" gives "/etc", "/a" gives "/" and a bare "a" gives ".", so SyncDir can open the result
// in each case.
std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The file that `path` finally names: symbolic links are followed (relative ones against
// their own directory); a missing final component is the file to create.
base::Result<std::string> ResolveTarget(const std::string& path) {
  std::string cur = path;
  // One pass more than kMaxSymlinks: 40 links use passes 0 to 39 and pass 40 looks at the file
  // they lead to; a 41st link ends in ELOOP.
  for (int i = 0; i <= kMaxSymlinks; ++i) {
    struct stat st;
    if (lstat(cur.c_str(), &st) != 0) {
      if (errno == ENOENT) return cur;
      return base::Unexpected(base::NewOSError("lstat " + cur, errno));
    }
    if (!S_ISLNK(st.st_mode)) return cur;
    char buf[PATH_MAX];
    ssize_t n = readlink(cur.c_str(), buf, sizeof buf);
    if (n < 0) return base::Unexpected(base::NewOSError("readlink " + cur, errno));
    // readlink neither terminates the text nor reports truncation, so a full buffer is taken as a
    // name that is too long.
    if (static_cast<size_t>(n) >= sizeof buf) {
      return base::Unexpected(base::NewOSError("readlink " + cur, ENAMETOOLONG));
    }
    std::string link(buf, static_cast<size_t>(n));
    cur = link.starts_with('/') ? link : DirOf(cur) + "/" + link;
  }
  return base::Unexpected(base::NewOSError("open " + path, ELOOP));
}

base::Error WriteAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::NewOSError("write " + name, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return nullptr;
}

// Syncs a directory so that a rename in it survives a crash.
base::Error SyncDir(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::NewOSError("open " + dir, errno);
  base::Error err;
  if (fsync(fd) != 0) err = base::NewOSError("sync " + dir, errno);
  if (close(fd) != 0 && !err) err = base::NewOSError("close " + dir, errno);
  return err;
}

}  // namespace

base::Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t new_mode) {
  auto target = ResolveTarget(path);
  if (!target) return target.error();

  mode_t mode = new_mode;
  bool keep_owner = false;
  uid_t uid = 0;
  gid_t gid = 0;
  struct stat st;
  if (stat(target->c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    keep_owner = true;
    uid = st.st_uid;
    gid = st.st_gid;
  } else if (errno != ENOENT) {
    return base::NewOSError("stat " + *target, errno);
  }

  const std::string dir = DirOf(*target);
  // The same directory means the same file system, which rename needs. A bare name works too:
  // rfind gives npos, and npos + 1 wraps to 0, the start of the whole name.
  std::string tmp = dir + "/." + target->substr(target->rfind('/') + 1) + ".tmp-XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return base::NewOSError("open " + *target, errno);

  // The error is built before this runs, so close and unlink cannot change the errno it reports.
  auto fail = [&](base::Error err) {
    if (fd >= 0) close(fd);
    unlink(tmp.c_str());
    return err;
  };
  // The owner first: changing it may clear set-id bits that the mode then restores.
  if (keep_owner) {
    struct stat tst;
    if (fstat(fd, &tst) != 0) return fail(base::NewOSError("stat " + tmp, errno));
    if ((tst.st_uid != uid || tst.st_gid != gid) && fchown(fd, uid, gid) != 0) {
      return fail(base::NewOSError("chown " + tmp, errno));
    }
  }
  if (fchmod(fd, mode) != 0) return fail(base::NewOSError("chmod " + tmp, errno));
  if (auto err = WriteAll(fd, data, tmp)) return fail(err);
  if (fsync(fd) != 0) return fail(base::NewOSError("sync " + tmp, errno));
  int rc = close(fd);
  // Marks fd as closed even if close failed, so that fail does not close a number another thread
  // may have reused.
  fd = -1;
  if (rc != 0) return fail(base::NewOSError("close " + tmp, errno));
  if (rename(tmp.c_str(), target->c_str()) != 0) {
    return fail(base::NewOSError("rename " + *target, errno));
  }
  // A failure here is returned although the new content already stands under the target's name.
  return SyncDir(dir);
}

}  // namespace korvel::localconf
