// The socket form of the stand-in's messages: a frame is the message itself, `len` first.
// Besides type-576 messages two frames of 32 bytes travel: a hello in each direction right
// after connecting (the client's says whether it is pinned to the server it dialled, the
// server's gives its instance, new at every start) and a ping that the server echoes. A
// reply frame carries its completion code at 24 and, at 28, whether a reply is attached
// (without one, the frame is only the request's header). Pure helpers, any thread.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace korvel::sim {

inline constexpr uint32_t kHelloType = 1, kPingType = 2;
inline constexpr uint32_t kControlFrame = 32;
inline constexpr size_t kFrameCodeAt = 24, kFrameHasReplyAt = 28, kFrameWordAt = 32 - 8;
inline constexpr uint32_t kMaxFrame = 1 << 20;

// A 32-byte frame of that type carrying one word (pinned or instance) at 24.
std::string ControlFrame(uint32_t type, uint64_t word);

// Whole reads and writes of a blocking socket; false on an error or the peer's close.
bool WriteAll(int fd, const void* p, size_t n);
bool ReadAll(int fd, void* p, size_t n);

// Reads one frame whose len lies within [min_len, kMaxFrame]; false (nothing allocated
// from the length) when it does not, or on an error.
bool ReadFrame(int fd, uint32_t min_len, std::string& out);

// A "host:port" or "[v6]:port" as a socket address (false when it is neither), and back.
bool ToSockaddr(const std::string& text, sockaddr_storage& ss, socklen_t& len);
std::string FormatSockaddr(const sockaddr_storage& ss);

}  // namespace korvel::sim
