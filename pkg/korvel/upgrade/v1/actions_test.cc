/*
 * Runs the post-upgrade actions against a temporary directory, a fake key-value store and small
 * shell scripts, then checks what they leave in the node's outbox and in the log. The fixture lays
 * out a mount table, a mounted tree and an enumerate script, and env_ points the code at them. The
 * code under test works through client_, which can be told to fail, while the tests prepare and
 * inspect the store through kv_ beneath it. The tests cover the flag file, the node_join message
 * built from these inputs, and the error returned when a step fails.
 */
#include "pkg/korvel/upgrade/v1/actions.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pkg/keyvalue/backend/fake/client.h"
#include "pkg/keyvalue/backend/fake/faulty.h"
#include "pkg/korvel/globalstate/cluster.h"
#include "pkg/korvel/kvclient/cluster/state.h"
#include "pkg/korvel/kvclient/codec.h"
#include "pkg/logging/capture.h"
#include "pkg/scripting/fake.h"
#include "pkg/scripting/runner.h"

namespace korvel::upgrade::v1 {
namespace {

namespace fs = std::filesystem;

const base::Context kBg = base::Background();
// Names both the node's outbox prefix in the store and its md.<id> directory in the legacy tree,
// so the two have to agree.
const std::string kNode = "00000000000000a1";

using DirRunner = scripting::DirScriptsForTest;

class ActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and dir_
    // can be taken from tmpl only after the call.
    std::string tmpl = (fs::temp_directory_path() / "upgrade_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "scripts");
    fs::create_directories(dir_ / "mnt");
    // The cluster name c1 appears here and again in the backend config below. The second column is
    // the mount point, and LegacyConfig() builds its path under that same directory.
    Write(dir_ / "mounts", "belvarin://c1 " + (dir_ / "mnt").string() + " fuse rw 0 0\n");
    Enumerate("10\nnfs-a\n/srv/a\n");
    env_.FlagPath = (dir_ / "korvel.conf.upgrade").string();
    env_.Mounts = storage::MountTable{.Path = (dir_ / "mounts").string(), .Clock = &clock_};
    runner_ = DirRunner((dir_ / "scripts").string());
    // env_ keeps the address of the runner_ member, so runner_ is reassigned in place rather than
    // replaced by another object.
    env_.Runner = &runner_;
    env_.Hostname = [] { return std::optional<std::string>("host-a1"); };
    kv_->SetNode(kNode, "10.0.0.1");
    keyvalue::config::Backend b;
    b.BelvarinKV = keyvalue::config::BelvarinKVConfig{.ClusterName = "c1"};
    client_->SetConfig(b);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static void Write(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  // Replaces the enumerate script with one that prints out and exits with status. The text sits
  // inside single quotes in the shell, so it may hold newlines but not a single quote.
  void Enumerate(const std::string& out, int status = 0) {
    fs::path p = dir_ / "scripts" / "enumerate";
    // The temporary stream is closed at the end of this statement. That matters because Linux
    // refuses to execute a file that is still open for writing.
    std::ofstream(p) << "#!/bin/sh\nprintf '%s' '" << out << "'\nexit " << status << "\n";
    ::chmod(p.c_str(), 0755);
  }
  fs::path LegacyConfig() const { return dir_ / "mnt" / ".korvel" / ("md." + kNode) / "config"; }

  // The messages in the node's outbox, oldest first.
  std::vector<proto::OutboxMessage> Outbox() {
    std::vector<proto::OutboxMessage> out;
    // Reads kv_ directly, so a fault injected into client_ does not disturb the check itself.
    auto got = kv_->Get(kBg, "/ha/korvel/members/outbox/" + kNode + "/", {keyvalue::WithPrefix()});
    EXPECT_TRUE(got);
    got->Sort();
    for (const auto& item : got->Kvs) {
      proto::OutboxMessage m;
      EXPECT_FALSE(kvclient::Unmarshal(item.Value, m));
      out.push_back(m);
    }
    return out;
  }

  // Declared first, so capturing starts before the other members are built and ends after they are
  // gone.
  logging::CaptureForTest logs_;
  fs::path dir_;
  base::FakeClock clock_;
  // Gets its real directory in SetUp, once dir_ is known.
  DirRunner runner_{""};
  Environment env_;
  std::shared_ptr<keyvalue::fake::Client> kv_ = std::make_shared<keyvalue::fake::Client>();
  // Built from kv_, which therefore has to be declared before it.
  std::shared_ptr<keyvalue::fake::Faulty> client_ = std::make_shared<keyvalue::fake::Faulty>(kv_);
};

TEST_F(ActionsTest, FlagFile) {
  EXPECT_FALSE(HasPostUpgradeActions(env_));
  // An empty file is enough: the presence of the flag counts, not its content.
  Write(env_.FlagPath, "");
  EXPECT_TRUE(HasPostUpgradeActions(env_));
  // An Error tests true when it holds a failure, so EXPECT_FALSE here means the flag was removed.
  EXPECT_FALSE(ClearPostUpgradeActionsFlag(env_));
  EXPECT_FALSE(fs::exists(env_.FlagPath));
  EXPECT_FALSE(logs_.Has("failed to remove file"));

  // The flag is already gone, so a second clear both returns the error and logs it with the path.
  auto err = ClearPostUpgradeActionsFlag(env_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "remove " + env_.FlagPath + ": No such file or directory");
  auto rec = logs_.Find("failed to remove file");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].Find("path")->Text(), env_.FlagPath);
  EXPECT_EQ(rec[0].Find("component")->Text(), "upgrade_v1");
  EXPECT_EQ(rec[0].Find("instance_id"), nullptr);

