// What the request layer and the watch stream of kvstore share. Not for callers.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "marlox-core/kvstore/kvstore.h"

namespace korvel::kvstore {

using MsgPtr = std::shared_ptr<qel_io::rpc::ClntReqMsg>;

// The client's record of one running watch.
struct watchContext {
  base::CancelFunc cancel;
  base::Chan<base::Unit> done;  // closed when the watch has ended
};

struct Client::Core {
  Core(qel_io::rpc::MDSClient* m, base::Clock& c) : mds(m), clock(c) {}
  qel_io::rpc::MDSClient* const mds;
  base::Clock& clock;
  // watchersLock guards watchers and nextWatch.
  std::mutex watchersLock;
  std::map<uint64_t, watchContext> watchers;
  uint64_t nextWatch = 1;
};

// A built request: its message (one reference, the caller's) and its finished context.
struct Built {
  MsgPtr msg;
  opCtx ctx;
};

base::Result<Built> newMessage(qel_io::rpc::MDSClient& mds, Op op, std::string_view key,
                               std::optional<std::string_view> value, const OpOpts& opts);
base::Result<Built> newMultiMessage(qel_io::rpc::MDSClient& mds, Op op,
                                    const std::vector<KV>& items, const OpOpts& opts);

// Hands each item of a reply to fn in order, every bound checked against the reply's own
// length; code 2 at the first violation (after the items before it were handed over).
base::Error onEachItem(const qel_io::rpc::Msg& reply,
                       const std::function<base::Error(const KV&)>& fn);
// Code 2 for a reply shorter than its fixed part; the two readers below need it checked.
base::Error checkReply(const qel_io::rpc::Msg& reply);
uint64_t replyStorageGeneration(const qel_io::rpc::Msg& reply);
uint32_t replyFlags(const qel_io::rpc::Msg& reply);

// Submits a built request and reads its reply with read before the message is released.
base::Error submit(qel_io::rpc::MDSClient& mds, const base::Context& ctx, const MsgPtr& msg,
                   const std::function<base::Error(const qel_io::rpc::Msg&)>& read);

// One GET (or ranged GET) with its finished request context.
base::Result<std::pair<GetResponse, opCtx>> get(qel_io::rpc::MDSClient& mds,
                                                const base::Context& ctx, std::string_view key,
                                                const OpOpts& opts);

// Options plus more options.
inline OpOpts with(OpOpts opts, std::initializer_list<OpOpt> more) {
  opts.insert(opts.end(), more.begin(), more.end());
  return opts;
}

}  // namespace korvel::kvstore
