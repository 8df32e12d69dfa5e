// The single requests of Client and the submission they share.
#include <cstdlib>

#include "marlox-core/kvstore/internal.h"
#include "marlox-core/qel_io/qelerr/error.h"
#include "marlox-core/qel_io/utils/wait.h"

namespace korvel::kvstore {
namespace {

using qel_io::rpc::Msg;
using qel_io::rpc::MDSClient;

// Besides the codes these functions make themselves, kGenMismatch is also matched against errors
// that come back from Put.
constexpr uint32_t kMalformed = 2, kNotFound = 8, kExists = 70, kGenMismatch = 203;

// The generation of the first reply item of a single-item write.
base::Result<PutResponse> readItemGen(const Msg& reply) {
  // This check has to come first: replyStorageGeneration reads bytes 56 to 63 without looking at
  // the length.
  if (base::Error e = checkReply(reply)) return base::Unexpected(e);
  PutResponse r{replyStorageGeneration(reply), 0};
  bool first = true;
  // The walk goes on past the first item, so a bound broken in a later item still fails the write.
  base::Error e = onEachItem(reply, [&](const KV& kv) -> base::Error {
    if (first) r.Generation = kv.Generation;
    first = false;
    return nullptr;
  });
  if (e) return base::Unexpected(e);
  if (first) return base::Unexpected(qel_io::qelerr::Make(kMalformed));  // no item at 104
  return r;
}

// Shared path of the single-key writes and KeepAlive. zeroCode is the error reported when the
// reply's item carries generation 0: Put passes 203, Delete passes 8. KeepAlive passes 0, which
// turns the test off and returns the generation as it came.
base::Result<PutResponse> single(MDSClient& mds, const base::Context& ctx, Op op,
                                 std::string_view key, std::optional<std::string_view> value,
                                 const OpOpts& opts, uint32_t zeroCode) {
  auto b = newMessage(mds, op, key, value, opts);
  if (!b) return base::Unexpected(b.error());
  PutResponse out;
  base::Error e = submit(mds, ctx, b->msg, [&](const Msg& reply) -> base::Error {
    auto r = readItemGen(reply);
    if (!r) return r.error();
    if (zeroCode != 0 && r->Generation == 0) return qel_io::qelerr::Make(zeroCode);
    out = *r;
    return nullptr;
  });
  if (e) return base::Unexpected(e);
  return out;
}

// Shared path of the multi-key writes. Items follow the order of the reply, and a generation of 0
// is handed to the caller as it is, where single could turn it into an error. A reply that breaks
// off halfway yields the error alone, without the items gathered up to then.
base::Result<MultiKeyResponse> multi(MDSClient& mds, const base::Context& ctx, Op op,
                                     const std::vector<KV>& items, const OpOpts& opts) {
  auto b = newMultiMessage(mds, op, items, opts);
  if (!b) return base::Unexpected(b.error());
  MultiKeyResponse out;
  base::Error e = submit(mds, ctx, b->msg, [&](const Msg& reply) -> base::Error {
    if (base::Error e = checkReply(reply)) return e;
    out.StorageGeneration = replyStorageGeneration(reply);
    return onEachItem(reply, [&](const KV& kv) -> base::Error {
      out.Items.push_back(Item{kv.Key, kv.Generation});
      return nullptr;
    });
  });
  if (e) return base::Unexpected(e);
  return out;
}

}  // namespace

// Has one exit, so the message is released whether the submission, the reply or read failed. read
// gets the reply in place and must copy what it wants to keep, because the bytes belong to the
// message.
base::Error submit(MDSClient& mds, const base::Context& ctx, const MsgPtr& msg,
                   const std::function<base::Error(const Msg&)>& read) {
  base::Error e = mds.SubmitMsg(ctx, msg);
  if (!e) {
    auto reply = msg->GetResponse();
    // A submission that succeeded but left no reply counts as malformed, code 2.
    e = reply ? read(*reply) : qel_io::qelerr::Make(kMalformed);
  }
  msg->Release();
  return e;
}

// Returns the context as prepare() left it, with the op and the end key really sent. For prefix
// "ab" that is OpGetRange with val "ac", which a caller can use to ask for the next page.
base::Result<std::pair<GetResponse, opCtx>> get(MDSClient& mds, const base::Context& ctx,
                                                std::string_view key, const OpOpts& opts) {
  auto b = newMessage(mds, OpGet, key, std::nullopt, opts);
  if (!b) return base::Unexpected(b.error());
  GetResponse out;
  base::Error e = submit(mds, ctx, b->msg, [&](const Msg& reply) -> base::Error {
    if (base::Error e = checkReply(reply)) return e;
    out.StorageGeneration = replyStorageGeneration(reply);
    out.More = (replyFlags(reply) & ReplyFlagMore) != 0;
    return onEachItem(reply, [&](const KV& kv) -> base::Error {
      out.KVs.push_back(kv);
      return nullptr;
    });
  });
  if (e) return base::Unexpected(e);
  return std::pair{std::move(out), std::move(b->ctx)};
}

// Calls new directly because the constructor is private and out of reach for make_unique.
std::unique_ptr<Client> Client::NewClient(MDSClient* mds, base::Clock& clock) {
  if (!mds) qel_io::utils::Panic("kv: mds is nil");
  return std::unique_ptr<Client>(new Client(std::make_shared<Core>(mds, clock)));
}

base::Result<PutResponse> Client::Put(const base::Context& ctx, std::string_view key,
                                      std::string_view value, OpOpts opts) {
  return single(*core_->mds, ctx, OpPut, key, value, opts, kGenMismatch);
}

// A Put bound to item generation 1, with a mismatch renamed. The option is added last, so it
// overrides a generation given by the caller. If "a" exists, Put fails with 203 and Create returns
// 70; other errors pass unchanged.
base::Result<PutResponse> Client::Create(const base::Context& ctx, std::string_view key,
                                         std::string_view value, OpOpts opts) {
  auto r = Put(ctx, key, value, with(std::move(opts), {WithItemGeneration(1)}));
  if (!r && qel_io::qelerr::CodeOf(r.error()) == kGenMismatch) {
    return base::Unexpected(qel_io::qelerr::Make(kExists));
  }
  return r;
}

// Fetches one page only; More in the result tells whether the range goes on.
base::Result<GetResponse> Client::Get(const base::Context& ctx, std::string_view key,
                                      OpOpts opts) {
  auto r = get(*core_->mds, ctx, key, opts);
  if (!r) return base::Unexpected(r.error());
  return std::move(r->first);
}

base::Result<KeepAliveResponse> Client::KeepAlive(const base::Context& ctx, std::string_view key,
                                                  OpOpts opts) {
  return single(*core_->mds, ctx, OpKeepAlive, key, std::nullopt, opts, 0);
}

// FlagSingleKey is OR-ed into the message flags, so flags set by the caller stay.
base::Result<DeleteResponse> Client::Delete(const base::Context& ctx, std::string_view key,
                                            OpOpts opts) {
  return single(*core_->mds, ctx, OpDelete, key, std::nullopt,
                with(std::move(opts), {WithFlags(FlagSingleKey)}), kNotFound);
}

base::Result<MultiPutResponse> Client::MultiPut(const base::Context& ctx,
                                                const std::vector<KV>& items, OpOpts opts) {
  return multi(*core_->mds, ctx, OpPut, items, opts);
}

base::Result<MultiDeleteResponse> Client::MultiDelete(const base::Context& ctx,
                                                      const std::vector<KV>& items,
                                                      OpOpts opts) {
  return multi(*core_->mds, ctx, OpDelete, items, opts);
}

base::Result<std::string> Client::GetLocalAddr() { return core_->mds->GetLocalAddr(); }

}  // namespace korvel::kvstore
