// Points the registries of a test binary at the upload helper of this build.
#include "pkg/problemreport/server_reports_registry.h"

namespace {

const bool kUploaderSet = (korvel::problemreport::SetUploaderForTest(KORVEL_PR_UPLOAD), true);

}  // namespace
