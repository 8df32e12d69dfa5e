// Registers the check that no test of the binary made the library report a bug.
#include "sim/testing.h"

namespace {
const auto* const kNoBugs =
    ::testing::AddGlobalTestEnvironment(new korvel::sim::testing::NoBugsEnvironment);
}  // namespace
