// The JSON primitives under the record codec: a writer of the store's exact text (compact,
// peers' escaping, the number forms peers write), the first-value parser, case-insensitive
// member-name matching, and decoding faults that carry the path to the bad member.
// Stateless functions; thread-safe.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/time.h"

namespace korvel::kvclient::wire {

// The parsed document: objects keep their members in document order, duplicates included,
// so that a later member wins over an earlier one as with peers' readers.
using Dom = nlohmann::ordered_json;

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
  std::string Text() const;
};
using Status = std::optional<Fault>;

Status TypeFault(std::string_view want, const Dom& got);
Status ReadString(const Dom& j, std::string& out);
Status ReadBool(const Dom& j, bool& out);
Status ReadUint(const Dom& j, uint64_t& out);
Status ReadInt(const Dom& j, int64_t& out);
Status ReadTime(const Dom& j, base::Time& out);
Status ReadBytes(const Dom& j, std::vector<uint8_t>& out);
Status ReadAny(const Dom& j, nlohmann::json& out);

// True when the input member name equals the table's (ASCII) key without regard to case.
bool KeyEqualFold(std::string_view table_key, std::string_view input_key);

// Parses the first JSON value of text into out; whatever follows it is not examined.
// Returns the error text, empty on success.
std::string ParseFirstValue(std::string_view text, Dom& out);

std::string Base64Encode(const std::vector<uint8_t>& b);
std::optional<std::vector<uint8_t>> Base64Decode(std::string_view s);

}  // namespace korvel::kvclient::wire
