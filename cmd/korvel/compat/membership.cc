// The membership and resource commands: join, leave, suspend, resume, the resource requests,
// cleanup-broken, the two read-only views of the local node and list-supported-roles.
#include <atomic>
#include <mutex>

#include "cmd/korvel/compat/flags.h"
#include "cmd/korvel/compat/request.h"
#include "cmd/korvel/compat/setup.h"
#include "pkg/base/stream.h"
#include "pkg/base/text.h"
#include "pkg/korvel/annotations/annotations.h"
#include "pkg/korvel/commandline/clierror/clierror.h"
#include "pkg/korvel/commandline/join/enumerate.h"
#include "pkg/korvel/commandline/node.h"
#include "pkg/korvel/kvclient/cluster/state.h"
#include "pkg/korvel/localconf/config.h"

namespace korvel::compat {

// The sender lives outside both steps because the wait step, even when it alone is rerun, needs
// the one that the last send attempt made. The steps capture locals by reference, which holds
// because the command doesn't leave this function.
base::Error RunRequest(const Services& s, const cliflags::RequestFlags& rf, RequestSteps steps) {
  std::optional<OutboxSender> sender;
  commandline::CompositeCommand cmd({
      [&](const base::Context& ctx, keyvalue::Interface& kv) -> base::Error {
        if (steps.Before) {
          if (auto e = steps.Before(ctx, kv)) return e;
        }
        // Replaces the sender of a failed attempt, so a rerun builds its request anew with the
        // current client.
        sender.emplace(steps.Build(ctx, kv));
        base::Error err = sender->Send(ctx, kv);
        return steps.Sent ? steps.Sent(err) : err;
      },
      [&](const base::Context& ctx, keyvalue::Interface& kv) -> base::Error {
        // Read here and not before the run, since the send step may be what decides it.
        if (steps.Skip && steps.Skip()) return nullptr;
        base::Error err;
        // A timeout of 0 still calls Wait; only a negative one leaves err null. With -1, After is
        // called with a null error right after the send, so it can't tell a skipped wait from a
        // successful one.
        if (rf.MasterTimeout >= 0) {
          err = sender->Wait(ctx, kv, std::chrono::seconds(rf.MasterTimeout));
        }
        return steps.After ? steps.After(err, ctx, kv) : err;
      },
  });
  return s.Runner->RunCommand(cmd, rf.Kvstore);
}

namespace {

// CleanupBroken compares this word for word, together with code 11, so it has to stay equal to the
// text the wait reports; with any difference the error is returned without the explanation.
constexpr std::string_view kRejected = "request was rejected by the master instance of korvel";

proto::OutboxMessage Message(std::string_view type, proto::OutboxData data) {
  return proto::OutboxMessage{.Type = std::string(type), .Data = std::move(data)};
}

// The request of one command: no filler, the payload made from the client alone.
using Payload = std::function<proto::OutboxData(keyvalue::Interface&)>;

// The type is kept as a view and s by reference, so callers have to pass a name and services that
// live through the run. The payload is made in each send attempt, when the client is known.
RequestSteps Plain(const Services& s, std::string_view type, Payload payload) {
  return {.Build = [&s, type, payload = std::move(payload)](const base::Context&,
                                                            keyvalue::Interface& kv) {
    return OutboxSender(Message(type, payload(kv)), *s.Clock);
  }};
}

// Parts an operation doesn't need stay empty: rename puts the new name in target, move uses source
// and target for the two nodes, add passes a resource, and set gets its resource later from a
// filler.
proto::OutboxData Modify(std::string name, std::string_view op, std::string source = "",
                         std::string target = "",
                         std::optional<proto::ClusterResource> res = std::nullopt) {
  return {.ResourceModify = proto::ResourceModify{.Name = std::move(name),
                                                  .Resource = std::move(res),
                                                  .Operation = std::string(op),
                                                  .Source = std::move(source),
                                                  .Target = std::move(target)}};
}

// Serves commands whose whole flag group is the request flags, and ends the recursion of the
// template below. It has to be declared first, so that the lookup from inside the template finds
// it.
const cliflags::RequestFlags& RequestOf(const cliflags::RequestFlags& f) { return f; }
template <typename Flags>
const cliflags::RequestFlags& RequestOf(const Flags& f) {
  return RequestOf(f.Request);
}

// A command of the request pattern whose flags are one group: build makes the steps from the
// flags and the arguments once they are checked.
template <typename Flags>
Setup Request(std::function<RequestSteps(const Services&, const Flags&, Invocation&)> build,
              std::function<base::Error(const Flags&, const Invocation&)> check = {}) {
  return [build = std::move(build), check = std::move(check)](Command& c, const Services& s) {
    auto f = std::make_shared<Flags>();
    f->Install(c.Flags());
    // The handler owns copies of the services, the flags pointer and the builders. The steps made
    // by build may therefore hold s and the flags by reference until the run returns.
    c.Run = [s, f, build, check](Invocation& inv) -> base::Error {
      if (check) {
        if (auto e = check(*f, inv)) return e;
      }
      // The command's own check comes first, so its message wins when several flags are wrong.
      if (auto e = f->Validate()) return e;
      return RunRequest(s, RequestOf(*f), build(s, *f, inv));
    };
  };
}

// The node-flag check of suspend and resume, after their other checks.
base::Error CheckNodeFlags(const cliflags::NodeAddressFlags& a) {
  return cliflags::CheckSingleNodeFlag(a);
}

}  // namespace

// A run step keeps a copy of the services: the tree outlives the record it was built from.
Setup AddResource() {
  return [](Command& c, const Services& s) {
    auto f = std::make_shared<cliflags::ResourceFlags>();
    f->Install(c.Flags());
    c.Flags().MarkCompletionRequired("path");
    c.Run = [s, f](Invocation& inv) -> base::Error {
      if (auto e = f->Request.Validate()) return e;
      proto::ClusterResource res{.Priority = f->Priority, .Path = f->Path};
      return RunRequest(s, f->Request,
                        Plain(s, proto::kResourceModify, [name = inv.Args()[0], res](auto&) {
                          return Modify(name, proto::kResourceOperationAdd, "", "", res);
                        }));
    };
  };
}

Setup SetResource() {
  return [](Command& c, const Services& s) {
    auto f = std::make_shared<cliflags::ResourceFlags>();
    f->Install(c.Flags());
    c.Run = [s, f](Invocation& inv) -> base::Error {
      // Asks whether the flags were named, not what they hold, so setting a value equal to the
      // default still counts.
      const bool path = inv.Changed("path"), prio = inv.Changed("prio");
      if (!path && !prio) {
        return clierror::NewError(4, "at least one resource parameter must be specified");
      }
      if (auto e = f->Request.Validate()) return e;
      const std::string name = inv.Args()[0];
      RequestSteps steps{.Build = [&s, f, name, path, prio](const base::Context&,
                                                            keyvalue::Interface& kv) {
        OutboxSender sender(Message(proto::kResourceModify,
                                    Modify(name, proto::kResourceOperationSet)),
                            *s.Clock);
        const std::string local = kv.GetNodeId();
        // The request carries a whole resource, so fields not named are taken from the registered
        // one. With only a priority of 5 given, and priority 10 and path /a registered, it sends
        // priority 5, path /a and the registered Broken mark. Doing this in the filler uses the
        // state loaded for the attempt.
        sender.Fill([f, name, path, prio, local](proto::OutboxMessage& m,
                                                 const globalstate::Cluster& state) {
          auto node = state.Nodes.find(local);
          const globalstate::Resource* reg = nullptr;
          if (node != state.Nodes.end()) {
            auto it = node->second.Resources.Content.find(name);
            if (it != node->second.Resources.Content.end()) reg = &it->second;
          }
          if (!reg) {
            return clierror::NewErrorf(1, "resource {} is not registered on node {}",
                                       base::Quote(name), base::Quote(local));
          }
          m.Data.ResourceModify->Resource = proto::ClusterResource{
              .Priority = prio ? f->Priority : reg->Priority,
              .Path = path ? f->Path : reg->Path,
              .Broken = reg->Broken,
          };
          return base::Error();
        });
        return sender;
      }};
      return RunRequest(s, f->Request, std::move(steps));
    };
  };
}

Setup DeleteResource() {
  return Request<cliflags::RequestFlags>([](const Services& s, const auto&, Invocation& inv) {
    return Plain(s, proto::kResourceModify, [name = inv.Args()[0]](auto&) {
      return Modify(name, proto::kResourceOperationDelete);
    });
  });
}

Setup RenameResource() {
  return Request<cliflags::RequestFlags>([](const Services& s, const auto&, Invocation& inv) {
    return Plain(s, proto::kResourceModify,
                 [oldName = inv.Args()[0], newName = inv.Args()[1]](auto&) {
                   return Modify(oldName, proto::kResourceOperationRename, "", newName);
                 });
  });
}

Setup MoveResourceFrom() {
  return Request<cliflags::RequestFlags>([](const Services& s, const auto&, Invocation& inv) {
    return Plain(s, proto::kResourceModify,
                 [name = inv.Args()[0], source = inv.Args()[1]](keyvalue::Interface& kv) {
                   // Pulls the resource to this node: the argument is the source and the local
                   // node the target. The local ID comes from the client, so it is read inside the
                   // payload and not when the steps are built.
                   return Modify(name, proto::kResourceOperationMove, source, kv.GetNodeId());
                 });
  });
}

Setup MoveResourceTo() {
  return Request<cliflags::RequestFlags>([](const Services& s, const auto&, Invocation& inv) {
    return Plain(s, proto::kResourceModify,
                 [name = inv.Args()[0], target = inv.Args()[1]](keyvalue::Interface& kv) {
                   // The reverse of MoveResourceFrom: the local node gives up the resource and the
                   // argument names the receiver.
                   return Modify(name, proto::kResourceOperationMove, kv.GetNodeId(), target);
                 });
  });
}

Setup RelocateResource() {
  return Request<cliflags::RequestFlags>([](const Services& s, const auto&, Invocation& inv) {
    return Plain(s, proto::kResourceRelocate,
                 [name = inv.Args()[0]](keyvalue::Interface& kv) -> proto::OutboxData {
                   return {.ResourceRelocate = proto::ResourceRelocate{name, kv.GetNodeId()}};
                 });
  });
}

Setup CleanupBroken() {
  return Request<cleanupBrokenFlags>([](const Services& s, const cleanupBrokenFlags& f,
                                        Invocation& inv) {
    const std::string name = inv.Args().empty() ? "" : inv.Args()[0];
    RequestSteps steps = Plain(s, proto::kCleanupBroken, [name, &f](auto&) -> proto::OutboxData {
      return {.CleanupBroken = proto::CleanupBroken{name, f.WithoutRelocation, f.Force}};
    });
    // A rejection alone doesn't say whether broken resources are left, so the state is loaded
    // after the wait. If some remain, the user gets the explanation and the step succeeds; if none
    // remain, or the error is a different one, the error is returned as it came.
    steps.After = [name, &inv](base::Error err, const base::Context& ctx,
                               keyvalue::Interface& kv) -> base::Error {
      const auto* ce = clierror::As(err);
      if (!ce || ce->Code() != 11 || ce->Text() != kRejected) return err;
      auto state = cluster::LoadState(ctx, kv);
      if (!state) return HandleKVError(state.error());
      // With the name r1 only r1 counts, even if r2 is still broken; without a name any leftover
      // counts.
      const bool remain = name.empty() ? !state->Broken.empty() : state->Broken.contains(name);
      if (!remain) return err;
      inv.Err() << "Some broken resources are still present in the HA cluster.\n"
                << "Check korvel-monitor.log on the master node for details.\n"
                << "You can specify the --force flag to forcefully remove broken resources.\n";
      return nullptr;
    };
    return steps;
  });
}

Setup Join() {
  return Request<joinFlags>([](const Services& s, const joinFlags& f, Invocation&) {
    RequestSteps steps;
    steps.Build = [&s, &f](const base::Context& ctx, keyvalue::Interface& kv) {
      proto::OutboxMessage m = Message(
          proto::kNodeJoin, {.NodeJoin = proto::NodeJoin{.Annotations = annotations::Make(),
                                                         .NodeAddress = kv.GetNodeAddress()}});
      // Not owned: the loader lives as long as the program.
      m.Config = std::shared_ptr<localconf::LocalConfigLoader>(
          std::shared_ptr<localconf::LocalConfigLoader>(), s.Loader);
      OutboxSender sender(std::move(m), *s.Clock);
      // With IgnoreResources set, no filler is installed and the join request goes out without
      // resources.
      if (!f.IgnoreResources) {
        sender.Fill([&s, ctx](proto::OutboxMessage& msg, const globalstate::Cluster&) {
          auto res = join::EnumerateResources(ctx, *s.Scripts);
          if (!res) return clierror::NewError(1, res.error().Text());
          for (const auto& [name, r] : *res) {
            msg.Data.NodeJoin->Resources[name] = {.Priority = r.Priority, .Path = r.Path};
          }
          return base::Error();
        });
      }
      return sender;
    };
    steps.After = [&s](base::Error err, const base::Context&,
                       keyvalue::Interface& kv) -> base::Error {
      // The cluster ID is written to the local configuration only after a null outcome; a failed
      // join leaves the configuration as it was. With a negative timeout the outcome is null too,
      // so the ID is saved without waiting for the master.
      if (err) return err;
      auto conf = s.Loader->LoadLocalConfig();
      if (!conf) return conf.error();
      conf->Backend.SetClusterId(kv.Config().ClusterId());
      return s.Saver->SaveLocalConfig(*conf);
    };
    return steps;
  });
}

Setup Leave() {
  return Request<cliflags::NodeRequestFlags>(
      [](const Services& s, const cliflags::NodeRequestFlags& f, Invocation&) {
        // Carries the chosen node from the filler in the send step to After in the wait step. It
        // is shared because both closures outlive the builder that creates them; a rerun of the
        // send writes it again.
        auto nodeId = std::make_shared<std::string>();
        RequestSteps steps;
        steps.Build = [&s, &f, nodeId](const base::Context&, keyvalue::Interface& kv) {
          OutboxSender sender(Message(proto::kNodeLeave, {.NodeLeave = proto::NodeLeave{}}),
                              *s.Clock);
          sender.Fill([&f, nodeId, &kv](proto::OutboxMessage& m,
                                        const globalstate::Cluster& state) {
            auto id = commandline::ProvideNodeId(f.Address, state, kv);
            if (!id) return id.error();
            *nodeId = m.Data.NodeLeave->NodeId = *id;
            return base::Error();
          });
          return sender;
        };
        steps.After = [&s, nodeId](base::Error err, const base::Context&,
                                   keyvalue::Interface& kv) -> base::Error {
          if (err) return err;
          auto conf = s.Loader->LoadLocalConfig();
          if (!conf) return conf.error();
          if (*nodeId != kv.GetNodeId()) return nullptr;  // another node left
          // Undoes what Join stored, and just for the local node; removing a node chosen by the
          // flags leaves this machine's configuration alone.
          conf->Backend.SetClusterId("");
          return s.Saver->SaveLocalConfig(*conf);
        };
        return steps;
      });
}

Setup Suspend() {
  return Request<suspendFlags>(
      [](const Services& s, const suspendFlags& f, Invocation&) {
        RequestSteps steps;
        steps.Build = [&s, &f](const base::Context&, keyvalue::Interface& kv) {
          OutboxSender sender(
              Message(proto::kNodeSuspend, {.NodeSuspend = proto::NodeSuspend{}}), *s.Clock);
          sender.Fill([&f, &kv](proto::OutboxMessage& m, const globalstate::Cluster& state) {
            auto id = commandline::ProvideNodeId(f.Address, state, kv);
            if (!id) return id.error();
            auto& p = *m.Data.NodeSuspend;
            p.NodeId = *id;
            // Without this capability the request keeps its plain form with no token list. Tokens
            // the user named can't be dropped silently, so they end in code 21.
            if (!state.Capabilities.Contain(proto::kCapObNst)) {
              if (!f.Token.empty()) {
                return clierror::NewError(21,
                                          "cluster capabilities are insufficient to process a "
                                          "suspend request with tokens");
              }
              return base::Error();
            }
            // Descriptions pair with tokens by position: tokens a and b with descriptions x and y
            // give {a, x} and {b, y}. The check below has made the counts equal, so the index
            // stays in range; without descriptions each token gets an empty one.
            for (size_t i = 0; i < f.Token.size(); ++i) {
              p.Tokens.push_back(
                  {f.Token[i], f.Description.empty() ? "" : f.Description[i]});
            }
            // With the capability present the list is never empty: a suspend without tokens is
            // sent as a single empty entry.
            if (p.Tokens.empty()) p.Tokens.push_back({});
            return base::Error();
          });
          return sender;
        };
        return steps;
      },
      [](const suspendFlags& f, const Invocation& inv) -> base::Error {
        if (auto e = f.Request.Validate()) return e;
        if (auto e = CheckNodeFlags(f.Address)) return e;
        // Two descriptions for one token fail here, and so does one description without a token.
        // Leaving the flag out is accepted with any number of tokens.
        if (inv.Changed("description") && f.Description.size() != f.Token.size()) {
          return clierror::NewError(
              4, "the number of tokens must be equal to the number of descriptions");
        }
        return nullptr;
      });
}

Setup Resume() {
  return Request<resumeNodeFlags>(
      [](const Services& s, const resumeNodeFlags& f, Invocation&) {
        RequestSteps steps;
        if (f.Check) {
          steps.Before = [](const base::Context& ctx, keyvalue::Interface& kv) -> base::Error {
            // The trailing slash keeps a prefix read for node n1 from also matching n10. Exactly
            // one key must be found; none, two or a failed read end with code 17, and the request
            // is not sent.
            auto got = kv.Get(ctx, "/ha/client/" + kv.GetNodeId() + "/", {keyvalue::WithPrefix()});
            std::string why;
            if (!got) {
              why = got.error().Text();
            } else if (got->Kvs.size() != 1) {
              why = fmt::format("unexpected number of active clients: {}", got->Kvs.size());
            } else {
              return nullptr;
            }
            return clierror::NewErrorf(17, "belvarin parameters check failed: {}", why);
          };
        }
        steps.Build = [&s, &f](const base::Context&, keyvalue::Interface& kv) {
          OutboxSender sender(Message(proto::kNodeResume, {.NodeResume = proto::NodeResume{}}),
                              *s.Clock);
          sender.Fill([&f, &kv](proto::OutboxMessage& m, const globalstate::Cluster& state) {
            auto id = commandline::ProvideNodeId(f.Address, state, kv);
            if (!id) return id.error();
            auto& p = *m.Data.NodeResume;
            p.NodeId = *id;
            if (!state.Capabilities.Contain(proto::kCapObNst)) {
              // Both ways of asking for tokens, by name and with --all, need the capability; a
              // plain resume goes out without a token list.
              if (!f.Token.empty() || f.All) {
                return clierror::NewError(21,
                                          "cluster capabilities are insufficient to process a "
                                          "resume request with suspend tokens");
              }
              return base::Error();
            }
            // --all is resolved to the token IDs the state holds for the chosen node, so the
            // request lists them one by one. A token added after the state was loaded isn't part
            // of it.
            if (f.All) {
              auto node = state.Nodes.find(*id);
              if (node == state.Nodes.end()) {
                return clierror::NewErrorf(5, "node {} is not registered in the cluster", *id);
              }
              for (const auto& t : node->second.SuspendTokens) p.Tokens.push_back(t.Id);
            } else {
              p.Tokens = f.Token;
            }
            // An empty list, also from --all on a node without tokens, becomes one empty token,
            // the counterpart of the empty entry that Suspend sends.
            if (p.Tokens.empty()) p.Tokens.push_back("");
            return base::Error();
          });
          return sender;
        };
        return steps;
      },
      [](const resumeNodeFlags& f, const Invocation&) -> base::Error {
        if (f.All && !f.Token.empty()) {
          return clierror::NewError(4, "the flags '--all' and '--token' are mutually exclusive");
        }
        if (auto e = f.Request.Validate()) return e;
        return CheckNodeFlags(f.Address);
      });
}

namespace {

// A read-only view of the local node: one step under the runner.
Setup NodeView(bool header) {
  return [header](Command& c, const Services& s) {
    auto f = std::make_shared<cliflags::KvstoreFlags>();
    f->Install(c.Flags());
    c.Run = [s, f, header](Invocation& inv) -> base::Error {
      if (auto e = f->Validate()) return e;
      commandline::BasicCommand step(
          [&](const base::Context& ctx, keyvalue::Interface& kv) -> base::Error {
            // The node is read before the first write, and nothing after it returns an error, so a
            // failed attempt has printed nothing and a rerun can't print twice.
            auto node = commandline::GetCurrentNode(ctx, kv);
            if (!node) return node.error();
            if (header) {
              inv.Out() << "ID :\t" << kv.GetNodeId() << "\nDirectory :\t" << kv.GetNodeId()
                        << "\n";
            }
            // The map yields the names in ascending order.
            for (const auto& [name, r] : node->Resources.Content) inv.Out() << name << "\n";
            return nullptr;
          });
      return s.Runner->RunCommand(step, *f);
    };
  };
}

// Copies a script's output line by line as it comes; a line (with its end) longer than
// 64 KiB or a failed read stops the copy and is recorded, and the rest is read and dropped so
// the script never blocks on a full pipe.
class lineCopier {
 public:
  static constexpr size_t kMaxLine = 64 * 1024;

