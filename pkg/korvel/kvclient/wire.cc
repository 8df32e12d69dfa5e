#include "pkg/korvel/kvclient/wire.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "pkg/base/json_text.h"

namespace korvel::kvclient::wire {
namespace {

// Peers refuse documents nested deeper than this; so do we, which also bounds every
// recursion over a parsed value.
constexpr size_t kMaxDepth = 10000;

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

std::string NumberText(const Dom& j) {
  if (j.is_number_unsigned()) return std::to_string(j.get<uint64_t>());
  if (j.is_number_integer()) return std::to_string(j.get<int64_t>());
  // Fractions, exponent forms and integers beyond 64 bits all arrive as floating point.
  return "floating-point number " + FloatText(j.get<double>());
}

// Builds a Dom from parser events without merging duplicate members. Members of an open
// object collect in a plain vector and move into the object when it closes: growing the
// object's own member list in place would copy whole subtrees on every reallocation.
class DomBuilder {
 public:
  explicit DomBuilder(Dom& root) : root_(root) {}

  bool null() { return Put(nullptr); }
  bool boolean(bool v) { return Put(v); }
  bool number_integer(Dom::number_integer_t v) { return Put(v); }
  bool number_unsigned(Dom::number_unsigned_t v) { return Put(v); }
  bool number_float(Dom::number_float_t v, const Dom::string_t&) { return Put(v); }
  bool string(Dom::string_t& v) { return Put(std::move(v)); }
  bool binary(Dom::binary_t&) { return false; }  // JSON text has no binary values
  bool start_object(std::size_t) { return Open(true); }
  bool start_array(std::size_t) { return Open(false); }
  bool key(Dom::string_t& k) {
    frames_.back().members.emplace_back(std::move(k), Dom());
    return true;
  }
  bool end_object() {
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    Dom obj = Dom::object();
    auto& members = static_cast<Dom::object_t::Container&>(*obj.get_ptr<Dom::object_t*>());
    members.reserve(f.members.size());
    for (auto& [k, v] : f.members) members.emplace_back(std::move(k), std::move(v));
    return Put(std::move(obj));
  }
  bool end_array() {
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    return Put(Dom(std::move(f.elements)));
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (error_.empty()) error_ = ex.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  struct Frame {
    bool object;
    std::vector<std::pair<std::string, Dom>> members;  // object: the last one is being read
    Dom::array_t elements;                             // array
  };

  bool Put(Dom v) {
    if (frames_.empty()) {
      root_ = std::move(v);
    } else if (frames_.back().object) {
      frames_.back().members.back().second = std::move(v);
    } else {
      frames_.back().elements.push_back(std::move(v));
    }
    return true;
  }
  bool Open(bool object) {
    if (frames_.size() >= kMaxDepth) {
      error_ = "exceeded max depth";
      return false;
    }
    frames_.push_back(Frame{object, {}, {}});
    return true;
  }

  Dom& root_;
  std::vector<Frame> frames_;  // the open containers, innermost last
  std::string error_;
};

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

void WriteAny(Writer& w, const nlohmann::json& v) {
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
    case nlohmann::json::value_t::array: {
      w.out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) w.out += ',';
        first = false;
        WriteAny(w, e);
      }
      w.out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      // nlohmann::json keeps members in a std::map: ascending byte order already.
      w.out += '{';
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) w.out += ',';
        first = false;
        WriteString(w, k);
        w.out += ':';
        WriteAny(w, e);
      }
      w.out += '}';
      return;
    }
    default:
      w.Fail(fmt::format("unsupported JSON value of type {}", v.type_name()));
      w.out += "null";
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

Status TypeFault(std::string_view want, const Dom& got) {
  return Fault{{}, fmt::format("want {}, got {}", want, got.type_name())};
}

Status ReadString(const Dom& j, std::string& out) {
  if (j.is_null()) return std::nullopt;
  if (!j.is_string()) return TypeFault("a string", j);
  out = j.get_ref<const std::string&>();
  return std::nullopt;
}

Status ReadBool(const Dom& j, bool& out) {
  if (j.is_null()) return std::nullopt;
  if (!j.is_boolean()) return TypeFault("a boolean", j);
  out = j.get<bool>();
  return std::nullopt;
}

