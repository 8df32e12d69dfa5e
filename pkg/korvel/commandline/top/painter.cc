/*
 * Collects items in call order and turns them into widgets when rendered. Render asks the screen
 * for its size on each call, so the same Painter can be fitted again after a resize.
 */
#include "pkg/korvel/commandline/top/painter.h"

#include <fmt/format.h>

#include <algorithm>

namespace korvel::top {

std::vector<Widget> Trimmer::Do(const std::vector<std::shared_ptr<const Trimmable>>& items) const {
  std::vector<int> heights;
  int sum = 0;
  for (const auto& it : items) {
    heights.push_back(it->Want());
    sum += heights.back();
  }
  // max_element needs at least one item, hence the check for empty.
  while (sum > lines_ && !heights.empty()) {
    const size_t tallest = std::max_element(heights.begin(), heights.end()) - heights.begin();
    if (items[tallest]->Min() >= heights[tallest]) break;
    --heights[tallest];
    --sum;
  }
  std::vector<Widget> out;
  for (size_t i = 0; i < items.size(); ++i) {
    const int want = items[i]->Want();
    int h = heights[i];
    // Tables of 4 and 8 rows in 10 lines get heights 4 and 6; the second draws 5 rows and its note
    // says 8 - 5 = 3.
    if (h < want) --h;
    out.push_back(items[i]->Draw(h));
    if (h < want) {
      out.push_back(
          Widget{Widget::Kind::Paragraph, 1, {{fmt::format("{} more lines ...", want - h)}}});
    }
  }
  return out;
}

void Painter::DrawLine(std::string title) {
  items_.push_back(std::make_shared<Line>(std::move(title)));
}

void Painter::DrawInvertedLine(std::string title) {
  items_.push_back(std::make_shared<InvertedLine>(std::move(title)));
}

void Painter::DrawTable(std::vector<std::vector<std::string>> rows) {
  items_.push_back(std::make_shared<Table>(std::move(rows)));
}

void Painter::Render(Screen& screen) const {
  const auto [lines, columns] = screen.Size();
  screen.Draw(Widgets(lines), 1, std::max(columns - 2, 0));
}

Painter NewPainter() { return Painter{}; }

}  // namespace korvel::top
