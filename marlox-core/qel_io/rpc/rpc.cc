/*
 * Wraps library engines and messages in C++ objects and owns the two wait tables that the C shims
 * wake. Msg reads length and type straight from the header at the start of the message's first
 * chunk, while ClntReqMsg reaches the reply and error code through the shims. These accessors pass
 * the message pointer on, so they may be used only before the last Release clears it.
 */
#include "marlox-core/qel_io/rpc/rpc.h"

#include <fmt/format.h>

#include "marlox-core/qel_io/qelerr/error.h"
#include "marlox-core/qel_io/rpc/shims.h"

namespace korvel::qel_io::rpc {
namespace {

// Made when the package initialises; they live for the whole process.
utils::WaitCluster* const endpoint_table = utils::NewWaitCluster().release();
utils::WaitCluster* const request_table = utils::NewWaitCluster().release();

}  // namespace

utils::WaitCluster& EndpointTable() { return *endpoint_table; }
utils::WaitCluster& RequestTable() { return *request_table; }

std::string String(Role_t r) {
  static constexpr const char* kNames[] = {"TEST", "CLNT", "CS", "MDS", "TOOL", "SVC"};
  if (r < std::size(kNames)) return kNames[r];
  return fmt::format("<unknown role {}>", static_cast<int>(r));
}

std::string String(EpState_t s) {
  static constexpr const char* kNames[] = {"UNCONN", "CONNECT", "AUTH",     "AUTHWAIT", "APPWAIT",
                                           "WORK",   "HOLDDOWN", "ABORT", "DESTROY"};
  // The enum's underlying type is signed, so a negative value is turned away before the cast would
  // make it huge.
  if (s >= 0 && static_cast<size_t>(s) < std::size(kNames)) return kNames[s];
  return fmt::format("<unknown state {}>", static_cast<int>(s));
}

Engine Engine::NewEngine(const event_loop::EvtLoop& loop, Role_t role) {
  return Engine(create_rpc_engine(loop.CPtr(), role));
}

uint8_t* Msg::Body() const { return static_cast<uint8_t*>(msg_inline_head(m_)); }
uint32_t Msg::Size() const { return reinterpret_cast<const qel_rpc_hdr*>(Body())->len; }
uint32_t Msg::Type() const { return reinterpret_cast<const qel_rpc_hdr*>(Body())->type; }

void ClntReqMsg::Get() {
  // The new count must be at least 2: a live message goes from 1 to 2, a released one from 0 to 1
  // and aborts.
  int32_t n = refCnt_.fetch_add(1) + 1;
  if (n < 2) utils::Panic(fmt::format("getting already released message, refCnt: {}", n));
}

void ClntReqMsg::Release() {
  int32_t n = refCnt_.fetch_sub(1) - 1;
  if (n < 0) utils::Panic(fmt::format("releasing already released message, refCnt: {}", n));
  if (n > 0) return;
  release_msg(proc_, m_);
  m_ = nullptr;
  proc_ = nullptr;
  if (done_) done_();
}

std::optional<Msg> ClntReqMsg::GetResponse() const {
  qel_msg* r = get_msg_response(m_);
  if (!r) return std::nullopt;
  return Msg(r);
}

bool ClntReqMsg::IsFailed() const { return is_msg_failed(m_) != 0; }

base::Error ClntReqMsg::GetError() const { return qelerr::Make(msg_error_code(m_)); }

}  // namespace korvel::qel_io::rpc
