// The screen content of one statistics value: the summary lines, the node table and the
// resource tables, laid out by the display switches. Pure; callable from any thread.
#pragma once

#include "pkg/korvel/commandline/stat/aggregated_state.h"
#include "pkg/korvel/commandline/top/painter.h"

namespace korvel::top {

// Display switches, each flipped by one key; all clear at start.
enum Switch : unsigned {
  kGroupSections = 1,  // key g: resources in Active, Broken and Transitioned sections
  kRedraw = 2,         // key i: selects nothing, so the key only redraws
  kNodeIds = 4,        // key v: the node-id columns
};

Painter BuildContent(const stat::AggregatedState& value, unsigned switches);

}  // namespace korvel::top
