// The pattern of the tool's request commands: a send step that hands one outbox request to an
// OutboxSender, then a wait step that waits for the master to consume it and checks its
// effect (skipped when --master-timeout is negative), both under the command runner, which
// reruns only the step that failed after a restartable store error.
#pragma once

#include <functional>
#include <optional>

#include "cmd/korvel/compat/commands.h"
#include "pkg/korvel/commandline/clierror/clierror.h"
#include "pkg/korvel/commandline/node.h"
#include "pkg/korvel/commandline/outbox_sender.h"

namespace korvel::compat {

// The names the command files of this package share.
using commandline::HandleKVError;
using commandline::OutboxSender;
using commandline::cli::Command;
using commandline::cli::Invocation;
namespace cliflags = commandline::cliflags;
namespace clierror = commandline::clierror;

struct RequestSteps {
  // The request of one send attempt, made with the attempt's client (and its filler).
  std::function<commandline::OutboxSender(const base::Context&, keyvalue::Interface&)> Build;
  // Maps the send's outcome to the send step's result; optional: the outcome itself.
  std::function<base::Error(base::Error)> Sent;
  // Runs first in every send attempt; optional.
  commandline::StepFunc Before;
  // True: the wait step succeeds at once (nothing was sent); optional.
  std::function<bool()> Skip;
  // Given the wait's outcome (null also when the wait was skipped), the wait step's result;
  // optional: the outcome itself.
  std::function<base::Error(base::Error, const base::Context&, keyvalue::Interface&)> After;
};

// Runs the two steps with the store flags of rf; the runner's result.
base::Error RunRequest(const Services& s, const commandline::cliflags::RequestFlags& rf,
                       RequestSteps steps);

}  // namespace korvel::compat
