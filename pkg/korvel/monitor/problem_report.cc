/*
 * Carries out a problem-report request in two phases. newProblemReport takes over the request,
 * opens the log and prepares actions and groups, refusing the request at the first bad one. Do
 * then passes members from fixed files, actions, groups and annotations through addFile into one
 * report of prStore_, finalises it, and only afterwards runs the script handlers, which build
 * their own archives in crStore_. The handlers share scriptHandler, which goes through lock,
 * working directory, scripts, walk and finalisation in that order. Collection errors end in the
 * log, while finalisation and script errors are returned.
 */
#include "pkg/korvel/monitor/problem_report.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "pkg/base/os_error.h"
#include "pkg/base/text.h"
#include "pkg/korvel/kvclient/wire.h"
#include "pkg/korvel/proto/pr/file_group.h"
#include "pkg/logging/component.h"
#include "pkg/problemreport/collect.h"
#include "pkg/problemreport/os_file.h"
#include "pkg/scripting/runner.h"

namespace korvel::monitor {
namespace {

using problemreport::File;
using problemreport::SysError;

// The system's temporary directory, as programs commonly find it.
std::string DefaultTempDir() {
  // A TMPDIR that is set but empty counts as unset; otherwise the templates below would resolve to
  // the root directory.
  const char* t = ::getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? t : "/tmp";
}

// Compares whole components, so "a/../../b" is caught while a name such as "..a" passes.
bool HasDotDotComponent(const std::string& name) {
  for (const auto& part : base::Split(name, "/")) {
    if (part == "..") return true;
  }
  return false;
}

// Starting a program that another task's fork still holds open for writing fails with
// ETXTBSY until that child has exec'd; such a start is tried again a few times.
constexpr int kTextBusyAttempts = 8;
// The first pause; runAction doubles it each time, so eight attempts wait at most
// 5+10+20+40+80+160+320 = 635 ms.
constexpr base::Duration kTextBusyPause = std::chrono::milliseconds(5);

bool IsTextBusy(const base::Error& err) {
  const auto* os = base::As<base::OSError>(err);
  return os != nullptr && os->Code() == ETXTBSY;
}

// The captured output, shared with the runner's reading task.
struct capture {
  std::mutex mu;
  std::string data;
};

File MemoryMember(std::string name, std::string data) {
  base::Time now = base::SystemClock().Now().StripMono();
  // Read in a statement of its own because the call below moves data away, and argument evaluation
  // has no fixed order.
  int64_t size = static_cast<int64_t>(data.size());
  return problemreport::NewFile(std::move(name), size, now, now, now,
                                std::make_unique<problemreport::StringContent>(std::move(data)));
}

}  // namespace

// files_ is copied from request_, not from the moved-from req, so request_ must stay declared
// before files_ in the class.
problemReport::problemReport(const base::Context& ctx, scripting::Interface& scripts,
                             std::shared_ptr<problemreport::LocalStore> pr_store,
                             std::shared_ptr<problemreport::LocalStore> cr_store,
                             std::string cluster, proto::ProblemReportRequest req)
    : ctx_(ctx),
      scripts_(scripts),
      prStore_(std::move(pr_store)),
      crStore_(std::move(cr_store)),
      cluster_(std::move(cluster)),
      request_(std::move(req)),
      files_(request_.Files),
      tempDir_(DefaultTempDir()) {}

base::Result<std::unique_ptr<problemReport>> newProblemReport(
    const base::Context& ctx, scripting::Interface& scripts,
    std::shared_ptr<problemreport::LocalStore> pr_store,
    std::shared_ptr<problemreport::LocalStore> cr_store, std::string cluster,
    proto::ProblemReportRequest req) {
  // The constructor is private and make_unique is no friend, hence the plain new.
  std::unique_ptr<problemReport> p(new problemReport(
      ctx, scripts, std::move(pr_store), std::move(cr_store), std::move(cluster), std::move(req)));
  // Comes before the checks, so a refused request leaves its init record too.
  p->log_ = logging::NewComponentWithInitMsg("pr_collector", p.get(), ctx);
  for (const auto& a : p->request_.Actions) {
    if (a.OutputName.empty()) return base::Unexpected(base::New("action output name is empty"));
    if (a.Content.empty()) return base::Unexpected(base::New("action content is empty"));
    // The name becomes an archive member: a ".." in it would climb out of wherever the
    // report is unpacked.
    if (HasDotDotComponent(a.OutputName)) {
      return base::Unexpected(
          base::Errorf("action output name {} has a \"..\" component", base::Quote(a.OutputName)));
    }
    p->actions_.push_back({a.OutputName, std::string(a.Content.begin(), a.Content.end())});
  }
  for (const auto& g : p->request_.Groups) {
    auto policy = pr::ToPolicy(&g);
    if (!policy) return base::Unexpected(policy.error());
    p->groups_.push_back({g.GlobPattern, std::move(*policy)});
  }
  return p;
}

base::Error problemReport::Do() {
  auto report = problemreport::NewReport(prStore_);

  // A failure here costs only the fixed files; the actions, groups and metadata still go into the
  // report.
  if (auto fixed = problemreport::Collect(files_); !fixed) {
    log_.WithFields({{"error", fixed.error()}, {"files", logging::Value::Strings(files_)}})
        .Error("failed to collect files");
  } else {
    for (auto& f : *fixed) addFile(*report, f);
  }

  for (const auto& a : actions_) {
    if (auto member = execute(a.outputName, a.content)) addFile(*report, *member);
  }

  // Groups are selected after the actions have run, so a log file that an action writes can still
  // be picked up.
  for (auto& g : groups_) {
    auto selected = problemreport::CollectGroup(g.pattern, *g.policy);
    if (!selected) {
      log_.WithFields({{"error", selected.error()}, {"glob_pattern", g.pattern}})
          .Error("failed to collect group");
      continue;
    }
    for (auto& f : *selected) addFile(*report, f);
  }

  File metadata = collectMetadata();
  addFile(*report, metadata);

  // The report is finalised before any handler starts, so a failing script cannot cost the node
  // its report. Join keeps the order report, coredump, post-crash and gives null when all entries
  // are null.
  std::vector<base::Error> errs;
  errs.push_back(report->Finalize());
  if (ctlCore_ && request_.Coredump) errs.push_back(scriptHandler("coredump", "core-", "coredump"));
  errs.push_back(postCrash());
  return base::Join(std::move(errs));
}

// Does not look at ctlCore_: that flag only decides whether Do runs the same handler itself.
base::Error problemReport::coredump() {
  if (!request_.Coredump) return nullptr;
  return scriptHandler("coredump", "core-", "coredump");
}

// The three spellings differ on purpose of use: "post-crash" goes into log texts and the directory
// name, "post-" starts the archive name and "postcrash" selects the scripts.
base::Error problemReport::postCrash() {
  if (!request_.Coredump) return nullptr;
  return scriptHandler("post-crash", "post-", "postcrash");
}

// Closes the member whether or not it was added, so callers must not use it afterwards. Do ignores
// the returned error and goes on; archiveWorkDir stops at it.
base::Error problemReport::addFile(problemreport::Report& report, File& member) {
  base::Error err = report.Add(member);
  if (err)
    log_.WithFields({{"error", err}, {"path", member.Path}}).Error("failed to add file to report");
  member.Close();
  return err;
}

// The member is present in every report. Without annotations it has zero bytes, not "{}", and an
// encoding failure leaves it empty as well. The json object keeps its keys sorted, so equal
// annotations give equal bytes.
File problemReport::collectMetadata() {
  std::string text;
  if (!request_.Annotations.empty()) {
    nlohmann::json obj = nlohmann::json::object();
    for (const auto& [k, v] : request_.Annotations) obj[k] = v;
    kvclient::wire::Writer w;
    kvclient::wire::WriteAny(w, obj);
    if (!w.err.empty()) {
      // Nothing of a document that could not be encoded whole is kept.
      log_.WithError(base::New(w.err)).Error("failed to encode report metadata");
    } else {
      text = std::move(w.out) + "\n";
    }
  }
  return MemoryMember(".report/metadata.json", std::move(text));
}

std::optional<File> problemReport::execute(const std::string& output_name,
                                           const std::string& content) {
  // mkostemp replaces the X characters in place, so from here on path holds the real name.
  std::string path = tempDir_ + "/pr-action-XXXXXX";
  int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) {
    log_.WithError(SysError("open", path, errno))
        .Warn("failed to create a temporary file for action contents");
    return std::nullopt;
  }
  // Declared only once the file exists, so each later return removes it, the last one after the
  // action has ended. It refers to path, which must therefore outlive it.
  struct remover {
    const std::string& path;
    ~remover() { ::unlink(path.c_str()); }
  } remove_file{path};

