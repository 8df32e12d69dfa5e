// ServerReportsRegistry: the Registry that uploads a finished archive to the problem-report
// server. A push is one HTTP/1.1 POST of a multipart form (field "name", file
// "report.tar.gz", an opaque byte stream) whose body is streamed from the archive while it
// is sent, in chunked transfer encoding, so the archive is never held in memory. Status 200
// counts as sent; the report id is what the first 64 bytes of the reply give by
// "^\s*status=OK;(\d+)" (empty when they do not match). Only http and https URLs are used,
// redirects are not followed, TLS peers are verified against the system's authorities, and
// nothing is retried. Cancelling the push's context aborts the upload at once. Each upload
// runs in a child, the upload helper (upload_helper.h), found beside the running program.
//
// Threads: SetURL and Push may be called from any task; pushes may run in parallel. A push
// reads the URL once at its start.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "pkg/base/context.h"
#include "pkg/logging/logger.h"
#include "pkg/problemreport/registry.h"

namespace korvel::problemreport {

class ServerReportsRegistry : public Registry {
 public:
  ServerReportsRegistry();

  // Uploads to the current URL; "registry URL is empty" when there is none.
  base::Result<std::string> Push(const base::Context& ctx, base::Reader& archive) override;
  // Uploads to the given URL (a caller that has its own copy of the URL uses it for its
  // own texts as well).
  base::Result<std::string> PushTo(const base::Context& ctx, const std::string& url,
                                   base::Reader& archive);
  void SetURL(std::string url);

  // Trust only the certificate authorities of this PEM file instead of the system's.
  void SetCAFileForTest(std::string path);

 private:
  const logging::Entry log_;
  std::mutex mu_;  // guards the members below
  std::string url_;
  std::string caFile_;
};

std::shared_ptr<ServerReportsRegistry> NewServerReportsRegistry();

// Where every registry finds the upload helper from now on (tests run from their own folder).
void SetUploaderForTest(std::string path);

}  // namespace korvel::problemreport
