/*
 * Uploads a report archive as a multipart form over HTTP and returns the id found in the server's
 * reply. Push copies the configured URL and hands over to PushTo, which validates it, sets up a
 * libcurl transfer and drives it on the calling task. The callbacks stream the archive out and
 * keep the status line and the start of the reply in a shared transfer struct. Once the loop ends,
 * PushTo turns that state into an id, an error, or an empty id when the server answered 200 but no
 * id could be read.
 */
#include "pkg/problemreport/server_reports_registry.h"

#include <curl/curl.h>
#include <re2/re2.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "pkg/base/select.h"
#include "pkg/base/text.h"
#include "pkg/logging/component.h"
#include "pkg/problemreport/url.h"

namespace korvel::problemreport {
namespace {

// Bounds the memory a reply can take; the id is looked for only within these bytes.
constexpr size_t kReplyBytes = 64;

const RE2& ReplyPattern() {
  static const RE2 re("^\\s*status=OK;(\\d+)");
  return re;
}

// Library-wide setup must happen once, before handles are made, so the constructor calls this and
// later registries find it done.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the transfer's callbacks share with the pushing task. Only libcurl's calls, made
// from the pushing task, touch it.
struct transfer {
  base::Reader& archive;
  const logging::Entry& log;
  CURL* easy = nullptr;
  base::Error readErr;     // the archive could not be read: the upload was aborted
  std::string statusLine;  // of the last response head
  std::string reply;       // at most kReplyBytes of a 200 reply's body
  bool stopped = false;    // the body was cut off on purpose
};

// Feeds libcurl the next piece of the form's file part. Returning 0 tells it the part is complete,
// so only a true end of stream may do that.
size_t ReadArchive(char* buf, size_t size, size_t n, void* arg) {
  auto* t = static_cast<transfer*>(arg);
  auto got = t->archive.Read(std::span<char>(buf, size * n));
  if (got) return *got;
  if (got.error() == base::EndOfStream) return 0;
  // Aborting keeps the server from filing a report whose form looks whole but is cut.
  t->readErr = got.error();
  t->log.WithError(t->readErr).Error("failed to send report data");
  return CURL_READFUNC_ABORT;
}

size_t KeepHeader(char* buf, size_t size, size_t n, void* arg) {
  auto* t = static_cast<transfer*>(arg);
  std::string_view line(buf, size * n);
  // Called once per header line. Each new response head overwrites the last one kept, and
  // "HTTP/1.1 503 Service Unavailable" is stored as "503 Service Unavailable".
  if (base::HasPrefix(line, "HTTP/")) {
    size_t sp = line.find(' ');
    std::string_view status = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
    while (!status.empty() && (status.back() == '\r' || status.back() == '\n')) {
      status.remove_suffix(1);
    }
    t->statusLine = std::string(status);
  }
  // Any other count would make libcurl abort the transfer.
  return size * n;
}

size_t KeepReply(char* buf, size_t size, size_t n, void* arg) {
  auto* t = static_cast<transfer*>(arg);
  long code = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
  size_t len = size * n;
  // The subtraction cannot wrap, as the reply never grows past the limit: with 50 bytes held and
  // 30 arriving, 14 are taken and the transfer stops.
  if (code == 200) t->reply.append(buf, std::min(len, kReplyBytes - t->reply.size()));
  if (code != 200 || t->reply.size() == kReplyBytes) {
    // libcurl reports the cut as a write error; this flag lets PushTo tell it from a real failure.
    t->stopped = true;
    return 0;  // taking fewer bytes than given ends the transfer
  }
  return len;
}

struct easyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct multiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct mimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
struct slistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

ServerReportsRegistry::ServerReportsRegistry()
    : log_(logging::NewComponent("server_pr_registry", this)) {
  GlobalInit();
}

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
  // Logs the error and returns it, so that failures of the request itself share one log message.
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

  std::unique_ptr<CURL, easyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, multiDeleter> multi(curl_multi_init());
  if (!easy || !multi) {
    base::Error err = base::New("cannot make an HTTP client");
    log.WithError(err).Error("failed to create POST request");
    return base::Unexpected(err);
  }
  transfer t{archive, log};
  t.easy = easy.get();