  // mkostemp creates the file without execute permission, and the file is started as a program.
  if (::fchmod(fd, 0700) != 0) {
    base::Error err = SysError("chmod", path, errno);
    ::close(fd);
    log_.WithError(err).Warn("failed to make action contents file executable");
    return std::nullopt;
  }
  // write may take only part of the content; done advances by what was taken, and an interrupted
  // call is repeated from the same offset.
  for (size_t done = 0; done < content.size();) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      base::Error err = SysError("write", path, errno);
      ::close(fd);
      log_.WithError(err).Warn("failed to write action contents file");
      return std::nullopt;
    }
    done += static_cast<size_t>(n);
  }
  // Must come before the start: our own open write descriptor would make it fail with ETXTBSY on
  // each attempt. A write error may also be reported only at close.
  if (::close(fd) != 0) {
    log_.WithError(SysError("close", path, errno)).Warn("failed to close action contents file");
    return std::nullopt;
  }

  std::string output;
  // A failing action still yields a member with whatever it printed, possibly nothing. Only
  // trouble with the temporary file gives nullopt and leaves the member out.
  if (base::Error err = runAction(path, output)) {
    log_.WithError(err).Warn("failed to execute action contents");
  }
  return MemoryMember(output_name, std::move(output));
}

base::Error problemReport::runAction(const std::string& path, std::string& output) {
  base::Duration pause = kTextBusyPause;
  for (int attempt = 1;; ++attempt) {
    // Each attempt gets a fresh capture. The handler holds its own reference, so the buffer stays
    // valid as long as the handler does.
    auto out = std::make_shared<capture>();
    base::Error err = scripting::RunScript(
        ctx_, path, {scripting::WithOutputHandler([out](base::Reader& r) {
          // Up to the limit; the runner reads and drops the rest, so the action can end.
          std::vector<char> buf(64 * 1024);
          for (;;) {
            size_t room;
            {
              // The lock covers only the buffer accesses and not the blocking Read, so a silent
              // action does not keep the lock taken.
              std::lock_guard<std::mutex> l(out->mu);
              room = kActionOutputLimit - out->data.size();
            }
            if (room == 0) return;
            // Asking for no more than room makes the capture stop exactly at the limit, for
            // example after 2048 full reads of 64 KiB.
            auto n = r.Read(std::span<char>(buf.data(), std::min(room, buf.size())));
            if (!n) return;
            std::lock_guard<std::mutex> l(out->mu);
            out->data.append(buf.data(), *n);
          }
        })});
    // The order matters: the pause is taken only for a busy file with attempts left. If
    // SleepContext returns false, the busy error is returned as it is.
    if (IsTextBusy(err) && attempt < kTextBusyAttempts && base::SleepContext(ctx_, pause)) {
      pause *= 2;
      continue;
    }
    std::lock_guard<std::mutex> l(out->mu);
    output = std::move(out->data);
    return err;
  }
}

