// The drawable items of one screen: a Trimmable gives the height it would like (Want), the
// least height it accepts (Min) and its widget for a given height (Draw). Line and
// InvertedLine are one line each; a Table wants one line per row (the first row is its
// header) and accepts no fewer than three. Immutable values; thread-compatible.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/korvel/commandline/top/widget.h"

namespace korvel::top {

class Trimmable {
 public:
  virtual ~Trimmable() = default;
  virtual Widget Draw(int height) const = 0;
  virtual int Min() const = 0;
  virtual int Want() const = 0;
};

// An item of one line showing a title.
class titledLine : public Trimmable {
 public:
  Widget Draw(int height) const override { return Widget{kind_, height, {{title_}}}; }
  int Min() const override { return 1; }
  int Want() const override { return 1; }

 protected:
  titledLine(Widget::Kind kind, std::string title) : kind_(kind), title_(std::move(title)) {}

 private:
  const Widget::Kind kind_;
  const std::string title_;
};

// The title as a paragraph; an empty title is a blank line.
class Line : public titledLine {
 public:
  explicit Line(std::string title) : titledLine(Widget::Kind::Paragraph, std::move(title)) {}
};

// The title in black over a white bar across the width.
class InvertedLine : public titledLine {
 public:
  explicit InvertedLine(std::string title) : titledLine(Widget::Kind::Inverted, std::move(title)) {}
};

class Table : public Trimmable {
 public:
  explicit Table(std::vector<std::vector<std::string>> rows) : rows_(std::move(rows)) {}
  // The first `height` rows (all when fewer).
  Widget Draw(int height) const override;
  int Min() const override { return 3; }
  int Want() const override { return static_cast<int>(rows_.size()); }

 private:
  const std::vector<std::vector<std::string>> rows_;
};

}  // namespace korvel::top
