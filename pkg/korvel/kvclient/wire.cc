#include "pkg/korvel/kvclient/wire.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "pkg/base/json_text.h"

namespace korvel::kvclient::wire {
namespace {

std::string FloatText(double d) {
  // Shortest round-trip digits, as peers write numbers: exponent form outside [1e-6, 1e21)
  // with a one-digit negative exponent written without its leading zero, else plain decimal
  // padded with zeros (never the exact binary value's extra digits).
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  double a = std::fabs(d);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    size_t n = sci.size();
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') sci.erase(n - 2, 1);
    return sci;
  }
  std::string out;
  size_t i = 0;
  if (sci[0] == '-') {
    out += '-';
    i = 1;
  }
  size_t e = sci.find('e');
  std::string digits;
  for (size_t k = i; k < e; ++k) {
    if (sci[k] != '.') digits += sci[k];
  }
  int point = std::stoi(sci.substr(e + 1)) + 1;  // digits before the decimal point
  int n = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0." + std::string(-point, '0') + digits;
  } else if (point >= n) {
    out += digits + std::string(point - n, '0');
  } else {
    out += digits.substr(0, point) + "." + digits.substr(point);
  }
  return out;
}

// A number as nlohmann's lexer reads it: an integer without a sign as unsigned, with one as
// signed, and fractions, exponent forms and integers beyond 64 bits as floating point.
struct Number {
  enum { kUnsigned, kSigned, kFloat } kind = kUnsigned;
  uint64_t u = 0;
  int64_t i = 0;
  double d = 0;
};

// tok is a number token of valid syntax. False when it overflows a double.
bool ParseNumber(std::string_view tok, Number& n) {
  const char* b = tok.data();
  const char* e = b + tok.size();
  if (tok.find_first_of(".eE") == std::string_view::npos) {
    if (tok[0] == '-') {
      if (std::from_chars(b, e, n.i).ec == std::errc()) {
        n.kind = Number::kSigned;
        return true;
      }
    } else if (std::from_chars(b, e, n.u).ec == std::errc()) {
      n.kind = Number::kUnsigned;
      return true;
    }
  }
  n.kind = Number::kFloat;
  auto r = std::from_chars(b, e, n.d);
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow reads as the nearest value as strtod gives it; overflow is refused.
    n.d = std::strtod(std::string(tok).c_str(), nullptr);
  }
  return std::isfinite(n.d);
}