base::Error problemReport::scriptHandler(const std::string& kind, const std::string& prefix,
                                         const std::string& script) {
  // Held until the archive is finalised: the store's prefix is this handler's meanwhile.
  auto handler_lock = crStore_->LockHandler();
  crStore_->SetFilePrefix(prefix);
  auto report = problemreport::NewReport(crStore_);

  // kind is part of the name, giving for instance "pr-coredump-" followed by six generated
  // characters.
  std::string dir = tempDir_ + "/pr-" + kind + "-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    base::Error err = SysError("mkdir", dir, errno);
    log_.WithError(err).Warnf("failed to create a temporary directory for {} processing", kind);
    return err;
  }
  // Destroyed before report and handler_lock, so the directory goes away while the lock is still
  // held. The error_code overload keeps remove_all from reporting its failure by an exception out
  // of a destructor.
  struct remover {
    const std::string& dir;
    const std::string& kind;
    const logging::Entry& log;
    ~remover() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      if (ec) {
        log.WithError(base::Errorf("remove {}: {}", dir, ec.message()))
            .Warnf("failed to remove temporary {} directory", kind);
      }
    }
  } remove_dir{dir, kind, log_};

  base::Error err = scripts_.RunAll(
      ctx_, script,
      {scripting::WithExecuteAll(),
       scripting::WithEnvironment({"CLUSTER_NAME=" + cluster_, "WORK_DIR=" + dir})});
  // Returning without Finalize means no archive is made, even when the script had already written
  // files to its directory.
  if (err) {
    log_.WithError(err).Warnf("failed to execute {} script", kind);
    return err;
  }
  // An incomplete walk is only logged: the members added before the error are still finalised, and
  // the caller does not see walk_err.
  if (base::Error walk_err = archiveWorkDir(kind, dir, *report)) {
    log_.WithError(walk_err).Warnf("failed to process {} directory", kind);
  }
  return report->Finalize();
}

