/*
 * Aligns the text in three passes: it cuts lines into cells, works out the widths column by
 * column, and writes the padded result. The cells are views into the caller's text, so nothing is
 * copied before the last pass.
 */
#include "pkg/korvel/commandline/stat/tabwriter.h"

#include <algorithm>
#include <vector>

#include "pkg/base/text.h"

namespace korvel::stat {
namespace {

size_t width(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    char32_t r;
    size_t len = base::DecodeRune(s, i, r);
    // An invalid byte decodes with length 0; stepping by 1 keeps the loop moving.
    i += len == 0 ? 1 : len;
  }
  return n;
}

struct Line {
  std::vector<std::string_view> cells;  // each cell was followed by a tab
  std::string_view rest;                // after the last tab
  bool newline = true;
};

}  // namespace

std::string AlignTabs(std::string_view text) {
  std::vector<Line> lines;
  while (!text.empty()) {
    Line l;
    size_t end = text.find('\n');
    std::string_view s = text.substr(0, end);
    l.newline = end != std::string_view::npos;
    text.remove_prefix(l.newline ? end + 1 : text.size());
    for (size_t tab; (tab = s.find('\t')) != std::string_view::npos; s.remove_prefix(tab + 1)) {
      l.cells.push_back(s.substr(0, tab));
    }
    l.rest = s;
    lines.push_back(std::move(l));
  }

  // widths[i][c]: the padded width of cell c of line i.
  std::vector<std::vector<size_t>> widths(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) widths[i].resize(lines[i].cells.size());
  size_t columns = 0;
  for (const auto& l : lines) columns = std::max(columns, l.cells.size());
  for (size_t c = 0; c < columns; ++c) {
    for (size_t i = 0; i < lines.size();) {
      if (lines[i].cells.size() <= c) {
        ++i;
        continue;
      }
      // Lines i to j - 1 form one block for column c. For cells a and bbb, w ends as 3 and both
      // get width 4.
      size_t j = i, w = 0;
      for (; j < lines.size() && lines[j].cells.size() > c; ++j) {
        w = std::max(w, width(lines[j].cells[c]));
      }
      for (; i < j; ++i) widths[i][c] = w + 1;
    }
  }

  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    const Line& l = lines[i];
    for (size_t c = 0; c < l.cells.size(); ++c) {
      out += l.cells[c];
      // The difference is at least 1, since w was the maximum over a block that includes this
      // cell, so the unsigned subtraction cannot wrap.
      out.append(widths[i][c] - width(l.cells[c]), ' ');
    }
    out += l.rest;
    if (l.newline) out += '\n';
  }
  return out;
}

}  // namespace korvel::stat
