// The exchange between the daemon and its upload helper (korvel-pr-upload). The daemon runs
// each upload in that short-lived child: the packaged HTTP client and the TLS, Kerberos,
// LDAP and IDN libraries it pulls in are some 15 MiB of code that the daemon's memory lock
// would otherwise pin for its whole life, for an upload that happens rarely.
//
// On the helper's standard input the daemon writes the request head (the URL and the CA
// file, one line each) and then the archive in frames (a 4-byte big-endian length, then that
// many bytes), ended by an empty frame. Input that ends before the empty frame is a daemon
// that went away: the helper aborts the upload rather than let the server file a report
// that looks whole but is cut. The helper answers with one outcome on its standard output.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/stream.h"

namespace korvel::problemreport {

// At most this many bytes of a 200 reply are kept: the report id is at its start.
inline constexpr size_t kReplyBytes = 64;

struct UploadRequest {
  std::string url;
  std::string caFile;  // empty: the system's certificate authorities
};

// What the upload came to.
struct UploadOutcome {
  // "" when the exchange went as planned (a reply cut off after kReplyBytes included);
  // "setup" when the request could not be made; "send" when the transfer failed.
  std::string failure;
  std::string error;       // the HTTP client's text for the failure
  long code = 0;           // the response's status code; 0 without a response
  std::string statusLine;  // of the last response head, without the protocol
  std::string reply;       // at most kReplyBytes of a 200 reply's body

  bool operator==(const UploadOutcome&) const = default;
};

// The request head; the frames follow it.
std::string EncodeUploadRequest(const UploadRequest& req);
// One frame of archive bytes; an empty span is the end frame.
std::string EncodeFrame(std::span<const char> data);
std::string EncodeUploadOutcome(const UploadOutcome& o);
std::optional<UploadOutcome> DecodeUploadOutcome(std::string_view text);

// The helper's side of standard input: the request head, then the archive from the frames.
class UploadInput : public base::Reader {
 public:
  explicit UploadInput(int fd) : fd_(fd) {}
  // Reads the head; fails when the input ends first or a line is longer than 64 KiB.
  base::Result<UploadRequest> ReadRequest();
  // The archive's bytes; EndOfStream at the end frame, UnexpectedEnd when the input ends
  // before it.
  base::Result<size_t> Read(std::span<char> buf) override;

 private:
  // Makes at least n bytes available in buf_ from pos_; false at the end of the input.
  base::Result<bool> fill(size_t n);

  const int fd_;
  std::string buf_;
  size_t pos_ = 0;
  uint32_t frameLeft_ = 0;
  bool ended_ = false;  // the end frame was read
};

}  // namespace korvel::problemreport
