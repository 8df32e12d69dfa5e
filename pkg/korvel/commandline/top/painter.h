// Painter: the ordered items of one screen, and Trimmer, which fits them into the
// terminal's lines. Painter is built on the thread that draws it and kept as the last
// content so a window-size change can draw it again at the new size.
//
// Trimmer::Do: every item starts at its Want; while the sum exceeds the lines, the tallest
// item (the first of equally tall ones) loses a line, until the tallest one is at its Min.
// Then every shortened item gives up one more line of its own to the note "%d more lines
// ..." that follows it, naming the lines not shown. When even the minimums do not fit, the
// content runs past the bottom and the screen cuts it off there.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/korvel/commandline/top/items.h"
#include "pkg/korvel/commandline/top/widget.h"

namespace korvel::top {

class Trimmer {
 public:
  explicit Trimmer(int lines) : lines_(lines) {}
  // One widget per item, plus a note after each shortened one.
  std::vector<Widget> Do(const std::vector<std::shared_ptr<const Trimmable>>& items) const;

 private:
  const int lines_;
};

class Painter {
 public:
  void DrawLine(std::string title);
  void DrawInvertedLine(std::string title);
  void DrawTable(std::vector<std::vector<std::string>> rows);

  // The widgets for a terminal of `lines` lines.
  std::vector<Widget> Widgets(int lines) const { return Trimmer(lines).Do(items_); }
  // Fits the items into the screen's current height and draws them from column 1, the
  // width less 2 wide.
  void Render(Screen& screen) const;

 private:
  std::vector<std::shared_ptr<const Trimmable>> items_;  // in the order added
};

Painter NewPainter();

}  // namespace korvel::top