Status ReadUint(const Dom& j, uint64_t& out) {
  if (j.is_null()) return std::nullopt;
  if (!j.is_number()) return TypeFault("an unsigned 64-bit integer", j);
  if (!j.is_number_unsigned()) {
    // Negative, fractional, exponent form or beyond 64 bits.
    return Fault{{}, fmt::format("want an unsigned 64-bit integer, got {}", NumberText(j))};
  }
  out = j.get<uint64_t>();
  return std::nullopt;
}

Status ReadInt(const Dom& j, int64_t& out) {
  if (j.is_null()) return std::nullopt;
  if (!j.is_number()) return TypeFault("a 64-bit integer", j);
  bool ok = j.is_number_unsigned()
                ? j.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                : j.is_number_integer();
  if (!ok) return Fault{{}, fmt::format("want a 64-bit integer, got {}", NumberText(j))};
  out = j.is_number_unsigned() ? static_cast<int64_t>(j.get<uint64_t>()) : j.get<int64_t>();
  return std::nullopt;
}

Status ReadTime(const Dom& j, base::Time& out) {
  if (j.is_null()) return std::nullopt;
  if (!j.is_string()) return TypeFault("an RFC 3339 time string", j);
  auto t = base::Time::ParseRFC3339(j.get_ref<const std::string&>());
  if (!t) return Fault{{}, t.error().Text()};
  out = *t;
  return std::nullopt;
}

Status ReadBytes(const Dom& j, std::vector<uint8_t>& out) {
  if (j.is_null()) {
    out.clear();
    return std::nullopt;
  }
  if (!j.is_string()) return TypeFault("a base64 string", j);
  auto b = Base64Decode(j.get_ref<const std::string&>());
  if (!b) return Fault{{}, "illegal base64 data"};
  out = std::move(*b);
  return std::nullopt;
}

namespace {

// A free-form value is copied, compared and written by recursion, one frame per level, on
// threads whose stacks are sized for the daemon: values nested deeper are refused.
constexpr int kMaxAnyDepth = 1000;

Status ReadAnyAt(const Dom& j, nlohmann::json& out, int depth) {
  switch (j.type()) {
    case Dom::value_t::object:
    case Dom::value_t::array:
      if (depth >= kMaxAnyDepth) {
        return Fault{{}, fmt::format("value nested deeper than {} levels", kMaxAnyDepth)};
      }
      break;
    default:
      break;
  }
  switch (j.type()) {
    case Dom::value_t::object: {
      out = nlohmann::json::object();
      for (const auto& [k, v] : *j.get_ptr<const Dom::object_t*>()) {
        nlohmann::json e;
        if (Status s = ReadAnyAt(v, e, depth + 1)) return s;
        out[k] = std::move(e);  // a later duplicate wins
      }
      return std::nullopt;
    }
    case Dom::value_t::array: {
      out = nlohmann::json::array();
      for (const auto& v : j) {
        nlohmann::json e;
        if (Status s = ReadAnyAt(v, e, depth + 1)) return s;
        out.push_back(std::move(e));
      }
      return std::nullopt;
    }
    case Dom::value_t::boolean:
      out = j.get<bool>();
      return std::nullopt;
    case Dom::value_t::number_unsigned:
      out = j.get<uint64_t>();
      return std::nullopt;
    case Dom::value_t::number_integer:
      out = j.get<int64_t>();
      return std::nullopt;
    case Dom::value_t::number_float:
      out = j.get<double>();
      return std::nullopt;
    case Dom::value_t::string:
      out = j.get<std::string>();
      return std::nullopt;
    default:
      out = nullptr;
      return std::nullopt;
  }
}

}  // namespace

Status ReadAny(const Dom& j, nlohmann::json& out) {
  Status s = ReadAnyAt(j, out, 0);
  if (s) out = nullptr;
  return s;
}

bool KeyEqualFold(std::string_view table_key, std::string_view input_key) {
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

std::string ParseFirstValue(std::string_view text, Dom& out) {
  DomBuilder b(out);
  try {
    // Not strict: the parse ends with the first value, whatever follows it.
    bool ok = Dom::sax_parse(text.data(), text.data() + text.size(), &b,
                             nlohmann::detail::input_format_t::json, /*strict=*/false);
    if (ok) return "";
    return b.error().empty() ? std::string("invalid JSON") : "invalid JSON: " + b.error();
  } catch (const nlohmann::json::exception& e) {
    return std::string("invalid JSON: ") + e.what();
  }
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