std::string NumberText(const Number& n) {
  switch (n.kind) {
    case Number::kUnsigned:
      return std::to_string(n.u);
    case Number::kSigned:
      return std::to_string(n.i);
    default:
      return "floating-point number " + FloatText(n.d);
  }
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The free-form value under construction from nlohmann's parser events. Containers nested
// deeper than the cap stop the parse: such values are copied, compared and written by
// recursion, one frame per level, on threads whose stacks are sized for the daemon.
constexpr int kMaxAnyDepth = 1000;

class AnyBuilder {
 public:
  explicit AnyBuilder(nlohmann::json& out) : dom_(out, /*allow_exceptions=*/false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(nlohmann::json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(nlohmann::json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(nlohmann::json::number_float_t v, const std::string& s) {
    return dom_.number_float(v, s);
  }
  bool string(std::string& v) { return dom_.string(v); }
  bool binary(nlohmann::json::binary_t&) { return false; }
  bool start_object(std::size_t n) { return Open() && dom_.start_object(n); }
  bool start_array(std::size_t n) { return Open() && dom_.start_array(n); }
  bool key(std::string& k) { return dom_.key(k); }
  // A later duplicate member replaces an earlier one.
  bool end_object() { return --depth_, dom_.end_object(); }
  bool end_array() { return --depth_, dom_.end_array(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (error_.empty()) error_ = std::string("invalid JSON: ") + ex.what();
    return false;
  }

  bool too_deep() const { return too_deep_; }
  const std::string& error() const { return error_; }

 private:
  bool Open() {
    if (++depth_ > kMaxAnyDepth) {
      too_deep_ = true;
      return false;
    }
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<nlohmann::json> dom_;
  int depth_ = 0;
  bool too_deep_ = false;
  std::string error_;
};

// The document each thread is reading, for the free-form values that are parsed apart.
thread_local const char* t_document_end = nullptr;

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int B64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

}  // namespace

void WriteString(Writer& w, std::string_view s) { base::AppendJSONString(w.out, s); }

void WriteKey(Writer& w, std::string_view table_key) {
  // Table keys are plain ASCII names that need no escaping.
  w.out += '"';
  w.out += table_key;
  w.out += "\":";
}

void WriteBool(Writer& w, bool v) { w.out += v ? "true" : "false"; }

void WriteUint(Writer& w, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  w.out.append(buf, r.ptr);
}

void WriteInt(Writer& w, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  w.out.append(buf, r.ptr);
}

void WriteTime(Writer& w, const base::Time& t) {
  int64_t year = t.ToCivil().year;
  if (year < 0 || year > 9999) {
    // Peers cannot read such a year back; refuse rather than store it.
    w.Fail(fmt::format("time year {} outside of range [0,9999]", year));
    w.out += "null";
    return;
  }
  w.out += '"';
  w.out += t.RFC3339Nano();
  w.out += '"';
}

void WriteBytes(Writer& w, const std::vector<uint8_t>& b) {
  w.out += '"';
  w.out += Base64Encode(b);
  w.out += '"';
}

namespace {

// Scalars apart from the recursion over containers, so that each level of a deep value
// takes a small frame.
[[gnu::noinline]] void WriteScalar(Writer& w, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      w.out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      WriteBool(w, v.get<bool>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      WriteUint(w, v.get<uint64_t>());
      return;
    case nlohmann::json::value_t::number_integer:
      WriteInt(w, v.get<int64_t>());
      return;
    case nlohmann::json::value_t::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d)) {
        w.Fail(fmt::format("unsupported value: {}", d));
        w.out += "null";
        return;
      }
      w.out += FloatText(d);
      return;
    }
    case nlohmann::json::value_t::string:
      WriteString(w, v.get_ref<const std::string&>());
      return;
    default:
      w.Fail(fmt::format("unsupported JSON value of type {}", v.type_name()));
      w.out += "null";
  }
}

}  // namespace

void WriteAny(Writer& w, const nlohmann::json& v) {
  if (const auto* a = v.get_ptr<const nlohmann::json::array_t*>()) {
    w.out += '[';
    for (size_t i = 0; i < a->size(); ++i) {
      if (i > 0) w.out += ',';
      WriteAny(w, (*a)[i]);
    }
    w.out += ']';
  } else if (const auto* o = v.get_ptr<const nlohmann::json::object_t*>()) {
    // nlohmann::json keeps members in a std::map: ascending byte order already.
    w.out += '{';
    for (auto it = o->begin(); it != o->end(); ++it) {
      if (it != o->begin()) w.out += ',';
      WriteString(w, it->first);
      w.out += ':';
      WriteAny(w, it->second);
    }
    w.out += '}';
  } else {
    WriteScalar(w, v);
  }
}

std::string Fault::Text() const {
  std::string p;
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    if (!p.empty() && !it->starts_with('[')) p += '.';
    p += *it;
  }
  return p.empty() ? what : p + ": " + what;
}

Status SyntaxFault(simdjson::error_code e) {
  return Fault{{}, std::string("invalid JSON: ") + simdjson::error_message(e), true};
}

namespace {

Kind KindFrom(simdjson::ondemand::json_type t) {
  switch (t) {
    case simdjson::ondemand::json_type::array:
      return Kind::kArray;
    case simdjson::ondemand::json_type::object:
      return Kind::kObject;
    case simdjson::ondemand::json_type::number:
      return Kind::kNumber;
    case simdjson::ondemand::json_type::string:
      return Kind::kString;
    case simdjson::ondemand::json_type::boolean:
      return Kind::kBoolean;
    default:
      return Kind::kNull;
  }
}

}  // namespace

Status KindOf(Value& j, Kind& out) {
  simdjson::ondemand::json_type t;
  if (auto e = j.type().get(t)) return SyntaxFault(e);
  out = KindFrom(t);
  return std::nullopt;
}

Status TypeFault(std::string_view want, Kind got) {
  static constexpr std::string_view kNames[] = {"null",   "boolean", "number",
                                                "string", "array",   "object"};
  return Fault{{}, fmt::format("want {}, got {}", want, kNames[static_cast<int>(got)])};
}

bool PlainKey(simdjson::ondemand::raw_json_string raw, std::string_view& out) {
  // The scan has checked the document: the name ends at the first quote unless it has a
  // backslash before it.
  const char* b = raw.raw();
  const void* q = std::memchr(b, '"', static_cast<size_t>(t_document_end - b));
  if (q == nullptr) return false;
  std::string_view k(b, static_cast<size_t>(static_cast<const char*>(q) - b));
  if (k.find('\\') != std::string_view::npos) return false;
  out = k;
  return true;
}

Status Expect(Value& j, Kind want, std::string_view what, bool& present) {
  Kind k;
  present = false;
  if (Status s = KindOf(j, k)) return s;
  if (k == Kind::kNull) return std::nullopt;
  if (k != want) return TypeFault(what, k);
  present = true;
  return std::nullopt;
}

namespace {

// The string value of j (a string), unescaped. Most strings hold no escapes: their content
// is then their raw text (the scan has checked it), which needs neither a copy nor the
// on-demand reader's unescaping.
Status StringOf(Value& j, std::string_view& out) {
  std::string_view tok = TrimRight(j.raw_json_token());
  if (tok.size() >= 2 && tok.front() == '"' && tok.back() == '"') {
    std::string_view body = tok.substr(1, tok.size() - 2);
    if (body.find('\\') == std::string_view::npos) {
      out = body;
      return std::nullopt;
    }
  }
  if (auto e = j.get_string().get(out)) return SyntaxFault(e);
  return std::nullopt;
}

// True when j is a string, judged by its first byte as the on-demand reader judges it.
bool IsString(Value& j) {
  std::string_view tok = j.raw_json_token();
  return !tok.empty() && tok.front() == '"';
}

Status NumberOf(Value& j, Number& n) {
  if (!ParseNumber(TrimRight(j.raw_json_token()), n)) {
    return SyntaxFault(simdjson::NUMBER_ERROR);  // the scan refuses these first
  }
  return std::nullopt;
}

}  // namespace

Status ReadString(Value& j, std::string& out) {
  bool present = IsString(j);
  if (!present) {
    if (Status s = Expect(j, Kind::kString, "a string", present); s || !present) return s;
  }
  std::string_view v;
  if (Status s = StringOf(j, v)) return s;
  out.assign(v);
  return std::nullopt;
}

Status ReadBool(Value& j, bool& out) {
  bool present;
  if (Status s = Expect(j, Kind::kBoolean, "a boolean", present); s || !present) return s;
  if (auto e = j.get_bool().get(out)) return SyntaxFault(e);
  return std::nullopt;
}

Status ReadUint(Value& j, uint64_t& out) {
  bool present;
  if (Status s = Expect(j, Kind::kNumber, "an unsigned 64-bit integer", present); s || !present) return s;
  Number n;
  if (Status s = NumberOf(j, n)) return s;
  if (n.kind != Number::kUnsigned) {
    // Negative, fractional, exponent form or beyond 64 bits.
    return Fault{{}, fmt::format("want an unsigned 64-bit integer, got {}", NumberText(n))};
  }
  out = n.u;
  return std::nullopt;
}

Status ReadInt(Value& j, int64_t& out) {
  bool present;
  if (Status s = Expect(j, Kind::kNumber, "a 64-bit integer", present); s || !present) return s;
  Number n;
  if (Status s = NumberOf(j, n)) return s;
  bool ok = n.kind == Number::kUnsigned
                ? n.u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                : n.kind == Number::kSigned;
  if (!ok) return Fault{{}, fmt::format("want a 64-bit integer, got {}", NumberText(n))};
  out = n.kind == Number::kUnsigned ? static_cast<int64_t>(n.u) : n.i;
  return std::nullopt;
}

Status ReadTime(Value& j, base::Time& out) {
  bool present;
  if (Status s = Expect(j, Kind::kString, "an RFC 3339 time string", present); s || !present) return s;
  std::string_view v;
  if (Status s = StringOf(j, v)) return s;
  auto t = base::Time::ParseRFC3339(v);
  if (!t) return Fault{{}, t.error().Text()};
  out = *t;
  return std::nullopt;
}

Status ReadBytes(Value& j, std::vector<uint8_t>& out) {
  bool present;
  if (Status s = Expect(j, Kind::kString, "a base64 string", present); s || !present) {
    if (!present) out.clear();
    return s;
  }
  std::string_view v;
  if (Status s = StringOf(j, v)) return s;
  auto b = Base64Decode(v);
  if (!b) return Fault{{}, "illegal base64 data"};
  out = std::move(*b);
  return std::nullopt;
}

Status ReadAny(Value& j, nlohmann::json& out) {
  // The value was checked whole by the scan; nlohmann's parser builds it from its first byte
  // and stops at its end, and the on-demand reader then skips it.
  const char* begin = j.raw_json_token().data();
  out = nullptr;
  AnyBuilder b(out);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(begin, t_document_end, &b,
                                   nlohmann::detail::input_format_t::json, /*strict=*/false);
  } catch (const nlohmann::json::exception& e) {
    out = nullptr;
    return Fault{{}, std::string("invalid JSON: ") + e.what(), true};
  }
  if (ok) return std::nullopt;
  out = nullptr;
  if (b.too_deep()) {
    return Fault{{}, fmt::format("value nested deeper than {} levels", kMaxAnyDepth)};
  }
  return Fault{{}, b.error().empty() ? "invalid JSON" : b.error(), true};
}

