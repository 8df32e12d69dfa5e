/*
 * Turns one aggregated statistics value into the list of lines and tables for the screen.
 * BuildContent writes the summary, then the node table, then the resources, in the order in which
 * they are to appear. The resources come either as one run of tables with a marks column or as
 * three titled sections, and both ways share drawTables with a different filter.
 */
#include "pkg/korvel/commandline/top/content.h"

#include <fmt/format.h>

namespace korvel::top {
namespace {

using Rows = std::vector<std::vector<std::string>>;

void drawNodeStats(Painter& p, const stat::AggregatedState& v, unsigned switches) {
  const bool ids = switches & kNodeIds;
  Rows rows{{"", "NODE_IP", "STATUS"}};
  // The optional column is added at the same place in the header and in the rows, after STATUS;
  // the two have to change together or the cells shift under the wrong titles.
  if (ids) rows[0].push_back("NODE_ID");
  rows[0].insert(rows[0].end(), {"ROLES", "RESOURCES"});
  for (const auto& [marks, address, status, id, roles, summary] : v.NodesTable()) {
    rows.push_back({marks, address, status});
    if (ids) rows.back().push_back(id);
    rows.back().insert(rows.back().end(), {roles, summary});
  }
  p.DrawTable(std::move(rows));
}

// One table per resource type among the entries that match the filter, each after a blank
// line; the marks column only when the resources are not grouped into sections.
void drawTables(Painter& p, stat::GroupedResources& groups, uint32_t filter, unsigned switches) {
  const bool marks = !(switches & kGroupSections);
  const bool ids = switches & kNodeIds;
  Rows rows;
  std::string type;
  const auto flush = [&] {
    if (!rows.empty()) p.DrawTable(std::move(rows));
    // A moved-from vector has no specified content, so it is cleared before the next table is
    // collected.
    rows.clear();
  };
  for (const auto& [t, m, id, address, owner, priority] : groups.FilteredTable(filter)) {
    // A new table starts whenever the type differs from the row before, so this relies on
    // FilteredTable giving the rows of one type next to each other. With no matching rows nothing
    // is drawn, not even the blank line.
    if (rows.empty() || t != type) {
      flush();
      type = t;
      p.DrawLine("");
      rows.emplace_back();
      if (marks) rows.back().push_back("");
      rows.back().insert(rows.back().end(), {fmt::format("{}_ID", t), "OWNER_IP"});
      if (ids) rows.back().push_back("OWNER_ID");
      rows.back().push_back("PRIORITY");
    }
    rows.emplace_back();
    if (marks) rows.back().push_back(m);
    rows.back().insert(rows.back().end(), {id, address});
    if (ids) rows.back().push_back(owner);
    rows.back().push_back(priority);
  }
  flush();
}

void drawResourceStats(Painter& p, stat::GroupedResources& groups, unsigned switches) {
  if (!(switches & kGroupSections)) {
    return drawTables(p, groups,
                      stat::kResourceOnNode | stat::kResourceBroken | stat::kResourceInTransit,
                      switches);
  }
  const std::pair<const char*, uint32_t> sections[] = {{"Active", stat::kResourceOnNode},
                                                       {"Broken", stat::kResourceBroken},
                                                       {"Transitioned", stat::kResourceInTransit}};
  // The title is drawn even when its section has no resources. The marks column is left out here
  // because the title already tells the state.
  for (const auto& [title, filter] : sections) {
    p.DrawLine("");
    p.DrawInvertedLine(title);
    drawTables(p, groups, filter, switches);
  }
}

}  // namespace

Painter BuildContent(const stat::AggregatedState& v, unsigned switches) {
  Painter p = NewPainter();
  auto groups = v.GroupResources();
  p.DrawLine(fmt::format("Cluster '{}'", v.Name));
  p.DrawLine(fmt::format("Nodes: {}", v.State.Nodes.size()));
  p.DrawLine(fmt::format("Resources: {}", groups.Total()));
  if (v.State.Lockout.Type != "none") p.DrawLine(fmt::format("Lockout: {}", v.State.Lockout.Type));
  p.DrawLine("");
  drawNodeStats(p, v, switches);
  drawResourceStats(p, groups, switches);
  return p;
}

}  // namespace korvel::top
