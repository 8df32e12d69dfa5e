/*
 * Drives problemReport against real directories, shell scripts and stores inside a temporary tree,
 * then reads the archives back to check them. Each test writes its scripts, builds a request
 * through Make, calls Do or coredump, and examines the "pr" and "cr" directories together with
 * captured log records. The cases cover request checks, member order and content, upload and
 * announcement, the output limit, the choice of handlers, joined errors, concurrent reports and
 * the walk of the working directory.
 */
#include "pkg/korvel/monitor/problem_report.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/korvel/monitor/event_notifier.h"
#include "pkg/korvel/monitor/registry_decorator.h"
#include "pkg/korvel/monitor/test_util.h"
#include "pkg/logging/capture.h"
#include "pkg/problemreport/test_server.h"

namespace korvel::monitor {
namespace {

using namespace testing;  // NOLINT
using problemreport::LocalStore;
using problemreport::NewLocalStore;

proto::PRAction Action(std::string name, std::string script) {
  return {std::move(name), proto::Bytes(script.begin(), script.end())};
}

// A node's stores, scripts and temporary directory in one temporary tree.
class ReportTest : public ::testing::Test {
 protected:
  // HandlerMatrix calls this again for each case, so it has to be repeatable: create_directories
  // accepts existing directories, and both stores are replaced by new ones.
  void SetUp() override {
    for (const char* d : {"scripts", "pr", "cr", "tmp"}) fs::create_directories(root_ / d);
    crStore_ = NewLocalStore(root_ / "cr");
    prStore_ = NewLocalStore(root_ / "pr");
  }

  // Hands over the stores as they are at this moment, so a test that wants a store with a registry
  // must assign prStore_ before calling Make. The temporary directory is redirected into the tree,
  // which lets tests check that nothing is left there.
  std::unique_ptr<problemReport> Make(proto::ProblemReportRequest req) {
    auto p =
        newProblemReport(base::Background(), scripts_, prStore_, crStore_, "c1", std::move(req));
    EXPECT_TRUE(p) << p.error().Text();
    if (!p) return nullptr;
    (*p)->setTempDirForTest(root_ / "tmp");
    return std::move(*p);
  }
  void Script(const std::string& name, const std::string& body) {
    WriteScript(root_ / "scripts", name, body);
  }
  // Every member of every archive of the store directory with the prefix.
  std::vector<std::vector<Member>> Contents(const std::string& store, const std::string& prefix,
                                            bool with_content = true) {
    std::vector<std::vector<Member>> out;
    for (const auto& a : Archives(root_ / store, prefix))
      out.push_back(ReadArchive(a, with_content));
    return out;
  }