  explicit lineCopier(std::ostream& out) : out_(out) {}

  // Reads until the stream ends. A line may be split over several chunks, so the partial line is
  // kept across reads and the end of a chunk has no meaning.
  void Copy(base::Reader& r) {
    std::string line;
    bool failed = false;
    char chunk[4096];
    for (;;) {
      auto n = r.Read(chunk);
      if (!n) {
        if (n.error() != base::EndOfStream) {
          // A read error while draining doesn't replace the length error that this copy has
          // already recorded.
          if (!failed) record(n.error());
        } else if (!failed && !line.empty()) {
          // The last line may lack its newline; it is still written, and write adds one.
          write(line);
        }
        return;
      }
      if (failed) continue;  // drain
      for (size_t i = 0; i < *n && !failed; ++i) {
        line += chunk[i];
        if (chunk[i] == '\n') {
          line.pop_back();
          write(line);
          line.clear();
        } else if (line.size() >= kMaxLine) {
          // The limit counts the newline: 65,535 bytes and then a newline pass, while a 65,536th
          // byte that isn't a newline stops the copy. The overlong line is not written, not even
          // in part.
          record(base::New("script output line longer than 64 KiB"));
          failed = true;
        }
      }
    }
  }

  base::Error Err() {
    std::lock_guard l(mu_);
    return err_;
  }

