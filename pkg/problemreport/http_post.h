// The upload helper's HTTP side: one POST of a multipart form (field "name", file
// "report.tar.gz", an opaque byte stream) whose body is streamed from the archive in chunked
// transfer encoding. HTTP/1.1 only, http and https only, no redirects, TLS peers verified,
// no "Expect: 100-continue". A failing archive read aborts the transfer. Runs in the helper
// program only (see upload_helper.h); one call at a time.
#pragma once

#include "pkg/base/stream.h"
#include "pkg/problemreport/upload_helper.h"

namespace korvel::problemreport {

UploadOutcome PostArchive(const UploadRequest& req, base::Reader& archive);

}  // namespace korvel::problemreport
