// The C shims between the binding and the storage library. Each says on which thread it
// runs: "caller" shims run on the requesting task's thread (those marked "in library
// context" take the process's library context around their calls); the "_"-suffixed jobs
// and mds_msg_done run on the library's loop thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sim/qel.h"

extern "C" {

// Caller's thread.
qel_rpc_engine* create_rpc_engine(qel_process* proc, int role);
void submit_msg(qel_rpc_engine* eng, mds_client* client, qel_msg* msg);
void mds_fini(qel_rpc_engine* eng, mds_client* client);
void mds_free(qel_rpc_engine* eng, mds_client* client);
qel_msg* mds_alloc_msg(qel_rpc_engine* eng, mds_client* client, uint32_t type, uint32_t size);
int mds_get_local_addr(qel_rpc_engine* eng, mds_client* client, char* buf, int len);
void release_msg(qel_process* proc, qel_msg* msg);
void* msg_inline_head(qel_msg* msg);
qel_msg* get_msg_response(qel_msg* msg);
int is_msg_failed(qel_msg* msg);
uint32_t msg_error_code(qel_msg* msg);

// Library thread.
void submit_msg_(void* client, void* msg);
void mds_msg_done(qel_msg* msg);
void mds_fini_(void* client);
void mds_free_(void* client);

// Exported to the library: wake the request or endpoint table.
void reqProcessed(void* obj);
void clntHandleMsgResp(qel_msg* msg);
void notifyEpAttached(void* ep);
void notifyEpClosed(void* ep);
}
