// The value encoding of every record under /ha/korvel/: the record as one compact JSON value
// and a newline, compressed as one zlib stream. Other builds read and write the same records,
// so the text is exact: members in table order, map members in ascending byte order of their
// keys, an empty list or map and an absent record as null where they are always written,
// times always written. Reading inflates the stream and decodes its first JSON value into a
// fresh record: member names match without regard to case, unknown members are ignored,
// missing ones keep their empty values, and any mismatch of type or range fails with an error
// naming the record and the member, leaving the record empty.
// Stateless templates; thread-safe.
#pragma once

#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/time.h"
#include "pkg/korvel/kvclient/records.h"
#include "pkg/korvel/kvclient/schema.h"
#include "pkg/korvel/kvclient/wire.h"
#include "pkg/korvel/kvclient/zlib_stream.h"

namespace korvel::kvclient {
namespace codec_detail {

using wire::Kind;
using wire::Object;
using wire::Status;
using wire::Value;
using wire::Writer;

// Declarations first: the templates below call each other by overload.
inline bool IsEmpty(const std::string& v) { return v.empty(); }
inline bool IsEmpty(bool v) { return !v; }
inline bool IsEmpty(uint64_t v) { return v == 0; }
inline bool IsEmpty(int64_t v) { return v == 0; }
inline bool IsEmpty(base::Duration v) { return v.count() == 0; }
inline bool IsEmpty(const base::Time&) { return false; }  // a time is never left out
inline bool IsEmpty(const std::vector<uint8_t>& v) { return v.empty(); }
inline bool IsEmpty(const nlohmann::json& v) { return v.is_null(); }
template <typename T>
bool IsEmpty(const std::optional<T>& v) {
  return !v.has_value();
}
template <typename T, typename A>
bool IsEmpty(const std::vector<T, A>& v) {
  return v.empty();
}
template <typename T, typename C, typename A>
bool IsEmpty(const std::map<std::string, T, C, A>& v) {
  return v.empty();
}
template <Record T>
bool IsEmpty(const T&) {
  return false;
}  // a record is never left out

inline void Write(Writer& w, const std::string& v) { wire::WriteString(w, v); }
inline void Write(Writer& w, bool v) { wire::WriteBool(w, v); }
inline void Write(Writer& w, uint64_t v) { wire::WriteUint(w, v); }
inline void Write(Writer& w, int64_t v) { wire::WriteInt(w, v); }
inline void Write(Writer& w, base::Duration v) { wire::WriteInt(w, v.count()); }
inline void Write(Writer& w, const base::Time& v) { wire::WriteTime(w, v); }
inline void Write(Writer& w, const std::vector<uint8_t>& v) { wire::WriteBytes(w, v); }
inline void Write(Writer& w, const nlohmann::json& v) { wire::WriteAny(w, v); }
template <typename T>
void Write(Writer& w, const std::optional<T>& v);
template <typename T, typename A>
void Write(Writer& w, const std::vector<T, A>& v);
template <typename T, typename C, typename A>
void Write(Writer& w, const std::map<std::string, T, C, A>& v);
template <Record T>
void Write(Writer& w, const T& rec);

inline Status Read(Value& j, std::string& v) { return wire::ReadString(j, v); }
inline Status Read(Value& j, bool& v) { return wire::ReadBool(j, v); }
inline Status Read(Value& j, uint64_t& v) { return wire::ReadUint(j, v); }
inline Status Read(Value& j, int64_t& v) { return wire::ReadInt(j, v); }
inline Status Read(Value& j, base::Duration& v) {
  int64_t n = v.count();
  Status s = wire::ReadInt(j, n);
  v = base::Duration(n);
  return s;
}
inline Status Read(Value& j, base::Time& v) { return wire::ReadTime(j, v); }
inline Status Read(Value& j, std::vector<uint8_t>& v) { return wire::ReadBytes(j, v); }
inline Status Read(Value& j, nlohmann::json& v) { return wire::ReadAny(j, v); }
template <typename T>
Status Read(Value& j, std::optional<T>& v);
template <typename T, typename A>
Status Read(Value& j, std::vector<T, A>& v);
template <typename T, typename C, typename A>
Status Read(Value& j, std::map<std::string, T, C, A>& v);
template <Record T>
Status Read(Value& j, T& rec);

// Writing.

// A map entry: an empty map there is written as {} as peers write it (only a map member of
// a record is written as null when empty).
template <typename T>
void WriteEntry(Writer& w, const T& v) {
  Write(w, v);
}
template <typename T, typename C, typename A>
void WriteEntry(Writer& w, const std::map<std::string, T, C, A>& v) {
  if (v.empty()) {
    w.out += "{}";
  } else {
    Write(w, v);
  }
}

template <typename T>
void Write(Writer& w, const std::optional<T>& v) {
  if (!v) {
    w.out += "null";
  } else {
    Write(w, *v);
  }
}

template <typename T, typename A>
void Write(Writer& w, const std::vector<T, A>& v) {
  if (v.empty()) {
    w.out += "null";
    return;
  }
  w.out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) w.out += ',';
    Write(w, v[i]);
  }
  w.out += ']';
}

