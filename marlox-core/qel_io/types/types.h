// Host and cluster ids of the storage cluster. NodeId's text form is 16 lower-case
// hexadecimal digits, zero-padded: every node id of the system has this form.
// Plain values; thread-compatible.
#pragma once

#include <cstdint>
#include <string>

namespace korvel::qel_io::types {

// Where the node's host id lives.
inline constexpr char kHostIdPath[] = "/etc/belvarin/host_id";

struct NodeId {
  uint64_t id = 0;

  std::string String() const;
  // Reads the host id through the library from kHostIdPath; true on success.
  bool LoadHostId() { return LoadHostIdFrom(kHostIdPath); }
  bool LoadHostIdFrom(const char* path);
};

// Matches the library's 16-byte cluster id; nothing sets one.
struct ClusterId {
  uint64_t Val[2] = {0, 0};
  void Init(uint64_t a, uint64_t b) {
    Val[0] = a;
    Val[1] = b;
  }
};

}  // namespace korvel::qel_io::types