  // Declared first because scripts_ is built from it; it is also destroyed last, after the stores
  // that work inside the tree.
  TempDir root_;
  dirScripts scripts_{root_ / "scripts"};
  std::shared_ptr<LocalStore> prStore_, crStore_;
};

TEST_F(ReportTest, RequestChecksAllActionsBeforeAnyGroup) {
  // Wrong in two ways, with no policy and a broken expression. Where it accompanies a bad action,
  // the action's error must win; after valid actions, the missing policy is what gets reported.
  const proto::FileGroup bad_group{.GlobPattern = "/x/*", .PathRegexp = "("};
  struct {
    const char* name;
    std::vector<proto::PRAction> actions;
    std::vector<proto::FileGroup> groups;
    const char* want;  // empty: accepted
  } cases[] = {
      {"second action without content",
       {Action("a", "#!/bin/sh\n"), Action("b", "")},
       {bad_group},
       "action content is empty"},
      {"action without name", {Action("", "")}, {bad_group}, "action output name is empty"},
      {"climbing name",
       {Action("../etc/x", "#!/bin/sh\n")},
       {bad_group},
       "action output name \"../etc/x\" has a \"..\" component"},
      {"climbing inner name",
       {Action("a/../../b", "#!/bin/sh\n")},
       {},
       "action output name \"a/../../b\" has a \"..\" component"},
      {"group after valid actions",
       {Action("/abs/out", "#!/bin/sh\n"), Action("..a", "x")},
       {bad_group},
       "policy is not specified"},
      {"valid", {Action("out", "#!/bin/sh\n")}, {}, ""},
  };
  // The accepted action names include "/abs/out" and "..a": an absolute name and leading dots are
  // allowed, only a component that is exactly ".." is not.
  for (auto& c : cases) {
    // A new capture for each case, so the count of init records below covers this request alone.
    logging::CaptureForTest logs;
    auto p = newProblemReport(base::Background(), scripts_, prStore_, crStore_, "c1",
                              {.Groups = c.groups, .Actions = c.actions});
    EXPECT_EQ(p ? std::string() : p.error().Text(), c.want) << c.name;
    // One record is expected for refused requests too, since the log is opened before the checks.
    auto init = logs.Find("init");
    ASSERT_EQ(init.size(), 1u) << c.name;
    EXPECT_EQ(init[0].Find("component")->Text(), "pr_collector");
  }
}

// With no annotations the encoder is not run, so the sole member has size 0 instead of holding an
// empty JSON object.
TEST_F(ReportTest, EmptyRequestGivesOneEmptyMetadataMember) {
  auto p = Make({});
  ASSERT_EQ(p->Do(), nullptr);
  auto archives = Contents("pr", "report-");
  ASSERT_EQ(archives.size(), 1u);
  ASSERT_EQ(archives[0].size(), 1u);
  EXPECT_EQ(archives[0][0].name, ".report/metadata.json");
  EXPECT_EQ(archives[0][0].size, 0);
}

// A whole report: members in order, an action's output kept on a failing exit, the exact
// metadata bytes, the upload and its announcement through the node's notify scripts.
TEST_F(ReportTest, CollectsUploadsAndAnnounces) {
  const std::string logs = root_ / "logs";
  WriteFile(logs + "/fixed1.txt", "one");
  WriteFile(logs + "/fixed2.txt", "two");
  // Created out of order, so the expected selection cannot come from creation order. The number
  // comparator with a count of 2 keeps app.log.1 and app.log.2 and leaves out app.log.3.
  for (const char* n : {"app.log.3", "app.log.1", "app.log.2"}) WriteFile(logs + "/" + n, n);
  // Two script names, to show that the announcement reaches both; the expected text has the line
  // of "10-notify" first.
  Script("10-notify", "echo variant >> " + (root_ / "notified") + "\n");
  Script("notify", "printf '%s|%s|%s\\n' \"$EVENT\" \"$CLUSTER_NAME\" \"$MESSAGE\" >> " +
                       (root_ / "notified") + "\n");

  // The 77 in this reply is the report number that the announcement must carry.
  problemreport::testing::loopback srv(std::make_unique<httplib::Server>(), 200, "status=OK;77");
  auto client = std::make_shared<clusterClient>("c1");
  auto decorator = newRegistryDecorator("n1", newEventNotifier(scripts_, client));
  decorator->setURL(srv.URL());
  // Replaces the store from SetUp before Make is called, so that finalising the report uploads it.
  prStore_ = NewLocalStore(root_ / "pr", {problemreport::WithRegistry(decorator)});

  // The "missing" pattern matches no file and must add no member. The first action prints "x" and
  // then exits with 1, which checks that output survives a failure.
  proto::ProblemReportRequest req{
      .Annotations = {{"total_reports", 3}, {"crashed_node_id", "n<1>&"}, {"format_version", 2}},
      .Files = {logs + "/fixed*.txt", logs + "/missing*"},
      .Groups = {{.GlobPattern = logs + "/app.log.*",
                  .PathRegexp = "/app\\.log\\.(\\d+)$",
                  .Policy =
                      proto::FileGroupPolicy{
                          .LatestFilename =
                              proto::LatestFilenamePolicy{
                                  .Comparator = proto::NameComparator{.Number = true},
                                  .Count = 2}}}},
      .Actions = {Action("out/x.txt", "#!/bin/sh\nprintf x\nexit 1\n"),
                  Action("/abs/hello", "#!/bin/sh\necho \"hello $X_KORVEL_CALLER\"\n")},
  };
  logging::CaptureForTest records;
  auto p = Make(req);
  ASSERT_EQ(p->Do(), nullptr);

  auto archives = Contents("pr", "report-");
  ASSERT_EQ(archives.size(), 1u);
  const auto& m = archives[0];
  // Fixed files come first, then the actions in request order, the group's selection and the
  // metadata last.
  EXPECT_EQ(Names(m), (std::vector<std::string>{logs + "/fixed1.txt", logs + "/fixed2.txt",
                                                "out/x.txt", "/abs/hello", logs + "/app.log.1",
                                                logs + "/app.log.2", ".report/metadata.json"}));
  ASSERT_EQ(m.size(), 7u);
  EXPECT_EQ(m[0].content, "one");
  EXPECT_EQ(m[2].content, "x");
  // The 1 is the value of X_KORVEL_CALLER, which the action finds in its environment although the
  // request does not set it.
  EXPECT_EQ(m[3].content, "hello 1\n");
  EXPECT_EQ(m[5].content, "app.log.2");
  EXPECT_EQ(m[6].content,
            "{\"crashed_node_id\":\"n\\u003c1\\u003e\\u0026\",\"format_version\":2,"
            "\"total_reports\":3}\n");
  EXPECT_TRUE(records.Has("failed to execute action contents"));

  // The uploaded bytes must equal the archive kept on disk.
  EXPECT_EQ(srv.Seen().data, ReadFile(Archives(root_ / "pr", "report-")[0]));
  EXPECT_EQ(ReadFile(root_ / "notified"),
            "variant\nGLOBAL_MESSAGE|c1|korvel: problem report #77 sent from node n1 to " +
                srv.URL().substr(7, srv.URL().find('/', 7) - 7) + "\n");
  // Action files are removed.
  EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
}

TEST_F(ReportTest, ActionOutputIsCappedAt128MiB) {
  // The action writes 134217829 bytes, 101 more than the limit. Do must still succeed, since the
  // surplus is drained and the script can finish.
  auto p = Make({.Actions = {Action("big", "#!/bin/sh\nhead -c 134217829 /dev/zero\n")}});
  ASSERT_EQ(p->Do(), nullptr);
  auto archives = Contents("pr", "report-", /*with_content=*/false);
  ASSERT_EQ(archives.size(), 1u);
  ASSERT_EQ(Names(archives[0]), (std::vector<std::string>{"big", ".report/metadata.json"}));
  EXPECT_EQ(archives[0][0].size, 134217728);
}

// Which handlers run, by the request's coredump flag and ctlCore, on Do and on the reboot
// path's coredump step.
TEST_F(ReportTest, HandlerMatrix) {
  // Writes the cluster name into the core file, so the content check below also proves that
  // CLUSTER_NAME and WORK_DIR reach the script.
  Script("coredump", "echo \"$CLUSTER_NAME\" > \"$WORK_DIR/core.1\"\n");
  Script("postcrash", "echo post > \"$WORK_DIR/post.txt\"\n");
  // The request's flag gates both handlers. ctl_core only adds the core archive on Do, and has no
  // effect without the flag.
  struct {
    bool coredump_flag, ctl_core, reboot_path;
    size_t reports, cores, posts;
  } cases[] = {
      {true, true, false, 1, 1, 1},   // a report asked for on its own
      {true, false, false, 1, 0, 1},  // after the reboot: the core step ran before it
      {false, true, false, 1, 0, 0},  // the master's own report
      {false, false, false, 1, 0, 0}, {true, false, true, 0, 1, 0},  // before the reboot
      {false, false, true, 0, 0, 0},
  };
  for (auto& c : cases) {
    SetUp();
    // Removes the archives of the previous case, since the counts below are totals for the
    // directory.
    for (const char* d : {"pr", "cr"}) {
      for (const auto& e : fs::directory_iterator(root_ / d)) fs::remove(e.path());
    }
    auto p = Make({.Coredump = c.coredump_flag});
    p->setCoredump(c.ctl_core);
    EXPECT_EQ(c.reboot_path ? p->coredump() : p->Do(), nullptr);
    std::string which =
        fmt::format("flag {} ctl {} reboot {}", c.coredump_flag, c.ctl_core, c.reboot_path);
    EXPECT_EQ(Archives(root_ / "pr", "report-").size(), c.reports) << which;
    auto cores = Contents("cr", "core-");
    auto posts = Contents("cr", "post-");
    ASSERT_EQ(cores.size(), c.cores) << which;
    ASSERT_EQ(posts.size(), c.posts) << which;
    if (c.cores == 1) {
      ASSERT_EQ(cores[0].size(), 1u);
      EXPECT_EQ(cores[0][0].name, "core.1");
      EXPECT_EQ(cores[0][0].content, "c1\n");
    }
    if (c.posts == 1) {
      EXPECT_EQ(Names(posts[0]), std::vector<std::string>{"post.txt"});
    }
    // No name starting with a dot may remain in the coredump store once the handlers have ended.
    EXPECT_TRUE(Archives(root_ / "cr", ".").empty()) << which;
    EXPECT_TRUE(fs::is_empty(root_ / "tmp")) << which;
  }
}

TEST_F(ReportTest, FailuresJoinInOrderAndArchiveNothingOfAFailedScript) {
  Script("coredump", "echo x > \"$WORK_DIR/core.1\"\nexit 1\n");
  Script("postcrash", "exit 2\n");
  // The notifier does nothing and no server URL is set, so finalising the report fails with
  // "server URL is empty", the first of the three joined errors.
  auto decorator = newRegistryDecorator("n1", [](const base::Context&, const std::string&) {});
  prStore_ = NewLocalStore(root_ / "pr", {problemreport::WithRegistry(decorator)});
  logging::CaptureForTest logs;
  auto p = Make({.Coredump = true});
  p->setCoredump(true);
  base::Error err = p->Do();
  // The lines follow the order of the steps in Do: finalisation, coredump, post-crash. The second
  // handler runs although the first one failed.
  EXPECT_EQ(err.Text(), fmt::format("server URL is empty\n\"{}\" failed: exit status 1\n\"{}\" "
                                    "failed: exit status 2",
                                    root_ / "scripts/coredump", root_ / "scripts/postcrash"));
  EXPECT_EQ(Archives(root_ / "pr", "report-").size(), 1u);  // kept, though not sent
  // The coredump script wrote core.1 before it exited with 1, and still no archive of it may
  // appear.
  EXPECT_TRUE(fs::is_empty(root_ / "cr"));
  EXPECT_TRUE(logs.Has("failed to execute coredump script"));
  EXPECT_TRUE(logs.Has("failed to execute post-crash script"));
}

// Reports running at once share the coredump store: each handler's archive is made and
// named under its own prefix.
TEST_F(ReportTest, ConcurrentReportsKeepTheirHandlersApart) {
  Script("coredump", "echo core > \"$WORK_DIR/core.1\"\n");
  Script("postcrash", "echo post > \"$WORK_DIR/post.txt\"\n");
  std::vector<std::unique_ptr<problemReport>> reports;
  for (int i = 0; i < 3; ++i) {
    reports.push_back(Make({.Coredump = true}));
    // Only the first report runs the "coredump" scripts from Do, while all three run "postcrash";
    // hence one core archive and three post archives below.
    reports.back()->setCoredump(i == 0);
  }
  // Sized before the tasks start, so each writes its own element and the vector never reallocates
  // under them.
  std::vector<base::Error> errs(reports.size());
  {
    // The jthreads join when this inner scope ends, so errs is complete before it is read.
    std::vector<std::jthread> tasks;
    for (size_t i = 0; i < reports.size(); ++i) {
      tasks.emplace_back([&, i] { errs[i] = reports[i]->Do(); });
    }
  }
  for (const auto& e : errs) EXPECT_EQ(e, nullptr) << e.Text();
  EXPECT_EQ(Archives(root_ / "pr", "report-").size(), 3u);
  auto cores = Contents("cr", "core-");
  auto posts = Contents("cr", "post-");
  ASSERT_EQ(cores.size(), 1u);
  EXPECT_EQ(Names(cores[0]), std::vector<std::string>{"core.1"});
  ASSERT_EQ(posts.size(), 3u);
  for (const auto& p : posts) EXPECT_EQ(Names(p), std::vector<std::string>{"post.txt"});
  EXPECT_TRUE(Archives(root_ / "cr", ".").empty());
}

// Nested directories are walked with a warning; members are named by their base name.
// Links and FIFOs are skipped, so a FIFO nobody writes cannot hang the handler.
TEST_F(ReportTest, CoredumpWorkDirectoryWalk) {
  Script("coredump",
         "mkdir \"$WORK_DIR/sub\"\necho a > \"$WORK_DIR/sub/a\"\necho b > \"$WORK_DIR/b\"\n"
         "mkfifo \"$WORK_DIR/fifo\"\nln -s /etc/hostname \"$WORK_DIR/link\"\n");
  logging::CaptureForTest logs;
  // setCoredump is not called: the coredump step depends on the request's flag alone.
  auto p = Make({.Coredump = true});
  ASSERT_EQ(p->coredump(), nullptr);
  EXPECT_TRUE(logs.Has("coredump handler doesn't support nested directories"));
  // One record each for the FIFO and the link.
  EXPECT_EQ(logs.Find("coredump handler skips a file that is not regular").size(), 2u);
  auto cores = Contents("cr", "core-");
  ASSERT_EQ(cores.size(), 1u);
  // The top level is walked in the order b, fifo, link, sub, so "b" comes before the "a" found
  // inside sub.
  EXPECT_EQ(Names(cores[0]), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(cores[0][1].content, "a\n");
}

}  // namespace
}  // namespace korvel::monitor
