/*
 * Describes the node's rotated logs as plain values and turns such a value into a policy that
 * selects files. The built-in functions fill in a glob, a path expression, a timestamp format and
 * a naming order. The two policy builders check a signature step by step, return the first error
 * found, and only then compile and hand over what the policy needs. Both compile expressions
 * through CompileRegexp, whose null result becomes an error text.
 */
#include "pkg/problemreport/signature/signature.h"

#include <fmt/format.h>

#include "pkg/problemreport/decoder.h"
#include "pkg/problemreport/time_layout.h"

namespace korvel::signature {
namespace {

// A timestamp expression that takes, at the start of a line, as many characters of the
// given kinds as the layout prints at its widest.
std::string TimestampRegexp(std::string_view opening, std::string_view layout) {
  // The opening ends in "{" and the doubled brace prints a single one, so "^([0-9: ]{" with a
  // layout of 19 characters gives "^([0-9: ]{19})".
  return fmt::format("{}{}}})", opening, layout.size());
}

Signature StorageLog(std::string glob, std::string path_re) {
  return Signature{
      .GlobPattern = std::move(glob),
      .PathRegexp = std::move(path_re),
      .Content = {.PlainText =
                      PlainText{
                          .TimestampRegexp =
                              TimestampRegexp("^([0-9:\\- ]{", problemreport::kStorageLogLayout),
                          .TimestampFormat = std::string(problemreport::kStorageLogLayout),
                      }},
      .Filename = {.Number = true},
  };
}

}  // namespace

// The path expression is stricter than the glob: messages-20240307 gives group 1 "20240307", plain
// messages matches with an empty group, and messages-2024 is refused because a date needs eight
// digits.
Signature VarLogMessages() {
  return Signature{
      .GlobPattern = "/var/log/messages*",
      .PathRegexp = "/messages(?:-(\\d{8}))?$",
      .Content = {.PlainText =
                      PlainText{
                          .TimestampRegexp =
                              TimestampRegexp("^([0-9A-Za-z: ]{", problemreport::kSystemLogLayout),
                          .TimestampFormat = std::string(problemreport::kSystemLogLayout),
                      }},
      .Filename = {.FixedDate = true},
  };
}

// The number is optional but the ending is not: belvarin-mount.3.zst gives "3" and
// belvarin-mount.blog an empty group, while belvarin-mount.3 passes the glob and fails here.
Signature BelvarinMount(std::string_view cluster) {
  return StorageLog(fmt::format("/var/log/belvarin/{}/belvarin-mount.*", cluster),
                    "/belvarin-mount(?:\\.(\\d+))?(?:\\.zst|\\.blog)$");
}

Signature BelvarinMDS(std::string_view cluster) {
  return StorageLog(fmt::format("/var/log/belvarin/{}/mds-*/mds.log.*", cluster),
                    "/mds\\.log(?:\\.(\\d+))?(?:\\.zst|\\.blog)$");
}

Signature KorvelCLI() {
  return Signature{
      .GlobPattern = "/var/log/korvel/korvel.log*",
      .PathRegexp = "/korvel\\.log(?:\\.(\\d+)(?:\\.gz)?)?$",
      .Content = {.PlainText =
                      PlainText{
                          .TimestampRegexp = TimestampRegexp("^([0-9T:\\-\\+\\. ]{",
                                                             problemreport::kToolLogLayout),
                          .TimestampFormat = std::string(problemreport::kToolLogLayout),
                      }},
      .Filename = {.Number = true},
  };
}

Signature KorvelMonitor() {
  return Signature{
      .GlobPattern = "/var/log/korvel/korvel-monitor.log*",
      .PathRegexp = "/korvel-monitor\\.log(?:\\.(\\d+)(?:\\.gz)?)?$",
      .Content = {.JSON =
                      JSON{
                          .TimestampFieldName = "time",
                          .TimestampFormat = std::string(problemreport::kDaemonLogLayout),
                      }},
      .Filename = {.Number = true},
  };
}

std::shared_ptr<const RE2> CompileRegexp(const std::string& pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const RE2>(pattern, opts);
  if (!re->ok()) return nullptr;
  return re;
}

base::Result<std::unique_ptr<problemreport::Policy>> NewExactFileContentPolicy(
    const Signature* sig, base::Time moment, base::Duration before) {
  auto fail = [](std::string_view text) { return base::Unexpected(base::New(std::string(text))); };
  if (sig == nullptr) return fail("signature is empty");
  const Content& c = sig->Content;
  if (c.PlainText && c.JSON) return fail("content policy is invalid");
  // Stays default-constructed when the signature has neither content; the policy is still built
  // with it.
  problemreport::TimestampDecoder decoder;
  if (c.PlainText) {
    if (c.PlainText->TimestampFormat.empty()) return fail("plain text timestamp format is empty");
    std::shared_ptr<const RE2> ts_re;
    // An empty expression is tested separately because RE2 compiles an empty pattern without
    // error. It leaves ts_re null, so the next check reports it like a broken one.
    if (!c.PlainText->TimestampRegexp.empty()) ts_re = CompileRegexp(c.PlainText->TimestampRegexp);
    if (!ts_re) return fail("plain text timestamp regexp is invalid");
    decoder = problemreport::PlainTextDecoder(std::move(ts_re), c.PlainText->TimestampFormat);
  } else if (c.JSON) {
    if (c.JSON->TimestampFormat.empty() || c.JSON->TimestampFieldName.empty()) {
      return fail("JSON policy is invalid");
    }
    decoder = problemreport::JSONDecoder(c.JSON->TimestampFieldName, c.JSON->TimestampFormat);
  }
  std::shared_ptr<const RE2> path_re;
  // Here an empty expression is allowed and means that WithRegexp is not called, so paths are not
  // filtered.
  if (!sig->PathRegexp.empty()) {
    path_re = CompileRegexp(sig->PathRegexp);
    if (!path_re) return fail("path regexp is invalid");
  }
  auto p = problemreport::NewExactFileContentPolicy(moment, std::move(decoder));
  p->WithBefore(before);
  if (path_re) p->WithRegexp(std::move(path_re));
  return p;
}

base::Result<std::unique_ptr<problemreport::Policy>> NewLatestFilenamePolicy(const Signature* sig,
                                                                             uint64_t count) {
  auto fail = [](std::string_view text) { return base::Unexpected(base::New(std::string(text))); };
  if (sig == nullptr) return fail("signature is empty");
  std::shared_ptr<const RE2> path_re;
  // Unlike the content policy, this one cannot do without an expression, since its group 1
  // supplies the number or date to order by.
  if (!sig->PathRegexp.empty()) path_re = CompileRegexp(sig->PathRegexp);
  if (!path_re) return fail("path regexp is invalid");
  // Equal flags mean that none or both orders are set, so one comparison catches both cases.
  if (sig->Filename.Number == sig->Filename.FixedDate) return fail("filename policy is invalid");
  if (sig->Filename.Number) {
    auto p = problemreport::NewLatestFilenameNumberPolicy(std::move(path_re));
    p->WithCount(count);
    return p;
  }
  auto p = problemreport::NewLatestFilenameDatePolicy(std::move(path_re));
  p->WithCount(count);
  return p;
}

}  // namespace korvel::signature