bool KeyEqualFoldSlow(std::string_view table_key, std::string_view input_key) {
  size_t i = 0, j = 0;
  while (i < table_key.size() && j < input_key.size()) {
    char t = LowerAscii(table_key[i]);
    unsigned char c = static_cast<unsigned char>(input_key[j]);
    if (c < 0x80) {
      if (t != LowerAscii(static_cast<char>(c))) return false;
      ++i, ++j;
      continue;
    }
    // The two non-ASCII letters whose case folds onto ASCII: KELVIN SIGN and LONG S.
    if (t == 'k' && input_key.substr(j, 3) == "\xE2\x84\xAA") {
      ++i, j += 3;
    } else if (t == 's' && input_key.substr(j, 2) == "\xC5\xBF") {
      ++i, j += 2;
    } else {
      return false;
    }
  }
  return i == table_key.size() && j == input_key.size();
}

namespace {

// The bytes that end a run of plain string content: controls, the quote and the backslash.
constexpr auto kStringStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = t['\\'] = true;
  return t;
}();

// Checks the JSON value at p as nlohmann's parser does (simdjson's pass checks UTF-8 and
// raw control characters), iteratively: nesting is bounded by kMaxDepth, not by the stack.
class Scanner {
 public:
  Scanner(const char* begin, const char* end) : begin_(begin), p_(begin), end_(end) {}

