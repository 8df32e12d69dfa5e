/*
 * Checks AlignTabs on small texts, one rule of the alignment per case.
 */
#include "pkg/korvel/commandline/stat/tabwriter.h"

#include <gtest/gtest.h>

namespace korvel::stat {
namespace {

TEST(AlignTabs, Table) {
  struct Case {
    std::string name, in, want;
  };
  // In the case with empty cells the columns are 2 + 1 and 1 + 1 wide, which puts 5 blanks before
  // z. In the case with a short line the first column runs through all three lines, while the
  // second is split in two blocks, 5 wide for bbbb and 2 wide for b.
  const Case cases[] = {
      {"no tabs", "a\nbc\n", "a\nbc\n"},
      {"one column, widest plus one", "a\tx\nbbb\ty\n", "a   x\nbbb y\n"},
      {"text after the last tab is no cell", "a\tlong tail\nbb\tt\n", "a  long tail\nbb t\n"},
      {"empty cells are padded", "\t\tz\nab\tc\t\n", "     z\nab c \n"},
      {"a line without a tab ends the block", "aaaa\tx\n\nb\ty\n", "aaaa x\n\nb y\n"},
      {"a text line ends the block too", "aaaa\tx\nplain\nb\ty\n", "aaaa x\nplain\nb y\n"},
      {"a short line ends only the columns it lacks", "a\tbbbb\tx\na\ty\na\tb\tz\n",
       "a bbbb x\na y\na b z\n"},
      {"widths in characters, not bytes",
       "\xc3\xa9t\xc3\xa9\tx\nabcd\ty\n",  // été: 3 characters in 5 bytes
       "\xc3\xa9t\xc3\xa9  x\nabcd y\n"},
      {"an invalid byte counts as one", "\xff\tx\nab\ty\n", "\xff  x\nab y\n"},
      {"a last line without a line feed", "a\tb\nccc\td", "a   b\nccc d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AlignTabs(c.in), c.want);
  }
}

}  // namespace
}  // namespace korvel::stat
