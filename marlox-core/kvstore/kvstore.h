// kvstore: the metadata servers' key-value store over the binding's metadata-server
// client. Every request is one type-576 message written straight into the library's
// message and read in place from its reply before the message is released; results own
// their bytes. Replies are outside input: every bound is checked against the reply's own
// length and a violation is code 2.
//
// Client holds no lock for requests: any number of tasks may call them at once, each
// blocking until its reply, its failure or the end of its context. Watches run one task
// each (owned by the process reaper; they keep what they touch alive, so a Close that
// returned early cannot pull it from under them). Close(ctx) stops every running watch;
// a watch runs until it is stopped, its context ends or Close, and the reaper joins its
// task at exit, so every watch must be ended before the process exits.
//
// Programming errors (invalid option combinations) abort with their "kv: ..." message.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "marlox-core/qel_io/rpc/mds_client.h"
#include "pkg/base/chan.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace korvel::kvstore {

enum Op : uint32_t {
  OpPut = 1,
  OpGet = 2,
  OpKeepAlive = 3,
  OpGetRange = 4,
  OpWatch = 5,
  OpDelete = 6,
};

// Request flags.
using Flag = uint32_t;
inline constexpr Flag FlagContinue = 4;   // the key is the last key already read
inline constexpr Flag FlagNoWait = 8;     // a WATCH answers at once
inline constexpr Flag FlagSingleKey = 16;  // set on every single-key DELETE
// Reply flags.
inline constexpr uint32_t ReplyFlagMore = 1;

// Item flags.
using ItemFlag = uint32_t;
inline constexpr ItemFlag ItemFlagExpired = 1;
inline constexpr ItemFlag ItemFlagExpireOnMasterChange = 2;
inline constexpr ItemFlag ItemFlagDeleted = 4;

inline constexpr uint32_t kMsgType = 576;
inline constexpr size_t kMsgHeaderSize = 104, kItemHeaderSize = 56;

struct KV {
  std::string Key;
  std::string Value;
  uint64_t Generation = 0;
  ItemFlag Flags = 0;
  base::Duration TTL{};  // whole seconds on the wire
  friend bool operator==(const KV&, const KV&) = default;
};

struct Item {
  std::string Key;
  uint64_t Generation = 0;
  friend bool operator==(const Item&, const Item&) = default;
};

struct PutResponse {
  uint64_t StorageGeneration = 0;
  uint64_t Generation = 0;
};
using DeleteResponse = PutResponse;
using KeepAliveResponse = PutResponse;

// A key-ordered snapshot of a range (or one page of it), valid at StorageGeneration.
struct GetResponse {
  uint64_t StorageGeneration = 0;
  std::vector<KV> KVs;
  bool More = false;

  // Applies one item: a newer generation replaces, a new key is inserted in key order, a
  // deleted or expired item removes its key when its generation is at least the stored one.
  void update(const KV& item);
  // The changes from this snapshot to newer, sorted by generation.
  std::vector<KV> diff(const GetResponse* newer) const;
  GetResponse copy() const { return *this; }
};

struct MultiKeyResponse {
  uint64_t StorageGeneration = 0;
  std::vector<Item> Items;
};
using MultiPutResponse = MultiKeyResponse;
using MultiDeleteResponse = MultiKeyResponse;

struct WatchResponse {
  uint64_t StorageGeneration = 0;
  std::vector<KV> KVs;
  bool Closed = false;  // only in the final response
  base::Error Error;    // why the watch ended; null for a clean end
};
using WatchChan = base::Chan<WatchResponse>;  // capacity 1
using StopFunc = std::function<void()>;       // idempotent; callable from any task

// The request context built for every request before its message.
struct opCtx {
  Op op = OpGet;
  std::string key;
  std::string val;
  bool multi = false;
  Flag msgFlags = 0;
  ItemFlag itemFlags = 0;
  uint64_t storGen = 0;
  uint64_t itemGen = 0;
  uint64_t ttl = 0;  // seconds
  bool rangeReq = false;
  std::optional<std::string> contKey;
  bool getRanged = false;
  std::function<base::Error(base::Error)> watchHandleErrorFn;
  std::function<base::Error()> watchBeforeNewIterFn;
  std::function<base::Error()> getFullBeforeNewIterFn;

  void setRange();
  // The checks (each failure aborts), then the normalisation.
  void prepare();
};

using OpOpt = std::function<void(opCtx&)>;
using OpOpts = std::vector<OpOpt>;

OpOpt WithFlags(Flag f);
OpOpt WithItemFlags(ItemFlag f);
OpOpt WithStorageGeneration(uint64_t g);
OpOpt WithItemGeneration(uint64_t g);
OpOpt WithTTL(base::Duration d);
OpOpt WithPrefix();
OpOpt WithRange(std::string end);
OpOpt WithFromKey();
OpOpt WithContinue(std::string key);
OpOpt withGetRanged();
OpOpt WithErrorHandler(std::function<base::Error(base::Error)> fn);
OpOpt WithWatchBeforeNewIterForTest(std::function<base::Error()> fn);
OpOpt WithGetFullBeforeNewIterForTest(std::function<base::Error()> fn);

// The successor of a prefix: its last byte below 0xFF plus one, the rest dropped; empty
// (the end of the store) for a prefix of 0xFF bytes only.
std::string getPrefix(std::string_view prefix);

// The fixed error of a request too large for the connection.
extern const base::Error ErrMaxMessageSize;  // "kv: max message size exceeded"

class Client {
 public:
  // mds must outlive the client and its watches; clock times the watches' back-off and
  // the offer of their final response. Aborts "kv: mds is nil" without mds.
  static std::unique_ptr<Client> NewClient(qel_io::rpc::MDSClient* mds, base::Clock& clock);
  ~Client();

  base::Result<PutResponse> Put(const base::Context& ctx, std::string_view key,
                                std::string_view value, OpOpts opts = {});
  base::Result<PutResponse> Create(const base::Context& ctx, std::string_view key,
                                   std::string_view value, OpOpts opts = {});
  base::Result<GetResponse> Get(const base::Context& ctx, std::string_view key,
                                OpOpts opts = {});
  base::Result<KeepAliveResponse> KeepAlive(const base::Context& ctx, std::string_view key,
                                            OpOpts opts = {});
  base::Result<DeleteResponse> Delete(const base::Context& ctx, std::string_view key,
                                      OpOpts opts = {});
  base::Result<MultiPutResponse> MultiPut(const base::Context& ctx, const std::vector<KV>& items,
                                          OpOpts opts = {});
  base::Result<MultiDeleteResponse> MultiDelete(const base::Context& ctx,
                                                const std::vector<KV>& items, OpOpts opts = {});
  base::Result<std::string> GetLocalAddr();

  // The consistent paged read, with and without a watch from its generation on.
  base::Result<GetResponse> GetFull(const base::Context& ctx, std::string_view key,
                                    OpOpts opts = {});
  struct FullAndWatch {
    GetResponse Response;
    WatchChan Chan;
    StopFunc Stop;
  };
  base::Result<FullAndWatch> GetFullAndWatch(const base::Context& ctx, std::string_view key,
                                             OpOpts opts = {});
  // Returns after the watch's first full read; its failure is the final response.
  std::pair<WatchChan, StopFunc> Watch(const base::Context& ctx, std::string_view key,
                                       OpOpts opts = {});
  // Stops every running watch; the context's error when it ends first.
  base::Error Close(const base::Context& ctx);

  struct Core;

 private:
  explicit Client(std::shared_ptr<Core> c) : core_(std::move(c)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace korvel::kvstore