  // The error text, empty when a whole value was read; Pos() is then just past it.
  std::string Value() {
    std::string open;  // the open containers, innermost last: '{' or '['
  value:
    SkipSpace();
    if (p_ == end_) return Fail("unexpected end of input");
    switch (*p_) {
      case '{':
      case '[': {
        if (open.size() >= kMaxDepth) return "exceeded max depth";
        const char close = *p_ == '{' ? '}' : ']';
        open += *p_++;
        SkipSpace();
        if (p_ < end_ && *p_ == close) {
          ++p_;
          open.pop_back();
          goto after;
        }
        if (close == '}') goto key;
        goto value;
      }
      case '"':
        if (!String()) return err_;
        goto after;
      case 't':
        if (!Literal("true")) return err_;
        goto after;
      case 'f':
        if (!Literal("false")) return err_;
        goto after;
      case 'n':
        if (!Literal("null")) return err_;
        goto after;
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) {
          if (!NumberToken()) return err_;
          goto after;
        }
        return Fail("unexpected character");
    }
  key:
    SkipSpace();
    if (p_ == end_ || *p_ != '"') return Fail("expected a member name");
    if (!String()) return err_;
    SkipSpace();
    if (p_ == end_ || *p_ != ':') return Fail("expected ':'");
    ++p_;
    goto value;
  after:
    if (open.empty()) return "";
    SkipSpace();
    if (p_ == end_) return Fail("unexpected end of input");
    if (*p_ == ',') {
      ++p_;
      if (open.back() == '{') goto key;
      goto value;
    }
    if (*p_ == (open.back() == '{' ? '}' : ']')) {
      ++p_;
      open.pop_back();
      goto after;
    }
    return Fail(open.back() == '{' ? "expected ',' or '}'" : "expected ',' or ']'");
  }

  size_t Pos() const { return static_cast<size_t>(p_ - begin_); }

 private:
  std::string Fail(std::string_view what) {
    err_ = fmt::format("syntax error at byte {}: {}", Pos(), what);
    return err_;
  }
  bool Failed(std::string_view what) {
    Fail(what);
    return false;
  }

  void SkipSpace() {
    while (p_ < end_ && IsSpace(*p_)) ++p_;
  }

  bool Literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
      return Failed("invalid literal");
    }
    p_ += word.size();
    return true;
  }

  bool Hex4(unsigned& cp) {
    if (end_ - p_ < 4) return Failed("incomplete \\u escape");
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      int d = HexValue(p_[k]);
      if (d < 0) return Failed("invalid \\u escape");
      cp = cp << 4 | static_cast<unsigned>(d);
    }
    p_ += 4;
    return true;
  }

  // Moves p_ to the next byte that ends plain string content, or to the end. Most of a
  // record's bytes are string content: sixteen at a time where the processor allows.
  void SkipPlain() {
#ifdef __SSE2__
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control = _mm_set1_epi8(0x1F);
    while (end_ - p_ >= 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      __m128i stop = _mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
          _mm_cmpeq_epi8(_mm_max_epu8(v, control), control));  // bytes up to 0x1F
      int mask = _mm_movemask_epi8(stop);
      if (mask != 0) {
        p_ += __builtin_ctz(static_cast<unsigned>(mask));
        return;
      }
      p_ += 16;
    }
