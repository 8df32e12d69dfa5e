#include "pkg/korvel/commandline/top/painter.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/korvel/commandline/top/top.h"

namespace korvel::top {
namespace {

// Items by their sizes: 0 is a Line, n > 0 a Table of n rows.
std::vector<std::shared_ptr<const Trimmable>> Items(const std::vector<int>& sizes) {
  std::vector<std::shared_ptr<const Trimmable>> items;
  for (int n : sizes) {
    if (n == 0) {
      items.push_back(std::make_shared<Line>("line"));
      continue;
    }
    std::vector<std::vector<std::string>> rows;
    for (int i = 0; i < n; ++i) rows.push_back({fmt::format("r{}", i)});
    items.push_back(std::make_shared<Table>(std::move(rows)));
  }
  return items;
}

// "L" for a line, "T<height>" for a table (checking it holds that many of its first rows),
// the note's text for a note.
std::string Drawn(const std::vector<Widget>& ws) {
  std::vector<std::string> out;
  for (const auto& w : ws) {
    if (w.kind == Widget::Kind::Table) {
      for (size_t i = 0; i < w.Rows.size(); ++i) EXPECT_EQ(w.Rows[i][0], fmt::format("r{}", i));
      EXPECT_LE(w.Rows.size(), static_cast<size_t>(w.Height));
      out.push_back(fmt::format("T{}", w.Height));
    } else {
      EXPECT_EQ(w.Height, 1);
      out.push_back(w.Rows[0][0] == "line" ? "L" : w.Rows[0][0]);
    }
  }
  return fmt::format("{}", fmt::join(out, "|"));
}

TEST(Trimmer, FitsItemsIntoTheLines) {
  struct Case {
    std::vector<int> sizes;
    int lines;
    std::string want;
  };
  const Case cases[] = {
      {{0, 3, 0, 5}, 20, "L|T3|L|T5"},
      {{0, 5}, 6, "L|T5"},
      {{0, 5}, 5, "L|T3|2 more lines ..."},
      // The tallest loses lines first.
      {{4, 8}, 10, "T4|T5|3 more lines ..."},
      {{2, 9}, 6, "T2|T3|6 more lines ..."},
      // Equally tall tables share the cut.
      {{6, 6}, 8, "T3|3 more lines ...|T3|3 more lines ..."},
      // No table goes below its header, one row and the note; the rest runs past the end.
      {{0, 10}, 2, "L|T2|8 more lines ..."},
      {{0, 0, 0}, 2, "L|L|L"},
      {{}, 5, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} in {} lines", fmt::join(c.sizes, ","), c.lines));
    EXPECT_EQ(Drawn(Trimmer(c.lines).Do(Items(c.sizes))), c.want);
  }
}

class FakeScreen : public Screen {
 public:
  std::pair<int, int> Size() override { return {5, 30}; }
  void Draw(const std::vector<Widget>& ws, int l, int w) override {
    drawn = ws;
    left = l;
    width = w;
  }
  std::vector<Widget> drawn;
  int left = -1, width = -1;
};

TEST(Painter, RendersFromColumnOneAtTheWidthLessTwo) {
  Painter p = NewPainter();
  p.DrawLine("a");
  p.DrawInvertedLine("b");
  p.DrawTable({{"h"}, {"1"}, {"2"}, {"3"}});
  FakeScreen s;
  p.Render(s);
  EXPECT_EQ(s.left, 1);
  EXPECT_EQ(s.width, 28);
  EXPECT_EQ(ToString(s.drawn),
            "line: a\n"
            "inverted: b\n"
            "table(2):\n"
            "  | h |\n"
            "  | 1 |\n"
            "line: 2 more lines ...\n");
}

TEST(Top, LongHelpOpensWithItsOwnLine) {
  EXPECT_TRUE(LongHelp().starts_with(
      "Show dynamic real-time cluster statistics.\n\nNode marked with an asterisk"));
}

}  // namespace
}  // namespace korvel::top
