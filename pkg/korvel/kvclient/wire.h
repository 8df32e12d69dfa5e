// The JSON primitives under the record codec: a writer of the store's exact text (compact,
// peers' escaping, the number forms peers write), the document reader that decodes the first
// JSON value of a text in one pass (simdjson's on-demand parser, after a check of the whole
// value as peers' readers check it), case-insensitive member-name matching, and decoding
// faults that carry the path to the bad member.
// Stateless functions and a Document per decoding; thread-safe.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <simdjson.h>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/time.h"

namespace korvel::kvclient::wire {

// Peers refuse documents nested deeper than this; so do we.
inline constexpr size_t kMaxDepth = 10000;

// One JSON value of the document being read, met in document order: members of an object
// come one by one, duplicates included, so that a later member wins over an earlier one as
// with peers' readers. A value left unread is skipped.
using Value = simdjson::ondemand::value;
using Object = simdjson::ondemand::object;

// Output of one encoding. The first failure is kept; writing goes on and the caller checks
// err at the end.
struct Writer {
  std::string out;
  std::string err;
  void Fail(std::string what) {
    if (err.empty()) err = std::move(what);
  }
};

void WriteString(Writer& w, std::string_view s);
void WriteKey(Writer& w, std::string_view table_key);  // "key": for keys from a member table
void WriteBool(Writer& w, bool v);
void WriteUint(Writer& w, uint64_t v);
void WriteInt(Writer& w, int64_t v);
// RFC 3339 with trimmed fraction in the time's own offset; years outside 0..9999 fail.
void WriteTime(Writer& w, const base::Time& t);
void WriteBytes(Writer& w, const std::vector<uint8_t>& b);  // standard base64
// Any JSON value; object members in ascending key order; NaN and infinities fail.
void WriteAny(Writer& w, const nlohmann::json& v);

// A decoding failure and where it happened. path holds the segments innermost first.
struct Fault {
  std::vector<std::string> path;
  std::string what;
  bool syntax = false;  // the text is not JSON: reported without the path
  std::string Text() const;
};
using Status = std::optional<Fault>;

// The kinds of value, by their peers' names (those of nlohmann's type_name).
enum class Kind { kNull, kBoolean, kNumber, kString, kArray, kObject };
// The kind of j; a value that is not JSON fails.
Status KindOf(Value& j, Kind& out);
Status TypeFault(std::string_view want, Kind got);
Status SyntaxFault(simdjson::error_code e);
// The member name as written when it has no escapes (the common case: then it needs no
// copy); false otherwise.
bool PlainKey(simdjson::ondemand::raw_json_string raw, std::string_view& out);
// Whether j holds a value of kind want: present is false for null (the member keeps its
// value); any other kind is a type fault naming what was wanted.
Status Expect(Value& j, Kind want, std::string_view what, bool& present);
Status ReadString(Value& j, std::string& out);
Status ReadBool(Value& j, bool& out);
Status ReadUint(Value& j, uint64_t& out);
Status ReadInt(Value& j, int64_t& out);
Status ReadTime(Value& j, base::Time& out);
Status ReadBytes(Value& j, std::vector<uint8_t>& out);
Status ReadAny(Value& j, nlohmann::json& out);

// The first JSON value of a text, ready to be read. Whatever follows the value is not
// examined; the value itself is checked in full (syntax, escapes, number range, nesting up to
// kMaxDepth) before any of it is read, so members that are skipped are checked too. One
// thread reads one document at a time.
class Document {
 public:
  // Returns the error text ("invalid JSON..."), empty on success. text must outlive the
  // reading; it is copied only when it lacks simdjson's padding.
  std::string Open(std::string_view text, size_t capacity);
  // The top-level value's kind; null and scalars are left to the caller.
  Status TopKind(Kind& out);
  Status TopObject(Object& out);

  Document() = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  ~Document();

 private:
  simdjson::ondemand::parser parser_;
  simdjson::ondemand::document doc_;
  std::string copy_;                // the padded copy, when the text had no room
  const char* end_ = nullptr;       // the end of the first value
  const char* outer_end_ = nullptr;  // the end of the document this thread read before
  bool opened_ = false;
};

// True when the input member name equals the table's (ASCII) key without regard to case.
bool KeyEqualFoldSlow(std::string_view table_key, std::string_view input_key);
[[gnu::always_inline]] inline bool KeyEqualFold(std::string_view table_key,
                                                std::string_view input_key) {
  // Case folding onto ASCII only ever lengthens the input (K and s from two or three bytes),
  // and peers mostly write the table's own spelling. Names are short: a loop beats a call.
  if (input_key.size() < table_key.size()) return false;
  if (input_key.size() == table_key.size()) {
    size_t i = 0;
    while (i < table_key.size() && table_key[i] == input_key[i]) ++i;
    if (i == table_key.size()) return true;
  }
  return KeyEqualFoldSlow(table_key, input_key);
}

// Checks the first JSON value of text as peers' readers check it and finds its extent:
// [begin, end) (a leading byte-order mark is skipped). Returns the error text, empty when
// the value is sound.
std::string ScanFirstValue(std::string_view text, size_t& begin, size_t& end);

std::string Base64Encode(const std::vector<uint8_t>& b);
std::optional<std::vector<uint8_t>> Base64Decode(std::string_view s);

}  // namespace korvel::kvclient::wire
