#include "pkg/korvel/commandline/logtool/view.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <optional>

#include "pkg/base/os_error.h"
#include "pkg/base/pipe.h"
#include "pkg/base/text.h"
#include "pkg/korvel/commandline/logtool/output.h"
#include "pkg/korvel/commandline/logtool/transformer.h"
#include "pkg/logging/logger.h"
#include "pkg/problemreport/decompress.h"
#include "pkg/problemreport/os_file.h"
#include "pkg/sighandler/sighandler.h"

namespace korvel::logtool {
namespace {

constexpr size_t kMaxLine = 64 * 1024;  // bytes before the line feed
constexpr size_t kChunk = 64 * 1024;
constexpr size_t kFlushAt = 32 * 1024;

// The open log: the file and, for a ".gz" file, the decompressor reading from it.
struct LogReader {
  std::unique_ptr<problemreport::OSFile> file;
  std::unique_ptr<base::ReadCloser> gzip;  // declared after file: closed first
  base::Reader& Stream() const {
    return gzip ? static_cast<base::Reader&>(*gzip) : static_cast<base::Reader&>(*file);
  }
};

base::Result<LogReader> MakeReader(const std::string& path, bool follow) {
  LogReader r;
  auto file = problemreport::OSFile::Open(path, O_RDONLY);
  if (!file) return base::Unexpected(base::Errorf("failed to open log file: {}", file.error()));
  r.file = std::move(*file);
  if (base::HasSuffix(std::filesystem::path(path).filename().string(), ".gz")) {
    auto d = problemreport::makeDecompressor(path, *r.file);
    if (!d) {
      return base::Unexpected(base::Errorf("failed to open compressed log file: {}", d.error()));
    }
    r.gzip = std::move(d->stream);
    if (follow) {
      std::string discard(kChunk, '\0');
      for (;;) {
        auto n = r.gzip->Read(discard);
        if (n) continue;
        if (n.error() == base::EndOfStream) break;
        return base::Unexpected(
            base::Errorf("failed to seek to the end of compressed log file: {}", n.error()));
      }
    }
  } else if (follow) {
    if (auto pos = r.file->Seek(0, base::Whence::kEnd); !pos) {
      return base::Unexpected(
          base::Errorf("failed to seek to the end of log file: {}", pos.error()));
    }
  }
  return r;
}

// Splits a stream into lines at line feeds, dropping a carriage return before one. With
// hold_partial a last line without its line feed is kept back until a later read completes
// it (the writer is mid-line); otherwise it is given at the end of the stream.
class LineSplitter {
 public:
  LineSplitter(base::Reader& r, bool hold_partial) : r_(r), hold_(hold_partial) {}

  // The next line, valid until the next call; nothing at the end of what the stream holds.
  base::Result<std::optional<std::string_view>> Next() {
    for (;;) {
      size_t lf = buf_.find('\n', scan_);
      if (lf != std::string::npos) {
        if (lf - start_ > kMaxLine) return TooLong();
        std::string_view line(buf_.data() + start_, lf - start_);
        start_ = scan_ = lf + 1;
        return DropCR(line);
      }
      scan_ = buf_.size();
      if (buf_.size() - start_ > kMaxLine) return TooLong();
      buf_.erase(0, start_);
      scan_ -= start_;
      start_ = 0;
      size_t old = buf_.size();
      buf_.resize(old + kChunk);
      auto n = r_.Read(std::span<char>(buf_.data() + old, kChunk));
      buf_.resize(n ? old + *n : old);
      if (n) continue;
      if (n.error() != base::EndOfStream) return base::Unexpected(n.error());
      if (hold_ || buf_.empty()) return std::nullopt;
      start_ = scan_ = buf_.size();
      return DropCR(buf_);
    }
  }

 private:
  static std::string_view DropCR(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }
  static std::unexpected<base::Error> TooLong() {
    return base::Unexpected(base::Errorf("line longer than {} bytes", kMaxLine));
  }

