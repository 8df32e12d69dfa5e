// Test support: a loopback HTTP(S) server standing in for the problem-report server. It
// answers POST /korvel with a set status and body and records what each upload carried.
#pragma once

#include <fmt/format.h>
#include <httplib.h>

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/base/chan.h"

namespace korvel::problemreport::testing {

// What the server saw of one upload.
struct seen {
  std::string method, target, content_type, transfer_encoding;
  bool has_length = false, has_expect = false;
  std::string part_name, file_name, part_type, data;
  bool whole = false;  // the body arrived complete
};

// A loopback server on 127.0.0.1 answering POST /korvel with a set status and body. With
// `stall`, a handler announces the request on `arrived` and answers only once `release`
// is closed.
class loopback {
 public:
  explicit loopback(std::unique_ptr<httplib::Server> svr, int status = 200, std::string body = "",
                    bool stall = false)
      : svr_(std::move(svr)), status_(status), body_(std::move(body)), stall_(stall) {
    svr_->Post("/korvel", [this](const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& reader) {
      seen s;
      s.method = req.method;
      s.target = req.target;
      s.content_type = req.get_header_value("Content-Type");
      s.transfer_encoding = req.get_header_value("Transfer-Encoding");
      s.has_length = req.has_header("Content-Length");
      s.has_expect = req.has_header("Expect");
      if (stall_) {
        arrived.Send(base::Unit{});
        release.Recv();
      }
      s.whole = reader(
          [&](const httplib::MultipartFormData& f) {
            s.part_name = f.name;
            s.file_name = f.filename;
            s.part_type = f.content_type;
            return true;
          },
          [&](const char* d, size_t n) {
            s.data.append(d, n);
            return true;
          });
      seen_.TrySend(std::move(s));
      res.status = status_;
      res.set_content(body_, "text/plain");
    });
    port_ = svr_->bind_to_any_port("127.0.0.1");
    thread_ = std::jthread([this] { svr_->listen_after_bind(); });
  }
  ~loopback() {
    release.Close();
    // stop() only works on a running server; the listener starts at once.
    while (!svr_->is_running()) std::this_thread::yield();
    svr_->stop();
  }

  std::string URL(std::string_view scheme = "http") const {
    return fmt::format("{}://127.0.0.1:{}/korvel?node=1", scheme, port_);
  }
  seen Seen() { return *seen_.Recv(); }

  base::Chan<base::Unit> arrived{0};
  base::Chan<base::Unit> release{0};

 private:
  std::unique_ptr<httplib::Server> svr_;
  const int status_;
  const std::string body_;
  const bool stall_;
  int port_ = 0;
  base::Chan<seen> seen_{8};
  std::jthread thread_;
};

}  // namespace korvel::problemreport::testing
