/*
 * Runs the decorator against loopback HTTP servers and compares both what Push returns and what it
 * announces. The notifier used here appends to a list under a lock, since a push may run in
 * another thread, and taking the texts empties the list so that a later check sees just the newer
 * ones. One test walks through the outcomes in a table, the other changes the URL while an upload
 * is held up.
 */
#include "pkg/korvel/monitor/registry_decorator.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "pkg/problemreport/test_server.h"
#include "pkg/problemreport/test_util.h"

namespace korvel::monitor {
namespace {

using problemreport::testing::loopback;
using problemreport::testing::PlainStream;

// Records the announcements; called from the pushing task.
struct notices {
  std::mutex mu;
  std::vector<std::string> texts;
  // The returned function keeps a pointer to this object, so notices must outlive the decorator
  // that holds it.
  eventNotifier Func() {
    return [this](const base::Context&, const std::string& text) {
      std::lock_guard<std::mutex> l(mu);
      texts.push_back(text);
    };
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> l(mu);
    return std::exchange(texts, {});
  }
};

const std::string kStored =
    "problem report from node n1 is stored in /var/cache/korvel/problem-report";

std::string HostOf(const loopback& srv) {
  std::string url = srv.URL();
  return url.substr(7, url.find('/', 7) - 7);
}

TEST(RegistryDecorator, AnnouncesEveryOutcome) {
  loopback ok(std::make_unique<httplib::Server>(), 200, "status=OK;5");
  // The case of the reply matters: with "ok" in place of "OK" the push still counts as sent, but
  // the expected id is empty.
  loopback unparsed(std::make_unique<httplib::Server>(), 200, "status=ok;5");
  // A failure is expected here although 201 is a 2xx status.
  loopback created(std::make_unique<httplib::Server>(), 201, "");
  struct {
    std::string url;
    std::string want_text;
    std::string want;  // "id ..." or "error: ..."
  } cases[] = {
      {"", kStored + " (not sent due to empty server URL)", "error: server URL is empty"},
      {ok.URL(), "problem report #5 sent from node n1 to " + HostOf(ok), "id 5"},
      {unparsed.URL(), "problem report # sent from node n1 to " + HostOf(unparsed), "id "},
      {created.URL(),
       kStored + " (due to an error in sending the report to " + HostOf(created) + ")",
       "error: 201 Created"},
      {"reports.example.com/korvel", kStored + " (due to an error in sending the report to )",
       "error: Post \"reports.example.com/korvel\": unsupported protocol scheme \"\""},
      {"https://u:pw@[::1/korvel",
       kStored + " (due to an error in sending the report to https://xxxxx@[::1/korvel)",
       "error: parse \"https://xxxxx@[::1/korvel\": missing ']' in host"},
  };
  for (auto& c : cases) {
    // New for each row, so texts from one case can't show up in the next.
    notices n;
    auto d = newRegistryDecorator("n1", n.Func());
    d->setURL(c.url);
    PlainStream r("archive");
    auto id = d->Push(base::Background(), r);
    EXPECT_EQ(id ? "id " + *id : "error: " + id.error().Text(), c.want) << c.url;
    EXPECT_EQ(n.Take(), std::vector<std::string>{c.want_text}) << c.url;
  }
}

// setURL must not wait for an upload that hangs: the configuration monitor delivers to
// every subscriber in turn. The running push keeps the URL it started with.
TEST(RegistryDecorator, URLChangeDuringAStalledUploadReturnsAtOnce) {
  loopback srv(std::make_unique<httplib::Server>(), 200, "status=OK;9", /*stall=*/true);
  notices n;
  auto d = newRegistryDecorator("n1", n.Func());
  d->setURL(srv.URL());
  base::Result<std::string> first;
  std::jthread pusher([&] {
    PlainStream r("archive");
    first = d->Push(base::Background(), r);
  });
  // Waits until the upload has reached the server, so the push has taken its copy of the URL
  // before the next line clears it.
  srv.arrived.Recv();
  d->setURL("");  // would deadlock here if it waited for the push
  srv.release.Close();
  // The other thread writes first, so it may be read only after this join.
  pusher.join();
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(*first, "9");
  EXPECT_EQ(n.Take(),
            std::vector<std::string>{"problem report #9 sent from node n1 to " + HostOf(srv)});

  PlainStream r("archive");
  // The cleared URL takes effect with this next push.
  auto second = d->Push(base::Background(), r);
  ASSERT_FALSE(second);
  EXPECT_EQ(n.Take(), std::vector<std::string>{kStored + " (not sent due to empty server URL)"});
}

}  // namespace
}  // namespace korvel::monitor
