// The small requests of the node agent:
//  - adapter: runs one operation as the request's Do;
//  - newErrorlessAdapter: an adapter whose operation cannot fail (messages that are only
//    logged and deleted);
//  - extraAdapter: wraps a held problem-report request so that it is run or dropped exactly
//    once (doFunc/dropFunc release the hold); coredump reaches the wrapped request's own
//    coredump step when it has one;
//  - newDrop: what a message received before a reboot request becomes: it releases a held
//    request at once and, when run, only logs, so the message is deleted unexecuted.
// Each object is used by one task at a time.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pkg/korvel/monitor/request.h"
#include "pkg/korvel/monitor/request_outcome.h"
#include "pkg/logging/logger.h"

namespace korvel::monitor {

class adapter : public request {
 public:
  explicit adapter(std::function<base::Error()> f) : f_(std::move(f)) {}
  base::Error Do() override { return f_(); }

 private:
  std::function<base::Error()> f_;
};

std::unique_ptr<request> newErrorlessAdapter(std::function<void()> f);

class extraAdapter : public request, public extra {
 public:
  extraAdapter(std::unique_ptr<request> req, std::function<base::Error(request&)> doFunc,
               std::function<void()> dropFunc)
      : req_(std::move(req)), doFunc_(std::move(doFunc)), dropFunc_(std::move(dropFunc)) {}
  base::Error Do() override { return doFunc_(*req_); }
  void drop() override { dropFunc_(); }
  base::Error coredump() override;
  request& wrapped() { return *req_; }

 private:
  std::unique_ptr<request> req_;
  std::function<base::Error(request&)> doFunc_;
  std::function<void()> dropFunc_;
};

std::unique_ptr<request> newDrop(const logging::Entry& log, std::unique_ptr<request> replaced,
                                 const std::string& msg_id);

}  // namespace korvel::monitor