  std::unique_ptr<curl_mime, mimeDeleter> mime(curl_mime_init(easy.get()));
  curl_mimepart* part = mime ? curl_mime_addpart(mime.get()) : nullptr;
  // Size -1 means the length is unknown, so the archive is streamed without being measured first.
  // With no seek callback, libcurl cannot rewind it to send it again.
  if (part == nullptr || curl_mime_name(part, "name") != CURLE_OK ||
      curl_mime_filename(part, "report.tar.gz") != CURLE_OK ||
      curl_mime_type(part, "application/octet-stream") != CURLE_OK ||
      curl_mime_data_cb(part, -1, ReadArchive, nullptr, nullptr, &t) != CURLE_OK) {
    base::Error err = base::New("cannot make the multipart form");
    log.WithError(err).Error("failed to create a multipart file form");
    return base::Unexpected(err);
  }
  // No "Expect: 100-continue": the body follows the head at once.
  std::unique_ptr<curl_slist, slistDeleter> headers(curl_slist_append(nullptr, "Expect:"));

  // Starts empty, so that the code below can fall back to libcurl's generic text when no detail
  // was written.
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* e = easy.get();
  // The first option that fails ends the chain. Redirects are not followed, so a 3xx reply ends up
  // as a bad status below. NOSIGNAL keeps libcurl from using signals, which matters in a program
  // with several threads.
  bool ok = headers != nullptr && curl_easy_setopt(e, CURLOPT_URL, url.c_str()) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_MIMEPOST, mime.get()) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, KeepHeader) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_HEADERDATA, &t) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, KeepReply) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_WRITEDATA, &t) == CURLE_OK &&
            (ca_file.empty() || curl_easy_setopt(e, CURLOPT_CAINFO, ca_file.c_str()) == CURLE_OK);
  if (!ok || curl_multi_add_handle(multi.get(), e) != CURLM_OK) {
    base::Error err = base::Errorf("{}: cannot set up the request", op);
    log.WithError(err).Error("failed to create POST request");
    return base::Unexpected(err);
  }

  // The transfer runs here; a watcher wakes it when the context ends.
  std::atomic<bool> canceled{false};
  base::Chan<base::Unit> finished(0);
  // Waits for whichever comes first, the end of the context or the closing of finished. The flag
  // is set before the wakeup so that the loop sees it on waking.
  std::jthread watcher([&] {
    base::Select()
        .Done(ctx,
              [&] {
                canceled = true;
                curl_multi_wakeup(multi.get());
              })
        .Recv(finished, [](auto) {})
        .Wait();
  });
  CURLcode result = CURLE_OK;
  bool done = false;
  while (!done && !canceled) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK) {
      // Puts the multi handle's message where the failure report below looks for its text.
      std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
      result = CURLE_SEND_ERROR;
      break;
    }
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi.get(), &queued)) {
      if (m->msg == CURLMSG_DONE) {
        result = m->data.result;
        done = true;
      }
    }
    // A wakeup sent just before this call is not lost: it makes the poll return at once. Otherwise
    // the wait lasts until there is socket activity or a second has passed.
    if (!done && !canceled) curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
  }
  // Releases the watcher, which must have ended before the multi handle it may wake is destroyed.
  finished.Close();
  watcher.join();
  curl_multi_remove_handle(multi.get(), e);

  // Checked first, because the abort it caused would otherwise be reported as a transfer error.
  // ReadArchive has already logged it.
  if (t.readErr) return base::Unexpected(t.readErr);
  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  // A transfer that finished keeps its outcome even if the context ended at the same moment.
  if (!done && canceled) {
    base::Error cause = ctx.Err() ? ctx.Err() : base::Canceled;
    return send_failed(base::Wrapf(cause, "{}: {}", op, cause));
  }
  // Code 0 means that no response arrived. If the server answered and then broke the connection,
  // its status says more than the transport error, so that case goes on to the check below.
  if (result != CURLE_OK && !t.stopped && code == 0) {
    const char* why = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(result);
    return send_failed(base::Errorf("{}: {}", op, why));
  }
  if (code != 200) {
    log.WithField("server_status", static_cast<int64_t>(code)).Error("bad server status");
    return base::Unexpected(base::New(t.statusLine.empty() ? std::to_string(code) : t.statusLine));
  }
  // The server has already accepted the request with 200, so losing the reply costs only the id
  // and does not fail the push.
  if (result != CURLE_OK && !t.stopped) {
    const char* why = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(result);
    log.WithError(base::New(why)).Warn("failed to receive a reply from server");
    return std::string();
  }
  std::string id;
  // A reply that starts with "status=OK;42" gives the id "42". Anything else is logged and yields
  // an empty id, still as a success.
  if (!RE2::PartialMatch(t.reply, ReplyPattern(), &id)) {
    log.WithField("reply", t.reply).Warn("failed to parse server reply");
    return std::string();
  }
  return id;
}

}  // namespace korvel::problemreport
