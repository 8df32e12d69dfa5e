#include "pkg/problemreport/server_reports_registry.h"

#include <re2/re2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "pkg/base/process.h"
#include "pkg/base/text.h"
#include "pkg/logging/component.h"
#include "pkg/problemreport/upload_helper.h"
#include "pkg/problemreport/url.h"

namespace korvel::problemreport {
namespace {

const RE2& ReplyPattern() {
  static const RE2 re("^\\s*status=OK;(\\d+)");
  return re;
}

// The helper set by a test; empty: beside the running program. Built on first use, since a
// test sets it from a static initializer.
struct uploaderSetting {
  std::mutex mu;
  std::string path;  // guarded by mu
};
uploaderSetting& UploaderSetting() {
  static uploaderSetting s;
  return s;
}

std::string Uploader() {
  {
    auto& s = UploaderSetting();
    std::lock_guard<std::mutex> l(s.mu);
    if (!s.path.empty()) return s.path;
  }
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (self.parent_path() / "korvel-pr-upload").string();
}

// The helper's environment: the variables through which the HTTP client learns of proxies
// and certificate locations, as the daemon has them.
std::vector<std::string> HelperEnvironment() {
  std::vector<std::string> env;
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  return env;
}

// Writes all of data to the helper; false once it is gone.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The helper's whole output, up to far more than an outcome takes.
std::string ReceiveAll(int fd) {
  std::string out;
  char buf[4096];
  while (out.size() < (1 << 20)) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

struct fdCloser {
  int fd;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

void SetUploaderForTest(std::string path) {
  auto& s = UploaderSetting();
  std::lock_guard<std::mutex> l(s.mu);
  s.path = std::move(path);
}

ServerReportsRegistry::ServerReportsRegistry()
    : log_(logging::NewComponent("server_pr_registry", this)) {}

std::shared_ptr<ServerReportsRegistry> NewServerReportsRegistry() {
  return std::make_shared<ServerReportsRegistry>();
}

void ServerReportsRegistry::SetURL(std::string url) {
  std::lock_guard<std::mutex> l(mu_);
  // Logged before the move below, while both URLs are still intact, and only in redacted form.
  log_.WithFields({{"old_url", RedactURL(url_)}, {"new_url", RedactURL(url)}})
      .Debug("set server URL");
  url_ = std::move(url);
}

void ServerReportsRegistry::SetCAFileForTest(std::string path) {
  std::lock_guard<std::mutex> l(mu_);
  caFile_ = std::move(path);
}

base::Result<std::string> ServerReportsRegistry::Push(const base::Context& ctx,
                                                      base::Reader& archive) {
  std::string url;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Copied so that the lock is not held during the upload; a SetURL made meanwhile affects only
    // later pushes.
    url = url_;
  }
  if (url.empty()) return base::Unexpected(base::New("registry URL is empty"));
  return PushTo(ctx, url, archive);
}

base::Result<std::string> ServerReportsRegistry::PushTo(const base::Context& ctx,
                                                        const std::string& url,
                                                        base::Reader& archive) {
  std::string ca_file;
  {
    std::lock_guard<std::mutex> l(mu_);
    ca_file = caFile_;
  }
  const logging::Entry log = logging::SetParent(log_, ctx);
  // Error texts name the request as "Post URL", without the URL's user info.
  const std::string op = "Post " + base::Quote(RedactURL(url));
  auto send_failed = [&](base::Error err) {
    log.WithError(err).Error("failed to send POST request");
    return base::Unexpected(err);
  };

  auto parts = ParseURL(url);
  if (!parts) {
    base::Error err = base::Errorf("parse {}: {}", base::Quote(RedactURL(url)), parts.error());
    log.WithError(err).Error("failed to create POST request");
    return base::Unexpected(err);
  }
  // A URL without a usable scheme is refused rather than guessed.
  if (parts->scheme != "http" && parts->scheme != "https") {
    return send_failed(
        base::Errorf("{}: unsupported protocol scheme {}", op, base::Quote(parts->scheme)));
  }
  if (parts->host.empty()) return send_failed(base::Errorf("{}: http: no Host in request URL", op));

  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    base::Error err = base::Errorf("{}: socketpair: {}", op, std::strerror(errno));
    log.WithError(err).Error("failed to create POST request");
    return base::Unexpected(err);
  }
  fdCloser ours{sv[0]};
  // The helper is killed when ctx ends, which ends every exchange below.
  auto helper = base::Process::Start(
      ctx, {.path = Uploader(), .env = HelperEnvironment(), .stdin_fd = sv[1], .stdout_fd = sv[1]});
  ::close(sv[1]);
  auto canceled = [&] {
    base::Error cause = ctx.Err() ? ctx.Err() : base::Canceled;
    return send_failed(base::Wrapf(cause, "{}: {}", op, cause));
  };
  if (!helper) {
    if (ctx.Err()) return canceled();
    base::Error err = base::Errorf("{}: cannot start the upload helper: {}", op, helper.error());
    log.WithError(err).Error("failed to create POST request");
    return base::Unexpected(err);
  }

  bool sending = SendAll(sv[0], EncodeUploadRequest({url, ca_file}));
  char buf[64 * 1024];
  while (sending) {
    auto n = archive.Read(buf);
    if (!n && n.error() != base::EndOfStream) {
      // Killing the helper aborts the upload: the server never sees a form that looks whole.
      log.WithError(n.error()).Error("failed to send report data");
      (*helper)->Signal(SIGKILL);
      (void)(*helper)->Wait();
      return base::Unexpected(n.error());
    }
    sending =
        SendAll(sv[0], EncodeFrame(n ? std::span<const char>(buf, *n) : std::span<const char>()));
    if (!n) break;
  }
  ::shutdown(sv[0], SHUT_WR);
  const std::string output = ReceiveAll(sv[0]);
  auto state = (*helper)->Wait();
  auto outcome = DecodeUploadOutcome(output);
  if (!outcome) {
    if (ctx.Err()) return canceled();
    return send_failed(base::Errorf("{}: the upload helper ended without an outcome ({})", op,
                                    state ? state->Text() : state.error().Text()));
  }
  const UploadOutcome& o = *outcome;
  if (o.failure == "setup") {
    base::Error err = base::Errorf("{}: {}", op, o.error);
    log.WithError(err).Error("failed to create POST request");
    return base::Unexpected(err);
  }
  if (o.failure == "send" && o.code == 0) return send_failed(base::Errorf("{}: {}", op, o.error));
  if (o.code != 200) {
    log.WithField("server_status", static_cast<int64_t>(o.code)).Error("bad server status");
    return base::Unexpected(
        base::New(o.statusLine.empty() ? std::to_string(o.code) : o.statusLine));
  }
  if (o.failure == "send") {
    log.WithError(base::New(o.error)).Warn("failed to receive a reply from server");
    return std::string();
  }
  std::string id;
  if (!RE2::PartialMatch(o.reply, ReplyPattern(), &id)) {
    log.WithField("reply", o.reply).Warn("failed to parse server reply");
    return std::string();
  }
  return id;
}

}  // namespace korvel::problemreport
