/*
 * Publishes the version the build passes as a macro; compilation stops without it.
 */
#include "pkg/korvel/proto/version.h"

#ifndef KORVEL_PACKAGE_VERSION
#error "KORVEL_PACKAGE_VERSION must be set by the build"
#endif

namespace korvel::proto {

const std::string_view PackageVersion = KORVEL_PACKAGE_VERSION;

}  // namespace korvel::proto