 private:
  void write(std::string& line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A line and its newline go out under one lock, so copies running at the same time can't mix
    // within a line.
    std::lock_guard l(mu_);
    out_ << line << "\n";
    out_.flush();
  }
  void record(base::Error e) {
    std::lock_guard l(mu_);
    err_ = std::move(e);
  }

  std::ostream& out_;
  std::mutex mu_;  // guards err_ and writes to out_
  base::Error err_;
};

}  // namespace

Setup ShowNodeInfo() { return NodeView(true); }
Setup ListResources() { return NodeView(false); }

Setup ListSupportedRoles() {
  return [](Command& c, const Services& s) {
    c.Run = [s](Invocation& inv) -> base::Error {
      auto [ctx, cancel] = base::WithCancel(base::Background());
      auto uninstall = s.Interrupts->HandleInterrupt(cancel);
      auto copier = std::make_shared<lineCopier>(inv.Out());
      base::Error err = s.Scripts->RunAll(
          ctx, "get-property",
          {scripting::WithEnvironment({"PROPERTY_NAME=type", "OUTPUT_FD=1"}),
           scripting::WithOutputHandler([copier](base::Reader& r) { copier->Copy(r); })});
      // The interrupt handler was given cancel, so it is removed before the context is released.
      uninstall();
      cancel();
      if (err) return clierror::NewError(1, err.Text());
      if (auto e = copier->Err()) return clierror::NewError(1, e.Text());
      return nullptr;
    };
  };
}

}  // namespace korvel::compat
