// MDSClient: the metadata-server client that carries every key-value request.
//
// States: open (messages are allocated and submitted) -> closing (Close began: both are
// refused with code 34 without reaching the library; messages in flight still complete
// and are released) -> finished -> freed. `closedc` closes exactly once, when the client
// is closing and no message of it is in flight.
//
// SubmitMsg blocks its task until the library completes the message or the context
// ends. A request whose context ends returns at once; its message is handed to a task
// owned by the process reaper that releases it after the library completed it, and
// Close waits for that. Codes 9 and 40 are retried after a fixed 300 ms pause on the
// client's clock, with no limit, until another outcome, Close or the end of the context.
//
// Any number of tasks may allocate and submit at once, also while and after Close runs
// (they get 34); only the owner calls Close. Close also works when the event loop
// never ran (a failed Start): it finishes and frees the client in library context.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "marlox-core/qel_io/rpc/rpc.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"

namespace korvel::qel_io::rpc {

class MDSClient {
 public:
  // "can't initialize MDS client: %d" when the library refuses the cluster.
  static base::Result<std::unique_ptr<MDSClient>> NewMDSClient(Engine eng,
                                                                std::string_view cluster,
                                                                base::Clock& clock);
  MDSClient(const MDSClient&) = delete;
  MDSClient& operator=(const MDSClient&) = delete;

  // Pins the client to one metadata server ("host:port" or "[v6]:port"); before Start.
  base::Error SetTarget(std::string_view address);
  // The local address of the client's connection, "host:port".
  base::Result<std::string> GetLocalAddr();
  void SetConnectionTimeout(base::Duration d);
  // A new request of the library message type and total size (header included).
  base::Result<std::shared_ptr<ClntReqMsg>> AllocMsg(uint32_t type, uint32_t size);
  base::Error SubmitMsg(const base::Context& ctx, const std::shared_ptr<ClntReqMsg>& msg);
  uint32_t MaxMsgSize() const;
  // Finishes and frees the client once every message of it was released; a second call
  // does nothing.
  void Close();

  int64_t InFlightForTest();

 private:
  MDSClient(Engine eng, mds_client* mds, base::Clock& clock)
      : eng_(eng), mds_(mds), clock_(clock) {}
  void giveSlot();
  // Runs a finish or free job and waits for it: on the loop, or here when it never ran.
  void runJob(void (*queue)(qel_rpc_engine*, mds_client*), void (*job)(void*));

  const Engine eng_;
  mds_client* mds_;  // null after Close
  base::Clock& clock_;
  const base::Chan<base::Unit> closedc_{0};
  // mu_ guards closing_, inFlight_ and the closing of closedc_.
  std::mutex mu_;
  bool closing_ = false;
  int64_t inFlight_ = 0;  // messages allocated and not yet released
};

}  // namespace korvel::qel_io::rpc