template <typename T, typename C, typename A>
void Write(Writer& w, const std::map<std::string, T, C, A>& v) {
  if (v.empty()) {
    w.out += "null";
    return;
  }
  // std::string's ordering compares bytes as unsigned: ascending byte order.
  w.out += '{';
  bool first = true;
  for (const auto& [k, e] : v) {
    if (!first) w.out += ',';
    first = false;
    wire::WriteString(w, k);
    w.out += ':';
    WriteEntry(w, e);
  }
  w.out += '}';
}

template <typename T>
void WriteMembers(Writer& w, const T& rec, bool& first);

template <typename T, typename R, typename M>
void WriteMember(Writer& w, const T& rec, const Member<R, M>& m, bool& first) {
  const M& v = rec.*(m.ptr);
  if (m.omit == Omit::kEmpty && IsEmpty(v)) return;
  if (!first) w.out += ',';
  first = false;
  wire::WriteKey(w, m.key);
  Write(w, v);
}

template <typename T, typename B>
void WriteMember(Writer& w, const T& rec, const Embed<B>&, bool& first) {
  WriteMembers(w, static_cast<const B&>(rec), first);
}

template <typename T>
void WriteMembers(Writer& w, const T& rec, bool& first) {
  std::apply([&](const auto&... m) { (WriteMember(w, rec, m, first), ...); }, Schema<T>::kMembers);
}

template <Record T>
void Write(Writer& w, const T& rec) {
  w.out += '{';
  bool first = true;
  WriteMembers(w, rec, first);
  w.out += '}';
}

// Reading. null sets an absent record, a list or a map to empty and leaves scalars as they
// are, as peers' readers do. A record or map read again (a duplicate member) takes the later
// members over the earlier ones.

inline Status ObjectOf(Value& j, Object& o) {
  if (auto e = j.get_object().get(o)) return wire::SyntaxFault(e);
  return std::nullopt;
}

// Calls fn(key, value) for each member of o in document order until it returns a fault.
template <typename F>
Status ForEachMember(Object& o, F fn) {
  for (auto member : o) {
    simdjson::ondemand::field f;
    if (auto e = std::move(member).get(f)) return wire::SyntaxFault(e);
    std::string_view key;
    if (!wire::PlainKey(f.key(), key)) {
      if (auto e = f.unescaped_key().get(key)) return wire::SyntaxFault(e);
    }
    if (Status s = fn(key, f.value())) {
      if (!s->syntax) s->path.emplace_back(key);
      return s;
    }
  }
  return std::nullopt;
}

template <typename T>
Status Read(Value& j, std::optional<T>& v) {
  Kind k;
  if (Status s = wire::KindOf(j, k)) return s;
  if (k == Kind::kNull) {
    v.reset();
    return std::nullopt;
  }
  if (!v) v.emplace();
  return Read(j, *v);
}

template <typename T, typename A>
Status Read(Value& j, std::vector<T, A>& v) {
  v.clear();
  bool present;
  if (Status s = wire::Expect(j, Kind::kArray, "an array", present); s || !present) return s;
  simdjson::ondemand::array a;
  if (auto e = j.get_array().get(a)) return wire::SyntaxFault(e);
  for (auto element : a) {
    Value e;
    if (auto err = std::move(element).get(e)) return wire::SyntaxFault(err);
    if (Status s = Read(e, v.emplace_back())) {
      if (!s->syntax) s->path.push_back("[" + std::to_string(v.size() - 1) + "]");
      return s;
    }
  }
  return std::nullopt;
}

