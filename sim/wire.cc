/*
 * Turns raw message bytes into Request values and back at fixed offsets. Parse checks the lengths
 * it follows before reading items; AppendItem lays out one item for both Reply and EncodeRequest,
 * which store the total length once the items are in. DecodeReply reuses Parse on a patched copy.
 * No state is kept between calls.
 */
#include "sim/wire.h"

#include <cstring>

#include "sim/cluster.h"

namespace korvel::sim {

uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
// The caller must have sized b to hold the bytes at off. They are stored in host order, which fits
// the layout on little-endian machines.
void Store32(std::string& b, size_t off, uint32_t v) { std::memcpy(b.data() + off, &v, 4); }
void Store64(std::string& b, size_t off, uint64_t v) { std::memcpy(b.data() + off, &v, 8); }

std::optional<Request> Parse(const std::string& raw) {
  const auto* p = reinterpret_cast<const uint8_t*>(raw.data());
  size_t n = raw.size();
  if (n < kMsgHeader || Load32(p) != n || Load32(p + 4) != kMsgType) return std::nullopt;
  Request r;
  r.op = Load32(p + 48);
  r.flags = Load32(p + 52);
  r.storgen = Load64(p + 56);
  r.max_size = Load32(p + 96);
  // Held in 64 bits so that adding the header size cannot wrap.
  uint64_t item_bytes = Load32(p + 100);
  if (r.op < kPut || r.op > kDelete || kMsgHeader + item_bytes > n) return std::nullopt;
  size_t pos = kMsgHeader, end = kMsgHeader + item_bytes;
  while (pos < end) {
    if (end - pos < kItemHeader) return std::nullopt;
    const uint8_t* it = p + pos;
    uint64_t size = Load32(it + 36), ks = Load32(it + 40), voff = Load32(it + 44),
             vs = Load32(it + 48);
    // Offsets count from the end of the item header: key "ab" and value "1" give ks 2, voff 2, vs
    // 1 and a size of at least 56 + 3 = 59. A voff of 1 would overlap the key. The minimum size
    // also keeps the loop advancing.
    if (size < kItemHeader || size > end - pos || ks == 0 || kItemHeader + ks > size ||
        kItemHeader + voff + vs > size || voff < ks) {
      return std::nullopt;
    }
    WireItem w;
    w.generation = Load64(it);
    w.ttl = Load64(it + 8);
    w.flags = Load32(it + 32);
    w.key.assign(reinterpret_cast<const char*>(it + kItemHeader), ks);
    w.value.assign(reinterpret_cast<const char*>(it + kItemHeader + voff), vs);
    r.items.push_back(std::move(w));
    pos += size;
  }
  bool single = r.op != kPut && r.op != kDelete;
  if (r.items.empty() || (single && r.items.size() != 1)) return std::nullopt;
  return r;
}

size_t ItemSize(const WireItem& w) { return kItemHeader + w.key.size() + w.value.size(); }

void AppendItem(std::string& b, const WireItem& w) {
  size_t off = b.size();
  b.resize(off + ItemSize(w));
  Store64(b, off, w.generation);
  Store64(b, off + 8, w.ttl);
  Store32(b, off + 32, w.flags);
  Store32(b, off + 36, static_cast<uint32_t>(ItemSize(w)));
  Store32(b, off + 40, static_cast<uint32_t>(w.key.size()));
  Store32(b, off + 44, static_cast<uint32_t>(w.key.size()));
  Store32(b, off + 48, static_cast<uint32_t>(w.value.size()));
  std::memcpy(b.data() + off + kItemHeader, w.key.data(), w.key.size());
  std::memcpy(b.data() + off + kItemHeader + w.key.size(), w.value.data(), w.value.size());
}

std::string Reply(const std::string& req, uint32_t flags, uint64_t storgen,
                  const std::vector<WireItem>& items) {
  std::string b(kMsgHeader, '\0');
  // req must hold at least 52 bytes, as its operation is read below. The copied length and type
  // are overwritten later.
  std::memcpy(b.data(), req.data(), 48);
  for (const auto& w : items) AppendItem(b, w);
  Store32(b, 0, static_cast<uint32_t>(b.size()));
  Store32(b, 4, kMsgType);
  Store32(b, 48, Load32(reinterpret_cast<const uint8_t*>(req.data()) + 48));
  Store32(b, 52, flags);
  Store64(b, 56, storgen);
  Store32(b, 100, static_cast<uint32_t>(b.size() - kMsgHeader));
  return b;
}

std::string EncodeRequest(const Request& r) {
  std::string b(kMsgHeader, '\0');
  for (const auto& w : r.items) AppendItem(b, w);
  Store32(b, 0, static_cast<uint32_t>(b.size()));
  Store32(b, 4, kMsgType);
  Store32(b, 48, r.op);
  Store32(b, 52, r.flags);
  Store64(b, 56, r.storgen);
  Store32(b, 96, r.max_size);
  Store32(b, 100, static_cast<uint32_t>(b.size() - kMsgHeader));
  return b;
}

std::optional<Request> DecodeReply(const std::string& raw) {
  std::string copy = raw;
  // Parse takes several items only for put and delete, so a range reply with two would fail under
  // its own operation. The result's op is therefore not the reply's.
  if (copy.size() >= kMsgHeader) Store32(copy, 48, kPut);  // replies echo any operation
  auto r = Parse(copy);
  // Parse refuses a message without items, which is valid for a reply.
  if (!r && copy.size() >= kMsgHeader &&
      Load32(reinterpret_cast<const uint8_t*>(copy.data()) + 100) == 0) {
    r = Request{};  // no items
    const auto* p = reinterpret_cast<const uint8_t*>(copy.data());
    r->flags = Load32(p + 52);
    r->storgen = Load64(p + 56);
  }
  return r;
}

}  // namespace korvel::sim