  base::Reader& r_;
  const bool hold_;
  std::string buf_;
  size_t start_ = 0;  // the first byte not yet given out
  size_t scan_ = 0;   // where the search for the next line feed resumes
};

bool IsBrokenPipe(const base::Error& err) {
  auto* os = base::As<base::OSError>(err);
  return os && os->Code() == EPIPE;
}

enum class CopyEnd { kEndOfData, kStopped, kReaderGone };

// Streams lines from the splitter's position to the end of the data, through the
// transformer, to the output.
base::Result<CopyEnd> Copy(LineSplitter& lines, Transformer& t, Output& out,
                           const std::atomic<bool>& stop) {
  std::string pending;
  auto flush = [&]() -> base::Result<CopyEnd> {
    base::Error err = out.Write(pending);
    pending.clear();
    if (IsBrokenPipe(err)) return CopyEnd::kReaderGone;
    if (err) return base::Unexpected(err);
    return CopyEnd::kEndOfData;
  };
  for (;;) {
    if (stop.load()) {
      auto r = flush();
      return r && *r == CopyEnd::kEndOfData ? CopyEnd::kStopped : r;
    }
    auto line = lines.Next();
    if (!line) {
      return base::Unexpected(base::Errorf("failed to parse log file: {}", line.error()));
    }
    if (!*line) return flush();
    auto shown = t.Process(**line);
    if (!shown) continue;
    pending += *shown;
    pending += '\n';
    if (pending.size() >= kFlushAt) {
      auto r = flush();
      if (!r || *r != CopyEnd::kEndOfData) return r;
    }
  }
}

// Waits for the file to change and copies what was appended, until a signal sets stop or
// the reader of the output has gone.
base::Error Follow(const std::string& path, LineSplitter& lines, Transformer& t, Output& out,
                   ViewEnv& env) {
  base::Fd watcher(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!watcher) {
    return base::Errorf("failed to create inotify watcher: {}",
                        base::NewOSError("inotify_init1", errno));
  }
  if (::inotify_add_watch(watcher.Get(), path.c_str(), IN_MODIFY) < 0) {
    return base::Errorf("failed to add an inotify watcher: {}",
                        base::NewOSError("inotify_add_watch " + path, errno));
  }
  // The signal handler's way to wake the poll below.
  base::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) {
    return base::Errorf("failed to create inotify watcher: {}", base::NewOSError("eventfd", errno));
  }
  std::atomic<bool> stop{false};
  auto handler = sighandler::New(
      [&](int) {
        stop.store(true);
        uint64_t one = 1;
        (void)!::write(wake.Get(), &one, sizeof one);
      },
      {SIGINT, SIGTERM});

  // The first round takes what was appended while the watch was being set up.
  for (bool changed = true;;) {
    if (changed) {
      auto end = Copy(lines, t, out, stop);
      if (!end) return end.error();
      if (*end != CopyEnd::kEndOfData) return nullptr;
    }
    if (stop.load()) return nullptr;
    if (env.waitingForTest) env.waitingForTest();
    pollfd fds[2] = {{watcher.Get(), POLLIN, 0}, {wake.Get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return base::Errorf("inotify watcher error: {}", base::NewOSError("poll", errno));
    }
    changed = false;
    if (fds[0].revents & (POLLERR | POLLNVAL)) {
      return base::Errorf("inotify watcher error: {}", base::New("watch descriptor failed"));
    }
    if (!(fds[0].revents & POLLIN)) continue;
    alignas(inotify_event) char buf[4096];
    for (;;) {
      ssize_t n = ::read(watcher.Get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      if (n <= 0) {
        return base::Errorf("inotify watcher error: {}",
                            n < 0 ? base::NewOSError("read", errno) : base::UnexpectedEnd);
      }
      for (ssize_t off = 0; off < n;) {
        auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        if (ev->mask & IN_MODIFY) changed = true;
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }
}

base::Error Do(std::string path, const ViewFlags& flags, ViewEnv& env) {
  std::string dir(localconf::kDefaultLogDir);
  if (auto conf = env.confLoader->LoadLocalConfig(); !conf) {
    logging::Entry().Debugf("failed to load local config: {}", conf.error());
  } else {
    dir = conf->LogDir;
  }
  if (path.empty()) path = (std::filesystem::path(dir) / kLogFileName).lexically_normal();

  auto reader = MakeReader(path, flags.follow);
  if (!reader) return reader.error();

  bool terminal = IsTerminal(env.stdout_fd);
  // Declared after the reader, so closed before it, once the copy is over: closing a pager
  // waits until the user has left it.
  std::unique_ptr<Output> out;
  if (!terminal || flags.noPager || flags.follow) {
    out = NewFdOutput(env.stdout_fd);
  } else {
    auto pager = NewPager(env.environment, env.stdout_fd, env.stderr_fd);
    if (!pager) return pager.error();
    out = std::move(*pager);
  }
  bool color = flags.color == "always" || (flags.color == "auto" && terminal);
  Transformer t(flags, color);
  LineSplitter lines(reader->Stream(), flags.follow);
  if (flags.follow) return Follow(path, lines, t, *out, env);

  std::atomic<bool> stop{false};
  auto handler = sighandler::New([&](int) { stop.store(true); }, {SIGINT, SIGTERM});
  auto end = Copy(lines, t, *out, stop);
  return end ? nullptr : end.error();
}

}  // namespace

Outcome ViewLog(const std::string& path, const ViewFlags& flags, ViewEnv& env) {
  // Every failure of the view is a general failure: its files, its pager, its watch and
  // writing its output.
  if (base::Error err = Do(path, flags, env)) return {1, err};
  return {};
}

}  // namespace korvel::logtool
