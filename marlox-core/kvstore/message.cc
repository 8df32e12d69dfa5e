// Request options, checks and normalisation, the message builders and the reply reader.
#include <cstring>
#include <limits>

#include "marlox-core/kvstore/internal.h"
#include "marlox-core/qel_io/qelerr/error.h"
#include "marlox-core/qel_io/utils/wait.h"

namespace korvel::kvstore {
namespace {

using qel_io::utils::Panic;

constexpr uint32_t kMalformed = 2;

// Copies bytes instead of casting the pointer, because items follow each other without padding.
// After a 58-byte item the next header starts at 104 + 58 = 162, which is not aligned for 8 bytes.
// Values go out in the host's byte order.
void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
uint32_t get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint64_t get64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Summed in 64 bits so that callers can compare the total with their limit before narrowing it.
uint64_t itemSize(std::string_view key, std::string_view value) {
  return kItemHeaderSize + static_cast<uint64_t>(key.size()) + value.size();
}

// kv2item: the 56-byte header, then the key and the value.
size_t encodeItem(uint8_t* p, std::string_view key, std::string_view value, uint64_t gen,
                  ItemFlag flags, uint64_t ttl) {
  // The caller must have allocated itemSize bytes at p and made sure the size fits 32 bits. The
  // size returned is how far the next item lies from this one.
  if (key.empty()) Panic("kv: empty key in item");
  uint32_t size = static_cast<uint32_t>(itemSize(key, value));
  put64(p, gen);
  put64(p + 8, ttl);
  put32(p + 32, flags);
  put32(p + 36, size);
  put32(p + 40, static_cast<uint32_t>(key.size()));
  // Offset of the value, counted from the end of the item header. The value directly follows the
  // key, so it equals the key's length: 3 for "k/a".
  put32(p + 44, static_cast<uint32_t>(key.size()));
  put32(p + 48, static_cast<uint32_t>(value.size()));
  std::memcpy(p + kItemHeaderSize, key.data(), key.size());
  // An empty view may have a null data(), which memcpy must not be given even for zero bytes.
  if (!value.empty()) std::memcpy(p + kItemHeaderSize + key.size(), value.data(), value.size());
  return size;
}

// Fills the fixed part from offset 48 on. Flags and storage generation sit at 52 and 56, where the
// reply readers find theirs. itemBytes leaves out the 104 bytes of this part.
void writeHeader(qel_io::rpc::MDSClient& mds, uint8_t* b, const opCtx& c, uint64_t itemBytes) {
  put32(b + 48, c.op);
  put32(b + 52, c.msgFlags);
  put64(b + 56, c.storGen);
  put32(b + 96, mds.MaxMsgSize());
  put32(b + 100, static_cast<uint32_t>(itemBytes));
}

// Sets key and value before the options run, since WithPrefix derives the end from the key.
// Options run in the order given, so for those that assign a field the last one wins.
opCtx makeCtx(Op op, std::string_view key, std::string_view val, bool multi,
              const OpOpts& opts) {
  opCtx c;
  c.op = op;
  c.key = std::string(key);
  c.val = std::string(val);
  c.multi = multi;
  for (const auto& o : opts) o(c);
  return c;
}

}  // namespace

const base::Error ErrMaxMessageSize = base::New("kv: max message size exceeded");

// Only OpGet changes its op. Others keep theirs, which lets prepare() refuse a range on a PUT.
void opCtx::setRange() {
  rangeReq = true;
  if (op == OpGet) op = OpGetRange;
}

// Has to run before the item is sized, because it may replace key and val. The checks come before
// the changes, so they see the values as the options left them.
void opCtx::prepare() {
  if (!multi && key.empty()) Panic("kv: empty key");
  if (rangeReq && op != OpGetRange && op != OpWatch) {
    Panic("kv: range requests can be used only with GET and WATCH");
  }
  // A storage generation of 0 means none was given, so an item generation alone passes, as in
  // Create.
  if (storGen != 0 && itemGen > storGen) {
    Panic("kv: item generation can't be greater than storage generation");
  }
  if (contKey && !rangeReq) Panic("kv: WithContinue can only be used with ranged requests");
  // In a multi command key, value, flags, generation and TTL come from each KV, so values set for
  // the whole request would have no item to go to.
  if (multi) {
    if (op != OpPut && op != OpDelete) {
      Panic("kv: incorrect MULTI command, only PUT and DELETE supported");
    }
    if (!key.empty()) Panic("kv: non-empty key for multi command");
    if (!val.empty()) Panic("kv: non-empty val for multi command");
    if (itemFlags != 0) Panic("kv: non-empty item flags for multi command");
    if (itemGen != 0) Panic("kv: non-zero item generation for multi command");
    if (ttl != 0) Panic("kv: non-zero TTL for multi command");
    if (rangeReq) Panic("kv: range request for multi command");
  }
  // Only the start of the range moves; val keeps the end set by the range option. As the key is
  // replaced here and not in WithContinue, the order of the two options does not matter.
  if (contKey) {
    msgFlags |= FlagContinue;
    key = *contKey;
  }
  // The key plus a zero byte is the smallest string above the key, so the range holds that key
  // alone. setRange then turns a GET into OpGetRange and leaves a WATCH as it is.
  if (!rangeReq && (op == OpWatch || (op == OpGet && getRanged))) {
    val = key + std::string(1, '\0');
    setRange();
  }
}

// Adds to the flags already set, whereas WithItemFlags replaces them.
OpOpt WithFlags(Flag f) {
  return [f](opCtx& c) { c.msgFlags |= f; };
}
OpOpt WithItemFlags(ItemFlag f) {
  return [f](opCtx& c) { c.itemFlags = f; };
}
OpOpt WithStorageGeneration(uint64_t g) {
  return [g](opCtx& c) { c.storGen = g; };
}
OpOpt WithItemGeneration(uint64_t g) {
  return [g](opCtx& c) { c.itemGen = g; };
}
OpOpt WithTTL(base::Duration d) {
  return [d](opCtx& c) {
    // Cuts off fractions of a second: 1900ms gives 1, and 900ms gives 0, the same as no TTL.
    c.ttl = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  };
}
// Works on the key at the time the option runs and overwrites val, which holds the end key in
// ranged requests.
OpOpt WithPrefix() {
  return [](opCtx& c) {
    c.val = getPrefix(c.key);
    c.setRange();
  };
}
// An empty end stands for the end of the store, which WithFromKey relies on.
OpOpt WithRange(std::string end) {
  return [end = std::move(end)](opCtx& c) {
    c.val = end;
    c.setRange();
  };
}
OpOpt WithFromKey() { return WithRange({}); }
OpOpt WithContinue(std::string key) {
  return [key = std::move(key)](opCtx& c) { c.contKey = key; };
}
// Takes effect in prepare(), and only for a GET that has no range yet.
OpOpt withGetRanged() {
  return [](opCtx& c) { c.getRanged = true; };
}
OpOpt WithErrorHandler(std::function<base::Error(base::Error)> fn) {
  return [fn = std::move(fn)](opCtx& c) { c.watchHandleErrorFn = fn; };
}
OpOpt WithWatchBeforeNewIterForTest(std::function<base::Error()> fn) {
  return [fn = std::move(fn)](opCtx& c) { c.watchBeforeNewIterFn = fn; };
}
OpOpt WithGetFullBeforeNewIterForTest(std::function<base::Error()> fn) {
  return [fn = std::move(fn)](opCtx& c) { c.getFullBeforeNewIterFn = fn; };
}

// An empty prefix also gives an empty end. The bytes are compared and raised as uint8_t because
// char may be signed, where 0xFF would read as -1.
std::string getPrefix(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty() && static_cast<uint8_t>(end.back()) == 0xFF) end.pop_back();
  if (!end.empty()) end.back() = static_cast<char>(static_cast<uint8_t>(end.back()) + 1);
  return end;
}

