// Runs the tool's entry in this process with the seams a test names in the environment:
//   KORVEL_TEST_CONFIG   path of the local configuration file
//   KORVEL_TEST_SYSLOG   system-log socket paths, separated by ":" (empty: none)
// It prints nothing itself: what reaches the streams is the tool's.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "cmd/korvel/entry.h"
#include "pkg/base/text.h"
#include "pkg/logging/logger.h"
#include "pkg/sighandler/sighandler.h"

int main(int argc, char** argv) {
  korvel::sighandler::Setup();
  korvel::logging::StandardLogger().SetLevel(korvel::logging::Level::Error);
  korvel::tool::Options opts;
  if (const char* p = std::getenv("KORVEL_TEST_CONFIG")) opts.ConfigPath = p;
  opts.SyslogPaths.clear();
  if (const char* s = std::getenv("KORVEL_TEST_SYSLOG"); s && *s) {
    opts.SyslogPaths = korvel::base::Split(s, ":");
  }
  int code = korvel::tool::Run(argc, argv, opts);
  std::fflush(nullptr);
  _exit(code);
}
