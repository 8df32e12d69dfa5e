#include "pkg/korvel/commandline/logtool/json_object.h"

#include <nlohmann/json.hpp>

#include "pkg/base/text.h"

namespace korvel::logtool {
namespace {

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  base::Result<std::vector<Member>> Object() {
    std::vector<Member> members;
    SkipSpace();
    if (!Expect('{')) return Fail();
    SkipSpace();
    if (Peek() == '}') {
      ++i_;
    } else {
      for (;;) {
        SkipSpace();
        size_t name_start = i_;
        if (!String()) return Fail();
        auto name = DecodeString(s_.substr(name_start, i_ - name_start));
        SkipSpace();
        if (!Expect(':')) return Fail();
        SkipSpace();
        size_t value_start = i_;
        if (!Value()) return Fail();
        members.push_back({name.value_or(""), s_.substr(value_start, i_ - value_start)});
        SkipSpace();
        if (Peek() == ',') {
          ++i_;
          continue;
        }
        if (!Expect('}')) return Fail();
        break;
      }
    }
    SkipSpace();
    if (i_ != s_.size()) return Fail();
    return members;
  }

 private:
  int Peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
  bool Expect(char c) {
    if (Peek() != static_cast<unsigned char>(c)) return false;
    ++i_;
    return true;
  }
  void SkipSpace() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }
  std::unexpected<base::Error> Fail() const {
    if (i_ >= s_.size()) return base::Unexpected(base::New("unexpected end of JSON input"));
    return base::Unexpected(
        base::Errorf("invalid character {} at offset {}", base::Quote(s_.substr(i_, 1)), i_));
  }

  static bool IsDigit(int c) { return c >= '0' && c <= '9'; }
  static bool IsHex(int c) {
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  // Each scanner below starts at the first character of its item and, on success, leaves
  // i_ just past it; on failure i_ is at the offending character.
  bool String() {
    if (!Expect('"')) return false;
    for (;;) {
      int c = Peek();
      if (c < 0x20) return false;  // the end of input included
      ++i_;
      if (c == '"') return true;
      if (c != '\\') continue;
      c = Peek();
      if (c == 'u') {
        ++i_;
        for (int k = 0; k < 4; ++k, ++i_) {
          if (!IsHex(Peek())) return false;
        }
      } else if (c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' ||
                 c == 'r' || c == 't') {
        ++i_;
      } else {
        return false;
      }
    }
  }

  bool Digits() {
    if (!IsDigit(Peek())) return false;
    while (IsDigit(Peek())) ++i_;
    return true;
  }

  bool Number() {
    Expect('-');
    if (Peek() == '0') {
      ++i_;
    } else if (!Digits()) {
      return false;
    }
    if (Expect('.') && !Digits()) return false;
    if (Peek() == 'e' || Peek() == 'E') {
      ++i_;
      if (Peek() == '+' || Peek() == '-') ++i_;
      if (!Digits()) return false;
    }
    return true;
  }

  bool Literal(std::string_view word) {
    for (char c : word) {
      if (!Expect(c)) return false;
    }
    return true;
  }

  bool Scalar() {
    switch (Peek()) {
      case '"':
        return String();
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        return Number();
    }
  }

  // One value of any depth; open containers live on a heap stack, not the call stack.
  bool Value() {
    std::vector<char> open;
    for (;;) {
      // Here a value is expected.
      SkipSpace();
      int c = Peek();
      if (c == '{' || c == '[') {
        ++i_;
        SkipSpace();
        if (Peek() == (c == '{' ? '}' : ']')) {
          ++i_;
        } else {
          open.push_back(static_cast<char>(c));
          if (c == '{' && !MemberName()) return false;
          continue;
        }
      } else if (!Scalar()) {
        return false;
      }
      // A value ended: close what it completes, or go on to the next element.
      for (;;) {
        if (open.empty()) return true;
        SkipSpace();
        char close = open.back() == '{' ? '}' : ']';
        if (Expect(close)) {
          open.pop_back();
          continue;
        }
        if (!Expect(',')) return false;
        if (open.back() == '{') {
          SkipSpace();
          if (!MemberName()) return false;
        }
        break;
      }
    }
  }

  // A member's name and its colon, leaving i_ before the value.
  bool MemberName() {
    if (!String()) return false;
    SkipSpace();
    return Expect(':');
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

base::Result<std::vector<Member>> ScanObject(std::string_view text) {
  return Scanner(text).Object();
}

base::Result<std::string> DecodeString(std::string_view raw) {
  // The parser refuses invalid UTF-8; replacing it keeps the text a valid string.
  auto v = nlohmann::json::parse(base::ToValidUTF8(raw), nullptr, /*allow_exceptions=*/false);
  if (!v.is_string()) return base::Unexpected(base::New("not a JSON string"));
  return v.get<std::string>();
}

}  // namespace korvel::logtool
