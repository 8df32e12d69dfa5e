// File groups: the log-file selections that travel inside problem-report requests. The
// master turns a log signature into a group (ToExactContentGroup, ToLatestFilenameGroup);
// the node checks a received group and turns it back into a selection policy (ToPolicy).
// A group made from a built-in signature always passes ToPolicy and gives the node the same
// signature content. Pure functions; callable from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "pkg/base/error.h"
#include "pkg/base/time.h"
#include "pkg/korvel/proto/problem_report.h"
#include "pkg/problemreport/policy.h"
#include "pkg/problemreport/signature/signature.h"

namespace korvel::pr {

// Errors, in the order checked: "file group is empty", "policy is not specified", "only one
// policy must be specified", "timestamp parser is not specified", "only one timestamp parser
// must be specified", "filename comparator is not specified", "only one filename comparator
// must be specified", then those of the signature's policy builders. A count of 0 selects one
// file.
base::Result<std::unique_ptr<problemreport::Policy>> ToPolicy(const proto::FileGroup* group);

// The files of the signature whose logged span overlaps [moment - before, moment].
proto::FileGroup ToExactContentGroup(const signature::Signature& sig, base::Time moment,
                                     base::Duration before);

// The newest `count` files of the signature by name.
proto::FileGroup ToLatestFilenameGroup(const signature::Signature& sig, uint64_t count);

}  // namespace korvel::pr
