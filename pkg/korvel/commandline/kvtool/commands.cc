/*
 * Checks the kvtool flags and arguments, and reads, writes or deletes keys in the store directly.
 * The Check functions touch neither store nor output and return at the first broken rule; Get, Put
 * and Del do not repeat them, so the checks have to run first. Reads for display pass through
 * getAndPrint, those of a dry-run deletion included. StoreFailure and PrintFailure turn errors
 * into step results, and a result that is not Ok ends the command at once, leaving what was
 * already printed or deleted as it is.
 */
#include "pkg/korvel/commandline/kvtool/commands.h"

#include "pkg/korvel/commandline/kvtool/decoder.h"
#include "pkg/korvel/commandline/kvtool/internal.h"
#include "pkg/korvel/commandline/kvtool/printer.h"
#include "pkg/logging/logger.h"

namespace korvel::kvtool {
namespace internal {

StepResult CheckOutput(const OutputFlags& o) {
  if (o.Decode && o.Hex) {
    return StepResult::Exit(4, "--decode and --hex cannot be set at the same time");
  }
  if (o.JSON && o.ValuesOnly) {
    return StepResult::Exit(4, "--json and --values-only cannot be set at the same time");
  }
  return StepResult::Success();
}

// The order decides which message appears when several rules are broken: --all with --prefix and a
// key reports --all against the keys. An empty --prefix counts as not given, so on its own it ends
// in the "please" message.
StepResult CheckRange(const OutputFlags& o, const rangeFlags& r,
                      const std::vector<std::string>& keys) {
  if (auto res = CheckOutput(o); !res.Ok()) return res;
  const bool prefix = !r.Prefix.empty();
  if (r.All && !keys.empty()) {
    return StepResult::Exit(4, "--all is incompatible with explicitly specified keys");
  }
  if (prefix && !keys.empty()) {
    return StepResult::Exit(4, "--prefix is incompatible with explicitly specified keys");
  }
  if (r.All && prefix)
    return StepResult::Exit(4, "--all and --prefix cannot be set at the same time");
  if (!r.All && !prefix && keys.empty()) {
    return StepResult::Exit(4, "please, either specify keys or provide --all or --prefix options");
  }
  for (const auto& k : keys) {
    if (k.empty()) return StepResult::Exit(4, "key name must not be empty string");
  }
  return StepResult::Success();
}

StepResult StoreFailure(const base::Context& ctx, const base::Error& err) {
  // The context is asked first: a store call that failed because the run was cancelled would
  // otherwise be reported as a backend error with exit 2.
  if (ctx.Err()) return StepResult::Pass(ctx.Err());
  return StepResult::Exit(2, "error in the kvstore backend: " + err.Text());
}

StepResult PrintFailure(const base::Error& err, bool ignore) {
  // Logged in both cases, so a value skipped under --ignore-errors still leaves a trace.
  logging::Entry().Error(err.Text());
  if (ignore) return StepResult::Success();
  return StepResult::Exit(1, err.Text());
}

}  // namespace internal

namespace {

using internal::PrintFailure;
using internal::StoreFailure;

// Reads key (or the prefix) and prints what it finds; the first failure ends it.
StepResult getAndPrint(const base::Context& ctx, keyvalue::Interface& kv, const std::string& key,
                       bool prefix, Printer& p, bool ignore) {
  keyvalue::KVOptions opts;
  if (prefix) opts.push_back(keyvalue::WithPrefix());
  auto read = kv.Get(ctx, key, opts);
  if (!read) return StoreFailure(ctx, read.error());
  read->Sort();
  for (const auto& item : read->Kvs) {
    if (auto err = p.Print(item)) {
      // With ignore set the result is Ok and the loop goes on to the next item.
      if (auto res = PrintFailure(err, ignore); !res.Ok()) return res;
    }
  }
  return StepResult::Success();
}

}  // namespace

StepResult CheckGet(const getFlags& f, const std::vector<std::string>& keys) {
  return internal::CheckRange(f.Output, f.Range, keys);
}

StepResult CheckWatch(const watchFlags& f, const std::vector<std::string>& keys) {
  return internal::CheckRange(f.Output, f.Range, keys);
}

StepResult CheckDelete(const deleteFlags& f, const std::vector<std::string>& keys) {
  if (auto res = internal::CheckOutput(f.Output); !res.Ok()) return res;
  const bool prefix = !f.Prefix.empty();
  if (prefix && !keys.empty()) {
    return StepResult::Exit(4, "--prefix is incompatible with explicitly specified keys");
  }
  if (!prefix && keys.empty()) {
    return StepResult::Exit(4, "please, either specify keys or provide --prefix option");
  }
  // Given is tested, not the values: --json=false without --dry-run is refused too.
  if (!f.DryRun && f.Output.Given) {
    return StepResult::Exit(4, "output modifiers may only be specified along with --dry-run");
  }
  return StepResult::Success();
}

StepResult CheckPut(const putFlags& f) {
  // Zero is also the default and means no guard in Put, so an explicit zero would silently turn
  // the guard off.
  if (f.GenerationGiven && f.Generation == 0) {
    return StepResult::Exit(4, "generation must be non-zero");
  }
  return StepResult::Success();
}

StepResult Get(const base::Context& ctx, keyvalue::Interface& kv, const getFlags& f,
               const std::vector<std::string>& keys, std::ostream& out) {
  Output o(out);
  // Items carry no time of printing: the clock is never read.
  auto p = NewPrinter(f.Output, o, base::SystemClock());
  // CheckRange rules out --all with --prefix, so with --all the prefix is empty here, and every
  // key starts with the empty prefix.
  if (f.Range.All || !f.Range.Prefix.empty()) {
    return getAndPrint(ctx, kv, f.Range.Prefix, true, *p, f.Output.IgnoreErrors);
  }
  for (const auto& key : keys) {
    // One read per key, so the values need not come from the same moment.
    if (auto res = getAndPrint(ctx, kv, key, false, *p, f.Output.IgnoreErrors); !res.Ok()) {
      return res;
    }
  }
  return StepResult::Success();
}

StepResult Put(const base::Context& ctx, keyvalue::Interface& kv, const putFlags& f,
               const std::string& key, const std::string& value) {
  keyvalue::KVOptions opts;
  if (f.Generation != 0) opts.push_back(keyvalue::WithItemGeneration(f.Generation));
  std::string bytes = value;
  if (f.Encode) {
    // Encoding comes before the write, so a value that cannot be encoded leaves the store
    // untouched.
    auto z = encode(key, value);
    if (!z) return StepResult::Exit(4, "failed to encode value: " + z.error().Text());
    bytes = std::move(*z);
  }
  if (auto err = kv.Put(ctx, key, std::move(bytes), opts)) return StoreFailure(ctx, err);
  return StepResult::Success();
}

StepResult Del(const base::Context& ctx, keyvalue::Interface& kv, const deleteFlags& f,
               const std::vector<std::string>& keys, std::ostream& out) {
  Output o(out);
  auto p = NewPrinter(f.Output, o, base::SystemClock());
  const bool ignore = f.Output.IgnoreErrors;
  if (!f.Prefix.empty()) {
    if (f.DryRun) return getAndPrint(ctx, kv, f.Prefix, true, *p, ignore);
    // The keys are fixed by this one read; an item added under the prefix afterwards is not
    // deleted. Each deletion is a call of its own, so a failure at the third key leaves the first
    // two deleted.
    auto read = kv.Get(ctx, f.Prefix, {keyvalue::WithPrefix()});
    if (!read) return StoreFailure(ctx, read.error());
    read->Sort();
    for (const auto& item : read->Kvs) {
      if (auto err = kv.Delete(ctx, item.Key)) return StoreFailure(ctx, err);
    }
    return StepResult::Success();
  }
  for (const auto& key : keys) {
    if (f.DryRun) {
      if (auto res = getAndPrint(ctx, kv, key, false, *p, ignore); !res.Ok()) return res;
    } else if (auto err = kv.Delete(ctx, key)) {
      return StoreFailure(ctx, err);
    }
  }
  return StepResult::Success();
}

}  // namespace korvel::kvtool
