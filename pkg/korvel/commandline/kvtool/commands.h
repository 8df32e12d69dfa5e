// The four kvtool commands without their place in the command tree: the checks the tree makes
// before connecting (each failure exit 4, in the order below), and each command's one step,
// which the tree hands to the command runner with the store flags. Raw access: writes bypass
// the master and the request rules.
// Outcomes: 4 for the checks and a put value that cannot be encoded; 1 for a value that cannot
// be shown (unless --ignore-errors: then it is logged and skipped); 2 "error in the kvstore
// backend: %v" for every store failure, never retried, and 2 with the error's text for a watch
// error; once the run's context has ended, the cancellation itself (the runner gives 15).
// Get, Put and Del run on the runner's task; Watch starts one task per key and returns when
// all have ended.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/keyvalue/interface.h"
#include "pkg/korvel/commandline/kvtool/flags.h"
#include "pkg/korvel/commandline/step_result.h"

namespace korvel::kvtool {

using commandline::StepResult;

// The output switches, then the range rules: --all or --prefix with keys, both, neither, an
// empty key.
StepResult CheckGet(const getFlags& f, const std::vector<std::string>& keys);
StepResult CheckWatch(const watchFlags& f, const std::vector<std::string>& keys);
// The output switches, then --prefix with keys, neither, and output switches named without
// --dry-run. Empty keys pass.
StepResult CheckDelete(const deleteFlags& f, const std::vector<std::string>& keys);
// A --generation of 0 named on the command line.
StepResult CheckPut(const putFlags& f);

// Prints each key's item in the given order (a missing key prints nothing), or every item
// under the prefix, or every item with --all.
StepResult Get(const base::Context& ctx, keyvalue::Interface& kv, const getFlags& f,
               const std::vector<std::string>& keys, std::ostream& out);
// Stores value under key: guarded by a non-zero --generation, compressed with --encode for
// the system's own keys; prints nothing.
StepResult Put(const base::Context& ctx, keyvalue::Interface& kv, const putFlags& f,
               const std::string& key, const std::string& value);
// Deletes the keys one at a time in the given order, or the items under the prefix in the
// order read; with --dry-run prints them instead. The first failure stops it; what was
// deleted before stays deleted.
StepResult Del(const base::Context& ctx, keyvalue::Interface& kv, const deleteFlags& f,
               const std::vector<std::string>& keys, std::ostream& out);
// Prints the changes of each key (one task per key), or of the prefix or the whole store,
// until the context ends, every watch has failed, or (--oneshot) the first event arrived.
// The first task to end gives the result; stamps come from clock in the local zone.
StepResult Watch(const base::Context& ctx, keyvalue::Interface& kv, const watchFlags& f,
                 const std::vector<std::string>& keys, std::ostream& out, base::Clock& clock);

}  // namespace korvel::kvtool
