// korvel-pr-upload: the daemon's problem-report upload helper (see
// pkg/problemreport/upload_helper.h). Reads one request and its archive on standard input,
// uploads it, writes the outcome on standard output. Exits 1 when the request head cannot be
// read.
#include <unistd.h>

#include <cstdio>

#include "pkg/problemreport/http_post.h"
#include "pkg/problemreport/upload_helper.h"

int main() {
  namespace pr = korvel::problemreport;
  pr::UploadInput in(0);
  auto req = in.ReadRequest();
  if (!req) {
    std::fprintf(stderr, "korvel-pr-upload: %s\n", req.error().Text().c_str());
    return 1;
  }
  const std::string out = pr::EncodeUploadOutcome(pr::PostArchive(*req, in));
  for (size_t done = 0; done < out.size();) {
    ssize_t n = ::write(1, out.data() + done, out.size() - done);
    if (n <= 0) return 1;
    done += static_cast<size_t>(n);
  }
  return 0;
}
