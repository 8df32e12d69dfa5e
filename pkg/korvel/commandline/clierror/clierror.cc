/*
 * Makes the coded error as a base::Error, which As finds again.
 */
#include "pkg/korvel/commandline/clierror/clierror.h"

namespace korvel::commandline::clierror {

base::Error NewError(int code, std::string text) {
  return base::Error::Make<Error>(code, std::move(text));
}

}  // namespace korvel::commandline::clierror
