// The screen's building blocks as the terminal backend draws them, and the Screen it draws
// them on. A Widget is a plain value made by the drawable items (items.h) for a given
// height; a Screen stacks widgets from its first line down, each taking its height in lines.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace korvel::top {

struct Widget {
  enum class Kind {
    Paragraph,  // Rows holds one row with the text; an empty text is a blank line
    Inverted,   // one line in inverted colours over the full width, the text at its left
    Table,      // rows of cells, each column as wide as its widest cell plus one blank
  };
  Kind kind = Kind::Paragraph;
  int Height = 1;
  std::vector<std::vector<std::string>> Rows;

  bool operator==(const Widget&) const = default;
};

// One line per widget row, for tests and logs: "line: text", "inverted: text", "table(h):"
// followed by one "  | cell | cell |" line per row.
std::string ToString(const std::vector<Widget>& ws);

// Where widgets are drawn. The backend owns the terminal; the screen content is built on the
// same thread that draws it.
class Screen {
 public:
  virtual ~Screen() = default;
  // Lines and columns of the terminal as last read.
  virtual std::pair<int, int> Size() = 0;
  // Clears the screen and draws the widgets one below the other from the first line, each in
  // the columns [left, left + width); nothing is drawn past the last line or that width.
  virtual void Draw(const std::vector<Widget>& ws, int left, int width) = 0;
};

}  // namespace korvel::top