base::Result<Built> newMessage(qel_io::rpc::MDSClient& mds, Op op, std::string_view key,
                               std::optional<std::string_view> value, const OpOpts& opts) {
  // A missing value and an empty one give the same message. The sizes below use c.key and c.val,
  // not the arguments, because prepare() may have changed them.
  opCtx c = makeCtx(op, key, value.value_or(std::string_view()), false, opts);
  c.prepare();
  uint64_t items = itemSize(c.key, c.val);
  // Keeps the narrowing to 32 bits here and in encodeItem from wrapping.
  if (items + kMsgHeaderSize > std::numeric_limits<uint32_t>::max()) {
    return base::Unexpected(ErrMaxMessageSize);
  }
  auto m = mds.AllocMsg(kMsgType, static_cast<uint32_t>(items + kMsgHeaderSize));
  if (!m) return base::Unexpected(m.error());
  uint8_t* b = (*m)->Body();
  writeHeader(mds, b, c, items);
  encodeItem(b + kMsgHeaderSize, c.key, c.val, c.itemGen, c.itemFlags, c.ttl);
  return Built{std::move(*m), std::move(c)};
}

// Goes over the items twice: first to size the one message that holds them, then to write them.
// From the options only the message flags and the storage generation reach the wire.
base::Result<Built> newMultiMessage(qel_io::rpc::MDSClient& mds, Op op,
                                    const std::vector<KV>& items, const OpOpts& opts) {
  if (items.empty()) Panic("kv: zero items in multi command");
  opCtx c = makeCtx(op, {}, {}, true, opts);
  c.prepare();
  uint64_t total = 0;
  for (const auto& kv : items) total += itemSize(kv.Key, kv.Value);
  // Refused before the allocation, so there is no message to release on this path.
  if (total + kMsgHeaderSize > mds.MaxMsgSize()) return base::Unexpected(ErrMaxMessageSize);
  auto m = mds.AllocMsg(kMsgType, static_cast<uint32_t>(total + kMsgHeaderSize));
  if (!m) return base::Unexpected(m.error());
  uint8_t* b = (*m)->Body();
  writeHeader(mds, b, c, total);
  size_t pos = kMsgHeaderSize;
  for (const auto& kv : items) {
    uint64_t ttl = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(kv.TTL).count());
    // Sizing and encoding both use itemSize, so pos ends exactly at the allocated length.
    pos += encodeItem(b + pos, kv.Key, kv.Value, kv.Generation, kv.Flags, ttl);
  }
  return Built{std::move(*m), std::move(c)};
}

