/*
 * Cuts a table to the height it is given and prints widgets as plain text that can be compared.
 */
#include "pkg/korvel/commandline/top/items.h"

#include <fmt/format.h>

#include <algorithm>

namespace korvel::top {

Widget Table::Draw(int height) const {
  // A negative height counts as 0; cast directly to size_t it would become huge and let the whole
  // table through. Four rows at height 2 give the first two, at height -1 none.
  const auto n = std::min(rows_.size(), static_cast<size_t>(std::max(height, 0)));
  return Widget{Widget::Kind::Table, height, {rows_.begin(), rows_.begin() + n}};
}

std::string ToString(const std::vector<Widget>& ws) {
  std::string out;
  for (const auto& w : ws) {
    switch (w.kind) {
      case Widget::Kind::Paragraph:
        out += fmt::format("line: {}\n", w.Rows.empty() ? "" : w.Rows[0][0]);
        break;
      case Widget::Kind::Inverted:
        out += fmt::format("inverted: {}\n", w.Rows.empty() ? "" : w.Rows[0][0]);
        break;
      case Widget::Kind::Table:
        out += fmt::format("table({}):\n", w.Height);
        for (const auto& row : w.Rows) out += fmt::format("  | {} |\n", fmt::join(row, " | "));
        break;
    }
  }
  return out;
}

}  // namespace korvel::top
