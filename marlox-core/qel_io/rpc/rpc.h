// The RPC engine, request messages and the wait tables of the storage-library binding.
//
// ClntReqMsg: a request message with a reference count, 1 at allocation. Get adds one,
// Release drops one; the last Release frees the library message (with the reply the
// binding held) and runs `done` (for messages of MDSClient::AllocMsg: give the client's
// in-flight slot back). The C++ object stays valid while a shared_ptr holds it, but after
// its count reached 0 it must not be used. Get and Release may race from any threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "marlox-core/qel_io/event_loop/evt_loop.h"
#include "marlox-core/qel_io/utils/wait.h"
#include "pkg/base/error.h"
#include "sim/qel.h"

namespace korvel::qel_io::rpc {

// RPC roles; the backend's engines take RoleTool.
enum Role_t : uint8_t { RoleTest = 0, RoleClnt = 1, RoleCS = 2, RoleMDS = 3, RoleTool = 4,
                        RoleSvc = 5 };
std::string String(Role_t r);

// Connection states as the library reports them.
enum EpState_t : int { EpUnconn = 0, EpConnect = 1, EpAuth = 2, EpAuthWait = 3, EpAppWait = 4,
                       EpWork = 5, EpHoldDown = 6, EpAbort = 7, EpDestroy = 8 };
std::string String(EpState_t s);

// The process-wide wait tables: endpoints (unused by the system) and requests (message
// completion, and the metadata-server client's finish and free jobs).
utils::WaitCluster& EndpointTable();
utils::WaitCluster& RequestTable();

class Engine {
 public:
  static Engine NewEngine(const event_loop::EvtLoop& loop, Role_t role);
  qel_rpc_engine* CPtr() const { return eng_; }

 private:
  explicit Engine(qel_rpc_engine* e) : eng_(e) {}
  qel_rpc_engine* eng_;  // freed with its process
};

// A library message as the program reads it: the 24-byte header, then the payload.
class Msg {
 public:
  explicit Msg(qel_msg* m) : m_(m) {}
  uint8_t* Body() const;  // the header
  uint32_t Size() const;  // len
  uint32_t Type() const;
  uint8_t* Payload() const { return Body() + sizeof(qel_rpc_hdr); }
  uint32_t PayloadSize() const { return Size() - sizeof(qel_rpc_hdr); }
  qel_msg* CPtr() const { return m_; }

 protected:
  qel_msg* m_;
};

class ClntReqMsg : public Msg {
 public:
  ClntReqMsg(qel_msg* m, qel_process* proc, std::function<void()> done)
      : Msg(m), proc_(proc), done_(std::move(done)) {}

  void Get();      // aborts when the message was already released
  void Release();  // frees at 0; aborts below 0
  std::optional<Msg> GetResponse() const;
  bool IsFailed() const;
  base::Error GetError() const;
  int32_t RefCountForTest() const { return refCnt_.load(); }

 private:
  qel_process* proc_;
  std::atomic<int32_t> refCnt_{1};
  std::function<void()> done_;
};

}  // namespace korvel::qel_io::rpc