// Walks the items by their own size fields. Each KV gets copies of its bytes, so fn may keep it
// after the message is released.
base::Error onEachItem(const qel_io::rpc::Msg& reply,
                       const std::function<base::Error(const KV&)>& fn) {
  const uint8_t* b = reply.Body();
  uint64_t len = reply.Size();
  if (len < kMsgHeaderSize) return qel_io::qelerr::Make(kMalformed);
  // Widened to 64 bits so that adding 104 to a value near the 32-bit limit cannot wrap and slip
  // under len.
  uint64_t itemBytes = get32(b + 100);
  if (kMsgHeaderSize + itemBytes > len) return qel_io::qelerr::Make(kMalformed);
  uint64_t count = 0;
  while (count < itemBytes) {
    const uint8_t* it = b + kMsgHeaderSize + count;
    // The header must fit before its fields are read. The subtraction cannot go below zero, as the
    // loop holds count under itemBytes.
    if (itemBytes - count < kItemHeaderSize) return qel_io::qelerr::Make(kMalformed);
    uint64_t size = get32(it + 36), ks = get32(it + 40), voff = get32(it + 44),
             vs = get32(it + 48);
    // The minimum size also makes the walk advance by at least 56 bytes a turn, so it ends. For
    // "k/a" with "v", size is 56 + 3 + 1 = 60 and the value at offset 3 ends at 4, just inside the
    // payload.
    if (size < kItemHeaderSize || count + size > itemBytes || size != kItemHeaderSize + ks + vs ||
        voff + vs > size - kItemHeaderSize) {
      return qel_io::qelerr::Make(kMalformed);
    }
    KV kv;
    kv.Key.assign(reinterpret_cast<const char*>(it + kItemHeaderSize), ks);
    kv.Value.assign(reinterpret_cast<const char*>(it + kItemHeaderSize + voff), vs);
    kv.Generation = get64(it);
    kv.Flags = get32(it + 32);
    kv.TTL = std::chrono::seconds(get64(it + 8));
    // An error from fn stops the walk and is returned unchanged.
    if (base::Error e = fn(kv)) return e;
    count += size;
  }
  return nullptr;
}

// Looks at the length only; the item bounds are left to onEachItem.
base::Error checkReply(const qel_io::rpc::Msg& reply) {
  if (reply.Size() < kMsgHeaderSize) return qel_io::qelerr::Make(kMalformed);
  return nullptr;
}

uint64_t replyStorageGeneration(const qel_io::rpc::Msg& reply) {
  return get64(reply.Body() + 56);
}
uint32_t replyFlags(const qel_io::rpc::Msg& reply) { return get32(reply.Body() + 52); }

}  // namespace korvel::kvstore
