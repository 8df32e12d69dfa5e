// The engine's reading and writing of the type-576 message layout: a 104-byte message
// part (operation at 48, flags at 52, storage generation at 56, maximum message size at
// 96, item bytes at 100), then items of a 56-byte header (generation, ttl, flags at 32,
// size, key_size, value_offset, value_size) with the key and value. Integers are
// little-endian. Tests use the same helpers to speak to the engine. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvel::sim {

struct WireItem {
  uint64_t generation = 0;
  uint64_t ttl = 0;
  uint32_t flags = 0;
  std::string key;
  std::string value;
  friend bool operator==(const WireItem&, const WireItem&) = default;
};

struct Request {
  uint32_t op = 0;
  uint32_t flags = 0;
  uint64_t storgen = 0;
  uint32_t max_size = 0;
  std::vector<WireItem> items;
};

uint32_t Load32(const uint8_t* p);
uint64_t Load64(const uint8_t* p);
void Store32(std::string& b, size_t off, uint32_t v);
void Store64(std::string& b, size_t off, uint64_t v);

// Parses a request with every bound checked; nullopt for a malformed one.
std::optional<Request> Parse(const std::string& raw);
size_t ItemSize(const WireItem& w);
void AppendItem(std::string& b, const WireItem& w);
// A reply to req (its first 48 bytes kept) with the reply flags, generation and items.
std::string Reply(const std::string& req, uint32_t flags, uint64_t storgen,
                  const std::vector<WireItem>& items);
// A whole request message with the header's len and type set (xid zero).
std::string EncodeRequest(const Request& r);
// Reads a reply's flags, storage generation and items (nullopt when it does not parse).
std::optional<Request> DecodeReply(const std::string& raw);

}  // namespace korvel::sim