#endif
    while (p_ < end_ && !kStringStop[static_cast<unsigned char>(*p_)]) ++p_;
  }

  bool String() {
    ++p_;  // the opening quote
    for (;;) {
      SkipPlain();
      if (p_ == end_) return Failed("unterminated string");
      char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c != '\\') return Failed("control character in a string");
      if (++p_ == end_) return Failed("unterminated string");
      c = *p_++;
      if (c == 'u') {
        unsigned cp;
        if (!Hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return Failed("lone low surrogate");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return Failed("lone high surrogate");
          p_ += 2;
          if (!Hex4(cp)) return false;
          if (cp < 0xDC00 || cp > 0xDFFF) return Failed("lone high surrogate");
        }
      } else if (std::string_view("\"\\/bfnrt").find(c) == std::string_view::npos) {
        return Failed("invalid escape");
      }
    }
  }

  bool Digits() {
    const char* s = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ > s;
  }

  bool NumberToken() {
    const char* s = p_;
    if (*p_ == '-') ++p_;
    if (p_ < end_ && *p_ == '0') {
      ++p_;
    } else if (!Digits()) {
      return Failed("invalid number");
    }
    bool integer = true;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      integer = false;
      if (!Digits()) return Failed("invalid number");
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      integer = false;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!Digits()) return Failed("invalid number");
    }
    // Up to 18 digits always fit; anything else may overflow to infinity, which peers refuse.
    Number n;
    if ((!integer || p_ - s > 18) && !ParseNumber(std::string_view(s, p_ - s), n)) {
      p_ = s;
      return Failed("number overflow");
    }
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  std::string err_;
};

}  // namespace

std::string ScanFirstValue(std::string_view text, size_t& begin, size_t& end) {
  begin = 0;
  if (!text.empty() && text[0] == '\xEF') {
    if (!text.starts_with("\xEF\xBB\xBF")) return "invalid JSON: invalid byte-order mark";
    begin = 3;
  }
  Scanner sc(text.data() + begin, text.data() + text.size());
  std::string err = sc.Value();
  if (!err.empty()) return "invalid JSON: " + err;
  end = begin + sc.Pos();
  return "";
}

std::string Document::Open(std::string_view text, size_t capacity) {
  size_t begin = 0, end = 0;
  std::string err = ScanFirstValue(text, begin, end);
  if (!err.empty()) return err;
  const char* p = text.data() + begin;
  size_t len = end - begin;
  size_t room = capacity - begin;
  if (capacity < end + simdjson::SIMDJSON_PADDING) {
    copy_.reserve(len + simdjson::SIMDJSON_PADDING);
    copy_.assign(p, len);
    p = copy_.data();
    room = copy_.capacity();
  }
  if (auto e = parser_.iterate(p, len, room).get(doc_)) {
    return std::string("invalid JSON: ") + simdjson::error_message(e);
  }
  end_ = p + len;
  outer_end_ = t_document_end;
  t_document_end = end_;
  opened_ = true;
  return "";
}

Document::~Document() {
  if (opened_) t_document_end = outer_end_;
}

Status Document::TopKind(Kind& out) {
  simdjson::ondemand::json_type t;
  if (auto e = doc_.type().get(t)) return SyntaxFault(e);
  out = KindFrom(t);
  return std::nullopt;
}

Status Document::TopObject(Object& out) {
  if (auto e = doc_.get_object().get(out)) return SyntaxFault(e);
  return std::nullopt;
}

std::string Base64Encode(const std::vector<uint8_t>& b) {
  std::string out;
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    uint32_t v = (uint32_t{b[i]} << 16) | (uint32_t{b[i + 1]} << 8) | b[i + 2];
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  size_t rest = b.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t{b[i]} << 16;
    if (rest == 2) v |= uint32_t{b[i + 1]} << 8;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += rest == 2 ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::vector<uint8_t>> Base64Decode(std::string_view s) {
  // Standard alphabet with padding; line breaks are skipped as peers' readers skip them.
  std::string clean;
  clean.reserve(s.size());
  for (char c : s) {
    if (c != '\r' && c != '\n') clean += c;
  }
  if (clean.size() % 4 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    bool last = i + 4 == clean.size();
    int pad = 0;
    if (last && clean[i + 3] == '=') pad = clean[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      int d = k >= 4 - pad ? 0 : B64Value(clean[i + k]);
      if (d < 0) return std::nullopt;
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    out.push_back(static_cast<uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

}  // namespace korvel::kvclient::wire
