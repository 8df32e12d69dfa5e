// The metadata servers' membership from their status keys under "_/cluster", and the
// master-change delay that hides, for a grace period, leadership moving onto the local
// node.
//
// membership: ClusterStatus reads "_/cluster/master"; NewMemberWatcher gives a
// memberWatcher, whose task keeps a map of servers and an epoch raised by every write of
// the master key, and sends the membership after each change (unbuffered: its reader
// keeps reading). A failed watch reaches the reader once on Error(); then it only waits
// for Close.
//
// masterChangeDelay: wraps a membership's watcher and republishes its events to
// subscribers (one-slot channels, in subscription order, one delivery at a time). While a
// grace period runs, events show the local leader as follower and the previous leader
// (if any) as leader, one epoch lower, and ClusterStatus reports the previous leader.
// After an error of its inner watcher, delivered to every subscriber, the delay reopens
// it with the back-off and takes the new first membership as an ordinary change.
// Lock order: watchersLock_ before mu_; mu_ is never held while delivering.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "pkg/base/clock.h"
#include "pkg/keyvalue/interface.h"
#include "pkg/logging/logger.h"

namespace korvel::keyvalue::belvarin_kv {

inline constexpr char kClusterPrefix[] = "_/cluster";
inline constexpr char kMasterKey[] = "_/cluster/master";

struct mdsStatus {
  uint64_t Id = 0;
  std::string HostId;
  std::string Address;
  bool master = false;

  Member toMember(MemberStatus s) const { return Member{{Address}, s, HostId}; }
};

// The status of a status key's value; none for other keys and for values that do not
// decode (logged through the default logger).
std::optional<mdsStatus> getMdsStatus(std::string_view key, std::string_view value);
std::string marshal(const mdsStatus& s);

class membership : public keyvalue::Membership {
 public:
  explicit membership(keyvalue::KV* kv) : kv_(kv) {}
  base::Result<keyvalue::ClusterStatus> ClusterStatus(const base::Context& ctx) override;
  std::unique_ptr<MemberWatcher> NewMemberWatcher(const base::Context& ctx) override;

 private:
  keyvalue::KV* const kv_;
};

class memberWatcher : public keyvalue::MemberWatcher {
 public:
  memberWatcher(std::unique_ptr<keyvalue::Watcher> w, const base::Context& ctx);
  ~memberWatcher() override { Close(); }

  base::Error Watch() override;
  base::Chan<MemberEvent> Chan() override { return eventch_; }
  base::Chan<base::Error> Error() override { return errorch_; }
  void Close() override;

 private:
  void run(std::vector<KeyValue> initial, base::Chan<KeyWatchEvent> events);
  void processKey(const std::string& key, const std::string& value);
  bool send();

  std::unique_ptr<keyvalue::Watcher> w_;
  const logging::Entry log_;
  base::Context done_;
  base::CancelFunc close_;
  const base::Chan<base::Error> errorch_{0};
  const base::Chan<MemberEvent> eventch_{0};  // nothing arrives once stopped
  // The task's own.
  std::map<uint64_t, Member> members_;
  int64_t epoch_ = 0;
  std::jthread task_;
};

class masterChangeDelay : public keyvalue::Membership {
 public:
  masterChangeDelay(std::unique_ptr<keyvalue::Membership> m, std::string nodeId, base::Duration gracePeriod,
                    base::Clock& clock);
  ~masterChangeDelay() override { stop(); }

  base::Error start(const base::Context& ctx);
  // Cancels the delay's context and waits for its task.
  void stop();
  base::Duration gracePeriod() const { return gracePeriod_; }

  base::Result<keyvalue::ClusterStatus> ClusterStatus(const base::Context& ctx) override;
  std::unique_ptr<MemberWatcher> NewMemberWatcher(const base::Context& ctx) override;

 private:
  class subscriber;
  void run();
  // The inner watcher after an error: reopened under the back-off; false at the end.
  bool reopen();
  void onEvent(MemberEvent e);
  void adjustEvent(MemberEvent& e);  // takes mu_
  void notifySubscribers(const MemberEvent& e);
  // Starts (or restarts) the grace timer reporting reportedMaster, and logs msg.
  void startGrace(std::optional<Member> reportedMaster, const std::string& actual,
                  std::string_view msg);
  keyvalue::ClusterStatus getReportedClusterStatus() const;  // under mu_
  void subscribe(subscriber* s);
  void unsubscribe(subscriber* s);

  const std::unique_ptr<keyvalue::Membership> m_;
  const std::string nodeId_;
  const base::Duration gracePeriod_;
  base::Clock& clock_;
  const logging::Entry log_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::unique_ptr<keyvalue::MemberWatcher> w_;  // the task's own once it runs
  std::jthread task_;

  mutable std::mutex mu_;  // guards the four below
  std::unique_ptr<base::Timer> masterTimer_;  // present exactly while a grace period runs
  std::optional<Member> reportedMaster_;
  uint64_t reportedEpochGen_ = 0;
  MemberEvent cache_;  // the inner watcher's last event, never adjusted

  std::mutex watchersLock_;  // guards watchers_ and serialises deliveries
  std::list<subscriber*> watchers_;
};

}  // namespace korvel::keyvalue::belvarin_kv
