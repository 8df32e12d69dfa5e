// The C-callable face of the storage-cluster stand-in: the process/event-loop, RPC engine,
// metadata-server client, message, log-hook and host-id calls that the binding in
// marlox-core makes, with the object fields it reads and writes. Written for this tree
// from what the binding needs; the rest of each object is private to the stand-in.
//
// Threads: every process runs one loop thread that executes queued jobs in FIFO order,
// holding the process's recursive library-context mutex while a job or a completion
// runs (never while it waits for work). qel_move_to_coroutine/qel_move_from_coroutine
// take and give back that mutex, also before the loop ever ran. Completions (`done` of
// a message) run on the loop thread only, exactly once per mds_submit.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Connection states, as qel_rpc.state carries them.
enum {
  QEL_RPC_UNCONN = 0,
  QEL_RPC_CONNECT = 1,
  QEL_RPC_AUTH = 2,
  QEL_RPC_AUTHWAIT = 3,
  QEL_RPC_APPWAIT = 4,
  QEL_RPC_WORK = 5,
  QEL_RPC_HOLDDOWN = 6,
  QEL_RPC_ABORT = 7,
  QEL_RPC_DESTROY = 8,
};

// Every message starts with this header; len and type are set at allocation.
typedef struct qel_rpc_hdr {
  uint32_t len;
  uint32_t type;
  uint64_t xid_origin;
  uint64_t xid_val;
} qel_rpc_hdr;

typedef struct qel_xid {
  uint64_t origin;
  uint64_t val;
} qel_xid;

typedef struct QEL_CLUSTER_ID_T {
  uint64_t val[2];
} QEL_CLUSTER_ID_T;

// A network address: type 4 or 6, then the address bytes and the port.
typedef struct _QEL_NET_ADDR_T {
  uint32_t type;
  uint8_t data[20];
} _QEL_NET_ADDR_T;

struct qel_process_impl;
struct qel_rpc_impl;
struct qel_msg_impl;

typedef struct qel_process {
  int loop_enter;  // non-zero while the event loop runs; read and written atomically
  struct qel_process_impl* impl;
} qel_process;

typedef struct qel_rpc_engine {
  qel_process* proc;
} qel_rpc_engine;

typedef struct qel_rpc_params {
  uint32_t max_msg_size;  // header included
} qel_rpc_params;

// One connection; the fields are touched only in library context.
typedef struct qel_rpc {
  int state;
  int refcnt;
  qel_rpc_engine* eng;
  qel_rpc_params params;
  struct qel_rpc_impl* impl;
} qel_rpc;

typedef struct qel_msg qel_msg;
struct qel_msg {
  uint32_t error;  // low 31 bits: the code; bit 31 belongs to the library
  qel_msg* response;
  qel_rpc* rpc;
  int _iocount;
  void* (*get_chunk)(qel_msg* m, size_t offset);
  void (*done)(qel_msg* m);
  struct qel_msg_impl* impl;
};

typedef struct mds_client {
  qel_rpc* rpc;
  struct mds_client_impl* impl;
} mds_client;

// Process and event loop.
int qel_check_build_version(const char* version);
int qel_process_alloc_(qel_process** proc);
int qel_process_start(qel_process* proc, const char* name);
void qel_process_terminate(qel_process* proc);
int qel_process_wait(qel_process* proc);
void qel_process_fini(qel_process* proc);
void qel_process_free(qel_process* proc);
int qel_process_set_thread_attr(qel_process* proc, const pthread_attr_t* attr);
void __qel_free(void* p);
void qel_call_in_job(qel_process* proc, void (*fn)(void*), void* arg);
void qel_call_in_job2(qel_process* proc, void (*fn)(void*, void*), void* a, void* b);
void qel_move_to_coroutine(qel_process* proc);
void qel_move_from_coroutine(qel_process* proc);

// RPC engine and connections.
qel_rpc_engine* qel_rpc_engine_alloc(void);
int qel_rpc_engine_init(qel_process* proc, qel_rpc_engine* eng, int role);
void qel_rpc_get(qel_rpc* rpc);
void qel_rpc_put(qel_rpc* rpc);
void qel_rpc_destroy(qel_rpc* rpc);
void qel_rpc_get_new_xid(qel_rpc_engine* eng, qel_xid* xid);
int qel_rpc_get_local_addr(qel_rpc* rpc, _QEL_NET_ADDR_T* addr);
int qel_parse_netaddr(const char* text, _QEL_NET_ADDR_T* addr);
int qel_format_netaddr(char* buf, int len, const _QEL_NET_ADDR_T* addr);

// Metadata-server client.
mds_client* mds_client_alloc(void);
int qel_init_client_env(const char* cluster, qel_rpc_engine* eng, mds_client* client,
                        void* reserved);
void mds_client_set_target(mds_client* client, const _QEL_NET_ADDR_T* addr);
void mds_client_set_conn_timeout(mds_client* client, uint64_t ms);
qel_msg* mds_client_alloc_msg(mds_client* client, uint32_t type, uint32_t size);
void mds_submit(mds_client* client, qel_msg* msg);
void mds_client_fini(mds_client* client);

// Messages.
void qel_msg_io_sched(qel_msg* msg);
void qel_msg_io_end(qel_msg* msg);
void qel_free_msg(qel_msg* msg);

// Errors, assertions, host id, logging, profiler.
const char* qel_strerror(int code);
int qel_errno_to_err(int err);
void qel_bug_at(const char* file, int line, const char* what);
int qel_load_host_id(uint64_t* id, const char* path);
extern int __qel_log_level;
typedef void (*qel_log_handler_t)(int level, const char* buf, int len);
void qel_set_log_handler(qel_log_handler_t handler);
void qel_profile_enable(int on);

#ifdef __cplusplus
}
#endif
