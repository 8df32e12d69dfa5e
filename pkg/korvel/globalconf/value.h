// Value: the value of one cluster-wide parameter: an unsigned number (parameters 0 to 3
// and 6 to 8), a text (4) or a boolean (5); a default-made Value is empty (the answer for
// a parameter number outside 0 to 8). Asking for the wrong kind, or anything of an empty
// Value, is a programming error and aborts. Plain value; thread-compatible.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <variant>

#include "pkg/base/time.h"

namespace korvel::globalconf {

class Value {
 public:
  Value() = default;
  static Value OfUint(uint64_t v) { return Value(Kind(v)); }
  static Value OfText(std::string v) { return Value(Kind(std::move(v))); }
  static Value OfBool(bool v) { return Value(Kind(v)); }

  bool IsEmpty() const { return std::holds_alternative<std::monostate>(v_); }
  uint64_t Uint() const;
  // The number as that many seconds.
  base::Duration Seconds() const;
  const std::string& ToString() const;
  bool Bool() const;

  // The default text of the value inside curly braces, as change logs show it: {20},
  // {https://...}, {true}; {<nil>} for an empty value.
  std::string Text() const;

  friend bool operator==(const Value&, const Value&) = default;
  friend void PrintTo(const Value& v, std::ostream* os) { *os << v.Text(); }

 private:
  using Kind = std::variant<std::monostate, uint64_t, std::string, bool>;
  explicit Value(Kind v) : v_(std::move(v)) {}
  Kind v_;
};

}  // namespace korvel::globalconf
