/*
 * Finds where a storage cluster is mounted by polling the mount table, and reads the client id
 * kept under that mount. Each poll reads the whole table again, splits it into lines and fields,
 * and compares the source field. Failures come back as error values, with errno captured before
 * any other call can change it.
 */
#include "pkg/storage/mount.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/os_error.h"
#include "pkg/base/text.h"

namespace korvel::storage {
namespace {

base::Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int code = errno;
    return base::Unexpected(base::NewOSError("open " + path, code));
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal may interrupt the read before any data arrives; that is a retry, not an error.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int code = errno;
      auto err = base::NewOSError("read " + path, code);
      ::close(fd);
      return base::Unexpected(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isSpace(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !isSpace(line[i])) ++i;
    // The check skips the empty field that trailing white space would otherwise produce.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The mount point of the first line whose source is the cluster's, if any.
std::optional<std::string> scan(std::string_view table, std::string_view source) {
  for (const auto& line : base::Split(table, "\n")) {
    if (line.empty()) continue;
    auto f = fields(line);
    if (f.size() == 6 && f[0] == source) return std::string(f[1]);
  }
  return std::nullopt;
}

base::Result<uint64_t> parseUint64(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // Overflow still consumes all digits, so "18446744073709551616" passes this test and is reported
  // as out of range below, while "12x" stops early and is invalid syntax.
  if (s.empty() || ec == std::errc::invalid_argument || end != s.data() + s.size()) {
    return base::Unexpected(base::Errorf("parsing {}: invalid syntax", base::Quote(s)));
  }
  if (ec == std::errc::result_out_of_range) {
    return base::Unexpected(base::Errorf("parsing {}: value out of range", base::Quote(s)));
  }
  return v;
}

}  // namespace

base::Result<std::string> FindMountPoint(std::string_view clusterName) {
  return FindMountPoint(clusterName, MountTable{});
}

base::Result<std::string> FindMountPoint(std::string_view clusterName, const MountTable& table) {
  base::Clock& clock = *table.Clock;
  const std::string source = std::string(kMountSourcePrefix) + std::string(clusterName);
  const base::Time deadline = clock.Now() + kMountWait;
  for (;;) {
    auto text = readFile(table.Path);
    if (!text)
      return base::Unexpected(base::Errorf("failed to read {}: {}", table.Path, text.error()));
    if (auto mp = scan(*text, source)) return *mp;
    // Checked after the scan, and strictly: at exactly 10 s it polls once more, so with exact 100
    // ms steps it gives up at 10.1 s.
    if (clock.Now() > deadline) {
      return base::Unexpected(
          base::Errorf("mountpoint for {} is not found in {}", clusterName, table.Path));
    }
    base::SleepContext(base::Background(), kMountPoll, clock);
  }
}

base::Result<uint64_t> GetClientId(std::string_view mountPoint) {
  // Normalising removes pieces such as "/./", which keeps the path in error messages tidy.
  auto path = (std::filesystem::path(mountPoint) / ".marlox.info" / "clientid").lexically_normal();
  auto text = readFile(path.string());
  if (!text) return base::Unexpected(text.error());
  return parseUint64(base::TrimSpace(*text));
}

}  // namespace korvel::storage
