// korvel: the administrator's command-line tool.
#include <unistd.h>

#include <cstdio>

#include "cmd/korvel/entry.h"
#include "pkg/logging/logger.h"
#include "pkg/sighandler/sighandler.h"

int main(int argc, char** argv) {
  korvel::sighandler::Setup();
  // Until logging is set up, only errors reach standard error.
  korvel::logging::StandardLogger().SetLevel(korvel::logging::Level::Error);
  int code = korvel::tool::Run(argc, argv);
  // The signal dispatcher still runs: leave without static destructors under it.
  std::fflush(nullptr);
  _exit(code);
}
