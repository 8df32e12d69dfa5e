#include "pkg/problemreport/http_post.h"

#include <curl/curl.h>

#include <memory>

#include "pkg/base/text.h"

namespace korvel::problemreport {
namespace {

// What the transfer's callbacks share with the caller.
struct transfer {
  base::Reader& archive;
  CURL* easy = nullptr;
  base::Error readErr;  // the archive could not be read: the upload was aborted
  UploadOutcome out;
  bool stopped = false;  // the body was cut off on purpose
};

size_t ReadArchive(char* buf, size_t size, size_t n, void* arg) {
  auto* t = static_cast<transfer*>(arg);
  auto got = t->archive.Read(std::span<char>(buf, size * n));
  if (got) return *got;
  if (got.error() == base::EndOfStream) return 0;
  t->readErr = got.error();
  return CURL_READFUNC_ABORT;
}

size_t KeepHeader(char* buf, size_t size, size_t n, void* arg) {
  auto* t = static_cast<transfer*>(arg);
  std::string_view line(buf, size * n);
  if (base::HasPrefix(line, "HTTP/")) {
    size_t sp = line.find(' ');
    std::string_view status = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
    while (!status.empty() && (status.back() == '\r' || status.back() == '\n')) {
      status.remove_suffix(1);
    }
    t->out.statusLine = std::string(status);
  }
  return size * n;
}

size_t KeepReply(char* buf, size_t size, size_t n, void* arg) {
  auto* t = static_cast<transfer*>(arg);
  long code = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
  size_t len = size * n;
  std::string& reply = t->out.reply;
  if (code == 200) reply.append(buf, std::min(len, kReplyBytes - reply.size()));
  if (code != 200 || reply.size() == kReplyBytes) {
    t->stopped = true;
    return 0;  // taking fewer bytes than given ends the transfer
  }
  return len;
}

struct easyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct mimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
struct slistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

UploadOutcome Setup(std::string error) {
  UploadOutcome o;
  o.failure = "setup";
  o.error = std::move(error);
  return o;
}

}  // namespace

UploadOutcome PostArchive(const UploadRequest& req, base::Reader& archive) {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    return Setup("cannot make an HTTP client");
  }
  std::unique_ptr<CURL, easyDeleter> easy(curl_easy_init());
  if (!easy) return Setup("cannot make an HTTP client");
  transfer t{archive};
  t.easy = easy.get();

  std::unique_ptr<curl_mime, mimeDeleter> mime(curl_mime_init(easy.get()));
  curl_mimepart* part = mime ? curl_mime_addpart(mime.get()) : nullptr;
  if (part == nullptr || curl_mime_name(part, "name") != CURLE_OK ||
      curl_mime_filename(part, "report.tar.gz") != CURLE_OK ||
      curl_mime_type(part, "application/octet-stream") != CURLE_OK ||
      curl_mime_data_cb(part, -1, ReadArchive, nullptr, nullptr, &t) != CURLE_OK) {
    return Setup("cannot make the multipart form");
  }
  // No "Expect: 100-continue": the body follows the head at once.
  std::unique_ptr<curl_slist, slistDeleter> headers(curl_slist_append(nullptr, "Expect:"));

  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* e = easy.get();
  bool ok =
      headers != nullptr && curl_easy_setopt(e, CURLOPT_URL, req.url.c_str()) == CURLE_OK &&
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
      (req.caFile.empty() || curl_easy_setopt(e, CURLOPT_CAINFO, req.caFile.c_str()) == CURLE_OK);
  if (!ok) return Setup("cannot set up the request");

  CURLcode result = curl_easy_perform(e);
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &t.out.code);
  if (t.readErr) {
    t.out.failure = "send";
    t.out.error = "reading the archive: " + t.readErr.Text();
  } else if (result != CURLE_OK && !t.stopped) {
    t.out.failure = "send";
    t.out.error = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(result);
  }
  return std::move(t.out);
}

}  // namespace korvel::problemreport
