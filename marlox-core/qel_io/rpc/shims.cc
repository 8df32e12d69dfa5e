/*
 * Carries calls from task threads to the library's loop thread and completions back. Submit, fini
 * and free are handed over as jobs; each leads to reqProcessed, which wakes the RequestTable entry
 * keyed by the message or client address. The caller must register that event before the call,
 * because a wake-up without one aborts. Allocation, release and address lookup run in place under
 * LibraryContext.
 */
#include "marlox-core/qel_io/rpc/shims.h"

#include "marlox-core/qel_io/rpc/rpc.h"

namespace {

constexpr uint32_t kLibraryBit = 0x80000000u;

// A shim's return value is computed before the destructor leaves the context, so a library call in
// the return statement is still covered.
struct LibraryContext {
  explicit LibraryContext(qel_process* p) : proc(p) { qel_move_to_coroutine(proc); }
  ~LibraryContext() { qel_move_from_coroutine(proc); }
  qel_process* proc;
};

}  // namespace

extern "C" {

qel_rpc_engine* create_rpc_engine(qel_process* proc, int role) {
  qel_rpc_engine* eng = qel_rpc_engine_alloc();
  if (eng) qel_rpc_engine_init(proc, eng, role);
  return eng;
}

void submit_msg(qel_rpc_engine* eng, mds_client* client, qel_msg* msg) {
  qel_call_in_job2(eng->proc, submit_msg_, client, msg);
}

void submit_msg_(void* c, void* m) {
  auto* client = static_cast<mds_client*>(c);
  auto* msg = static_cast<qel_msg*>(m);
  auto* hdr = static_cast<qel_rpc_hdr*>(msg->get_chunk(msg, 0));
  msg->done = mds_msg_done;
  // A reply left from an earlier attempt is let go here; mds_msg_done had taken the hold on it.
  if (msg->response) {
    qel_msg_io_end(msg->response);
    msg->response = nullptr;
  }
  if (!msg->rpc) {
    mds_submit(client, msg);
    return;
  }
  // A resubmission: a fresh transaction id, a cleared code, the old connection let go.
  qel_xid xid;
  qel_rpc_get_new_xid(client->rpc->eng, &xid);
  hdr->xid_origin = xid.origin;
  hdr->xid_val = xid.val;
  // For example, 0x80000005 becomes 0x80000000, which is_msg_failed reads as no failure.
  msg->error &= kLibraryBit;
  qel_rpc* old = msg->rpc;
  msg->rpc = nullptr;
  mds_submit(client, msg);
  qel_rpc_put(old);
}

void mds_msg_done(qel_msg* msg) {
  // The hold must come before the wake-up, since the woken task may read or release the reply at
  // once.
  if (msg->response) qel_msg_io_sched(msg->response);  // the reply outlives the library's
  reqProcessed(msg);
}

void mds_fini(qel_rpc_engine* eng, mds_client* client) {
  qel_call_in_job(eng->proc, mds_fini_, client);
}

void mds_fini_(void* c) {
  mds_client_fini(static_cast<mds_client*>(c));
  reqProcessed(c);
}

void mds_free(qel_rpc_engine* eng, mds_client* client) {
  qel_call_in_job(eng->proc, mds_free_, client);
}

void mds_free_(void* c) {
  auto* client = static_cast<mds_client*>(c);
  qel_rpc* rpc = client->rpc;
  if (rpc) {
    // A count of 1 is the client's own reference, so the connection is destroyed directly;
    // otherwise the bug is reported and only that reference is put.
    if (rpc->refcnt == 1) {
      rpc->refcnt = 0;
      qel_rpc_destroy(rpc);
    } else {
      qel_bug_at(__FILE__, __LINE__, "connection of a freed client still referenced");
      qel_rpc_put(rpc);
    }
  }
  __qel_free(client);
  // The client is already freed; its address serves only as the key and is not dereferenced.
  reqProcessed(c);
}

qel_msg* mds_alloc_msg(qel_rpc_engine* eng, mds_client* client, uint32_t type, uint32_t size) {
  LibraryContext l(eng->proc);
  return mds_client_alloc_msg(client, type, size);
}

int mds_get_local_addr(qel_rpc_engine* eng, mds_client* client, char* buf, int len) {
  LibraryContext l(eng->proc);
  qel_rpc* rpc = client->rpc;
  if (!rpc || (rpc->state != QEL_RPC_CONNECT && rpc->state != QEL_RPC_WORK)) return -107;
  _QEL_NET_ADDR_T addr;
  int rc = qel_rpc_get_local_addr(rpc, &addr);
  if (rc != 0) return rc;
  if (qel_format_netaddr(buf, len, &addr) < 0) return -22;
  return 0;
}

void release_msg(qel_process* proc, qel_msg* msg) {
  LibraryContext l(proc);
  if (msg->response) qel_msg_io_end(msg->response);
  msg->response = nullptr;
  qel_free_msg(msg);
}

void* msg_inline_head(qel_msg* msg) { return msg->get_chunk(msg, 0); }

qel_msg* get_msg_response(qel_msg* msg) { return msg->response; }

int is_msg_failed(qel_msg* msg) { return (msg->error & ~kLibraryBit) != 0; }

uint32_t msg_error_code(qel_msg* msg) { return msg->error & ~kLibraryBit; }

void reqProcessed(void* obj) { korvel::qel_io::rpc::RequestTable().Wakeup(obj); }

void clntHandleMsgResp(qel_msg* msg) { korvel::qel_io::rpc::RequestTable().Wakeup(msg); }

void notifyEpAttached(void* ep) { korvel::qel_io::rpc::EndpointTable().Wakeup(ep); }

void notifyEpClosed(void* ep) { korvel::qel_io::rpc::EndpointTable().Wakeup(ep); }

}  // extern "C"