base::Error problemReport::archiveWorkDir(const std::string& kind, const std::string& dir,
                                          problemreport::Report& report) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return SysError("open", dir, errno);
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only a nonzero errno tells them apart, so
  // it is cleared first.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  // Saved at once, because closedir may change errno.
  int read_errno = errno;
  ::closedir(d);
  if (read_errno != 0) return SysError("readdir", dir, read_errno);
  // readdir promises no order; sorting makes the member order repeatable.
  std::sort(names.begin(), names.end());

  for (const auto& name : names) {
    const std::string path = dir + "/" + name;
    struct stat st;
    // lstat looks at a link itself, not its target, so links fall to the skip below.
    if (::lstat(path.c_str(), &st) != 0) return SysError("lstat", path, errno);
    if (S_ISDIR(st.st_mode)) {
      log_.WithField("path", path).Warnf("{} handler doesn't support nested directories", kind);
      if (base::Error err = archiveWorkDir(kind, path, report)) return err;
      continue;
    }
    // Links, FIFOs, sockets and devices are left alone: reading them could hang or reach
    // outside the working directory. The type is checked again on the open handle.
    auto skip = [&] {
      log_.WithField("name", name).Warnf("{} handler skips a file that is not regular", kind);
    };
    if (!S_ISREG(st.st_mode)) {
      skip();
      continue;
    }
    // The entry may have changed since lstat. O_NONBLOCK keeps the open from waiting on a FIFO,
    // O_NOFOLLOW refuses a link as the last component, and O_NOCTTY keeps a terminal from becoming
    // the controlling one.
    auto f = problemreport::OSFile::Open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
    if (!f) {
      log_.WithFields({{"error", f.error()}, {"name", name}}).Warnf("failed to open {} file", kind);
      return f.error();
    }
    auto info = (*f)->Stat();
    if (!info) {
      (*f)->Close();
      log_.WithFields({{"error", info.error()}, {"name", name}})
          .Warnf("failed to get {} file info", kind);
      return info.error();
    }
    if (!S_ISREG(info->st_mode)) {
      skip();
      continue;
    }
    base::Time now = base::SystemClock().Now().StripMono();
    // The size comes from the open handle, not the earlier lstat, and the three times are those of
    // collection, not the file's own. The handle moves into member, which addFile closes.
    File member = problemreport::NewFile(name, info->st_size, now, now, now, std::move(*f));
    if (base::Error err = addFile(report, member)) return err;
  }
  return nullptr;
}

}  // namespace korvel::monitor