  // A stat below a regular file fails with "Not a directory" instead of "No such file or
  // directory". The answer is still false, but this failure is logged.
  env_.FlagPath = (dir_ / "mounts" / "flag").string();  // under a regular file
  EXPECT_FALSE(HasPostUpgradeActions(env_));
  rec = logs_.Find("failed to stat file");
  // Find looks through the whole test's records, so a count of one also shows that the plain
  // missing flag at the start logged no stat failure.
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].Find("error")->Text(), "stat " + env_.FlagPath + ": Not a directory");
}

TEST_F(ActionsTest, RegistersAgainWithLegacyRolesAndResources) {
  struct Case {
    std::string name;
    std::string legacy;  // "<none>": no file
    std::string roles;
    std::string warning;
  };
  // Put together at run time because the path contains the temporary directory's random name.
  const std::string missingLine = "roles configuration is not found in node config " +
                                  LegacyConfig().string() + ", assuming empty roles set";
  const Case cases[] = {
      {"empty items dropped", "X=1\nROLES=a,,b\n", "a,b", ""},
      {"nothing after the prefix", "ROLES=\n", "", ""},
      {"first line wins", "ROLES=a\nROLES=b\n", "a", ""},
      {"blank before the prefix", " ROLES=a\n", "", missingLine},
      {"no file", "<none>", "",
       "legacy node config " + LegacyConfig().string() + " is not found, assuming empty roles set"},
  };
  auto state = globalstate::NewCluster();
  state.Capabilities = proto::Capabilities{"basic", "pr"};
  // The capabilities stored here have to reappear in every message checked below.
  ASSERT_FALSE(cluster::StoreState(kBg, *kv_, state));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "mnt" / ".korvel");
    if (c.legacy != "<none>") Write(LegacyConfig(), c.legacy);
    // The outbox keeps the messages of earlier rows, so each row checks for growth by one and then
    // looks at the last message.
    auto before = Outbox().size();
    ASSERT_FALSE(ExecutePostUpgradeActions(kBg, *client_, env_));
    auto msgs = Outbox();
    ASSERT_EQ(msgs.size(), before + 1);
    const auto& m = msgs.back();
    EXPECT_EQ(m.Type, "node_join");
    EXPECT_EQ(m.Capabilities, (proto::Capabilities{"basic", "pr"}));
    ASSERT_TRUE(m.Data.NodeJoin);
    const auto* join = &*m.Data.NodeJoin;
    EXPECT_EQ(join->NodeAddress, "10.0.0.1");
    EXPECT_EQ(join->Annotations.at("node-roles"), c.roles);
    EXPECT_EQ(join->Annotations.at("node-hostname"), "host-a1");
    EXPECT_TRUE(join->Annotations.contains("node-capabilities"));
    ASSERT_EQ(join->Resources.size(), 1u);
    // The script's three lines, 10, nfs-a and /srv/a, arrive as the priority, the resource name
    // and the path.
    EXPECT_EQ(join->Resources.at("nfs-a").Priority, 10);
    EXPECT_EQ(join->Resources.at("nfs-a").Path, "/srv/a");
    if (!c.warning.empty()) {
      EXPECT_TRUE(logs_.Has(c.warning));
    }
  }
}

TEST_F(ActionsTest, StopsAtTheFirstFailingStep) {
  struct Case {
    std::string name;
    std::function<void()> breakIt;
    std::string err;  // empty: compared by identity below
  };
  auto putErr = base::New("qel error 2: no quorum");
  const std::string legacy = LegacyConfig().string();
  // The lambdas capture by reference and run later in the loop, so they may use only locals that
  // outlive it, such as legacy and putErr.
  const std::vector<Case> cases = {
      {"mount table unreadable", [&] { fs::remove(dir_ / "mounts"); },
       "failed to read " + (dir_ / "mounts").string() + ": open " + (dir_ / "mounts").string() +
           ": No such file or directory"},
      {"legacy config unreadable", [&] { fs::create_directories(LegacyConfig()); },
       "failed to read " + legacy + ": read " + legacy + ": Is a directory"},
      {"enumerate fails", [&] { Enumerate("", 3); },
       "\"" + (dir_ / "scripts" / "enumerate").string() + "\" failed: exit status 3"},
      {"cluster state undecodable",
       [&] { ASSERT_FALSE(kv_->Put(kBg, "/ha/korvel/master/state", "junk")); }, ""},
      {"outbox write fails",
       [&] { client_->Inject(keyvalue::fake::Faulty::Op::Put, {.err = putErr}); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.breakIt();
    auto err = ExecutePostUpgradeActions(kBg, *client_, env_);
    ASSERT_TRUE(err);
    // A row with no text, such as the undecodable state, requires some error without fixing its
    // wording.
    if (!c.err.empty()) {
      EXPECT_EQ(err.Text(), c.err);
    }
    if (c.name == "outbox write fails") {
      // The store's error has to come back as it was injected, without added context.
      EXPECT_EQ(err, putErr);
    }
    // Whichever step fails, no message may be left behind for the node.
    EXPECT_TRUE(Outbox().empty());
    // Restore what the case broke.
    Write(dir_ / "mounts", "belvarin://c1 " + (dir_ / "mnt").string() + " fuse rw 0 0\n");
    // Also removes the directory that the "legacy config unreadable" row created in place of the
    // config file.
    fs::remove_all(dir_ / "mnt" / ".korvel");
    Enumerate("10\nnfs-a\n/srv/a\n");
    // The state key is removed after every row, including those that did not write it. The Put
    // fault on client_ is not undone here, and its row comes last.
    ASSERT_FALSE(kv_->Delete(kBg, "/ha/korvel/master/state"));
  }
}

}  // namespace
}  // namespace korvel::upgrade::v1