template <typename T, typename C, typename A>
Status Read(Value& j, std::map<std::string, T, C, A>& v) {
  bool present;
  if (Status s = wire::Expect(j, Kind::kObject, "an object", present); s || !present) {
    if (!present) v.clear();
    return s;
  }
  Object o;
  if (Status s = ObjectOf(j, o)) return s;
  return ForEachMember(o, [&](std::string_view key, Value& e) {
    // Peers write keys in ascending order: with the end as the hint such an entry goes in
    // after one comparison.
    const size_t before = v.size();
    T& slot = v.emplace_hint(v.end(), std::piecewise_construct, std::forward_as_tuple(key),
                             std::forward_as_tuple())
                  ->second;
    if (v.size() == before) slot = T{};  // a later duplicate replaces the entry
    return Read(e, slot);
  });
}

template <typename T>
bool ReadMembers(T& rec, std::string_view key, Value& j, Status& s);

template <typename T, typename R, typename M>
bool ReadMember(T& rec, const Member<R, M>& m, std::string_view key, Value& j, Status& s) {
  if (!wire::KeyEqualFold(m.key, key)) return false;
  if (Status r = Read(j, rec.*(m.ptr))) s = std::move(r);
  return true;
}

template <typename T, typename B>
bool ReadMember(T& rec, const Embed<B>&, std::string_view key, Value& j, Status& s) {
  return ReadMembers(static_cast<B&>(rec), key, j, s);
}

template <typename T>
bool ReadMembers(T& rec, std::string_view key, Value& j, Status& s) {
  return std::apply([&](const auto&... m) { return (ReadMember(rec, m, key, j, s) || ...); },
                    Schema<T>::kMembers);
}

template <Record T>
Status ReadObject(Object& o, T& rec) {
  return ForEachMember(o, [&](std::string_view key, Value& e) {
    Status s;
    ReadMembers(rec, key, e, s);  // a member the record lacks is ignored
    return s;
  });
}

template <Record T>
Status Read(Value& j, T& rec) {
  bool present;
  if (Status s = wire::Expect(j, Kind::kObject, "an object", present); s || !present) return s;
  Object o;
  if (Status s = ObjectOf(j, o)) return s;
  return ReadObject(o, rec);
}

template <Record T>
Status ReadDocument(wire::Document& doc, T& rec) {
  Kind k;
  if (Status s = doc.TopKind(k)) return s;
  if (k == Kind::kNull) return std::nullopt;
  if (k != Kind::kObject) return wire::TypeFault("an object", k);
  Object o;
  if (Status s = doc.TopObject(o)) return s;
  return ReadObject(o, rec);
}

}  // namespace codec_detail

// The record as its JSON text with the final newline (the uncompressed stored form).
template <Record T>
base::Result<std::string> EncodeJSON(const T& rec) {
  wire::Writer w;
  w.out.reserve(256);
  codec_detail::Write(w, rec);
  w.out += '\n';
  if (!w.err.empty()) {
    return base::Unexpected(base::Errorf("cannot encode {}: {}", Schema<T>::kName, w.err));
  }
  return std::move(w.out);
}

// Decodes the first JSON value of text into rec (made fresh first; left fresh on failure).
// capacity is the size of the memory at text.data(); without room for simdjson's padding
// after the text, the text is copied.
template <Record T>
base::Error DecodeJSON(std::string_view text, size_t capacity, T& rec) {
  rec = T{};
  wire::Document doc;
  std::string perr = doc.Open(text, capacity);
  if (!perr.empty()) return base::Errorf("cannot decode {}: {}", Schema<T>::kName, perr);
  if (wire::Status s = codec_detail::ReadDocument(doc, rec)) {
    rec = T{};
    return base::Errorf("cannot decode {}: {}", Schema<T>::kName, s->syntax ? s->what : s->Text());
  }
  return nullptr;
}

template <Record T>
base::Error DecodeJSON(std::string_view text, T& rec) {
  return DecodeJSON(text, text.size(), rec);
}

// The stored bytes of rec; nothing is returned with an error.
template <Record T>
base::Result<std::string> Marshal(const T& rec) {
  auto text = EncodeJSON(rec);
  if (!text) return text;
  auto z = Deflate(*text);
  if (!z)
    return base::Unexpected(base::Errorf("cannot encode {}: {}", Schema<T>::kName, z.error()));
  return z;
}

// Fills rec from stored bytes. An empty value is not a zlib stream and fails.
template <Record T>
base::Error Unmarshal(std::string_view data, T& rec) {
  rec = T{};
  auto text = Inflate(data);
  if (!text) return base::Errorf("cannot decode {}: {}", Schema<T>::kName, text.error());
  text->reserve(text->size() + simdjson::SIMDJSON_PADDING);
  return DecodeJSON(*text, text->capacity(), rec);
}

}  // namespace korvel::kvclient
