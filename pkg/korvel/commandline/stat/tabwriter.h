// The elastic tab stops of the text form: lines are split at tab characters into cells, and
// the cells of one column are padded with blanks to one width within each block of
// consecutive lines that have a cell in that column: the widest cell's width, in characters
// (UTF-8 code points; an invalid byte counts as one), plus one blank. The text after a line's
// last tab is no cell and is written as it is; empty cells are padded too, so lines may end in
// blanks. A line without a tab ends every block. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace korvel::stat {

// text: lines each ending with a line feed (a last line without one is taken as a line).
std::string AlignTabs(std::string_view text);

}  // namespace korvel::stat
