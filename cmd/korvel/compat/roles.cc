// The role commands: get-roles shows a node's "node-roles"; the others send one annotation
// request built from the state the sender has just loaded, so a rerun after a restart
// recomputes it.
#include "cmd/korvel/compat/request.h"
#include "cmd/korvel/compat/setup.h"
#include "pkg/base/text.h"
#include "pkg/korvel/commandline/clierror/clierror.h"
#include "pkg/korvel/commandline/node.h"
#include "pkg/korvel/commandline/roleutil/roleutil.h"
#include "pkg/korvel/kvclient/cluster/state.h"
#include "pkg/korvel/node-roles/node_roles.h"

namespace korvel::compat {
namespace {

// Returns a copy. A missing annotation gives an empty string, so callers treat an unset annotation
// and an empty one alike.
std::string Annotation(const globalstate::Node& n, std::string_view key) {
  auto it = n.Annotations.find(key);
  return it == n.Annotations.end() ? "" : it->second;
}

// The annotation request's filler, given the node the flags choose (registered).
using RoleFiller = std::function<base::Error(proto::NodeSetAnnotations&, const std::string& id,
                                             const globalstate::Node&,
                                             const globalstate::Cluster&)>;

// A changing role command: run handler (check, then the node flags), the send step with the
// filler, and the wait step. sent, when set, maps the send's outcome; skip, when set, is read
// by the wait step: true skips the wait.
Setup RoleRequest(std::function<base::Error(const Invocation&)> check,
                  std::function<RoleFiller(const Invocation&)> filler,
                  std::function<base::Error(base::Error)> sent = {},
                  std::shared_ptr<bool> skip = {}) {
  return [=](Command& c, const Services& s) {
    auto f = std::make_shared<cliflags::NodeRequestFlags>();
    f->Install(c.Flags());
    c.Run = [s, f, check, filler, sent, skip](Invocation& inv) -> base::Error {
      if (check) {
        if (auto e = check(inv)) return e;
      }
      if (auto e = f->Validate()) return e;
      // The filler is made once per run from the arguments, while fill itself is called in each
      // send attempt with that attempt's state. The arguments stay fixed; the roles they are
      // applied to may have changed since.
      RoleFiller fill = filler(inv);
      RequestSteps steps;
      steps.Build = [&s, f, fill](const base::Context&, keyvalue::Interface& kv) {
        OutboxSender sender(
            proto::OutboxMessage{.Type = std::string(proto::kNodeSetAnnotations),
                                 .Data = {.NodeSetAnnotations = proto::NodeSetAnnotations{}}},
            *s.Clock);
        sender.Fill([f, fill, &kv](proto::OutboxMessage& m, const globalstate::Cluster& state) {
          // The ID is looked up in the same state it was chosen from, so fill is only called with
          // a node that is registered there.
          auto id = commandline::ProvideNodeId(f->Address, state, kv);
          if (!id) return id.error();
          auto node = state.Nodes.find(*id);
          if (node == state.Nodes.end()) {
            return clierror::NewErrorf(1, "node {} is not registered", *id);
          }
          return fill(*m.Data.NodeSetAnnotations, *id, node->second, state);
        });
        return sender;
      };
      // The flag is shared by all runs of the command, so it is cleared first; a true left by an
      // earlier run could otherwise skip the wait for a request that was sent.
      if (skip) {
        *skip = false;
        steps.Skip = [skip] { return *skip; };
      }
      steps.Sent = sent;
      return RunRequest(s, f->Request, std::move(steps));
    };
  };
}

}  // namespace

Setup GetRoles() {
  struct Flags {
    cliflags::OutputFlags Output;
    cliflags::KvstoreFlags Kvstore;
    cliflags::NodeAddressFlags Address;
  };
  return [](Command& c, const Services& s) {
    auto f = std::make_shared<Flags>();
    f->Output.Install(c.Flags());
    f->Kvstore.Install(c.Flags());
    f->Address.Install(c.Flags());
    c.Run = [f, runner = s.Runner](Invocation& inv) -> base::Error {
      if (auto e = f->Output.Validate()) return e;
      if (auto e = cliflags::CheckSingleNodeFlag(f->Address)) return e;
      commandline::BasicCommand step(
          [&](const base::Context& ctx, keyvalue::Interface& kv) -> base::Error {
            // The store is read before the first write, so an attempt that fails on a store error
            // has printed nothing.
            auto state = cluster::LoadState(ctx, kv);
            if (!state) return HandleKVError(state.error());
            auto id = commandline::ProvideNodeId(f->Address, *state, kv);
            if (!id) return id.error();
            auto node = state->Nodes.find(*id);
            if (node == state->Nodes.end()) {
              return clierror::NewErrorf(5, "Node {} is not registered in cluster {}",
                                         base::Quote(*id), base::Quote(kv.Config().ClusterId()));
            }
            node_roles::NodeRoles roles(Annotation(node->second, proto::kAnnotationNodeRoles));
            // XML is tested first, then JSON; with neither switch the role list is printed in its
            // plain form. A failed conversion ends with code 1.
            auto text = f->Output.XML    ? roles.ToXML()
                        : f->Output.JSON ? roles.ToJSON()
                                         : base::Result<std::string>(roles);
            if (!text) return clierror::NewError(1, text.error().Text());
            inv.Out() << *text << "\n";
            // The stream may buffer, so a full disk or a closed pipe can show up only on the
            // flush; testing the stream before it could report success for lost output.
            inv.Out().flush();
            return inv.Out() ? nullptr : base::New("write to standard output failed");
          });
      return runner->RunCommand(step, f->Kvstore);
    };
  };
}

Setup SetRoles() {
  return RoleRequest(
      [](const Invocation& inv) -> base::Error {
        // The given list is complete and needs no state, so it is validated before connecting, and
        // a bad one ends with code 4.
        if (auto e = node_roles::NodeRoles(inv.Args()[0]).Validate()) {
          return clierror::NewError(4, e.Text());
        }
        return nullptr;
      },
      [](const Invocation& inv) -> RoleFiller {
        return [roles = inv.Args()[0]](proto::NodeSetAnnotations& p, const std::string& id,
                                       const globalstate::Node&,
                                       const globalstate::Cluster& state) {
          // Passes the argument as the whole new list; the node's current roles are not consulted,
          // unlike in EditRoles.
          return commandline::roleutil::UpdateRoles(p, id, roles, state);
        };
      });
}

namespace {

using Edit = base::Result<node_roles::NodeRoles> (*)(const node_roles::NodeRoles&,
                                                       std::string_view);

// There is no check before connecting, since the result depends on the roles the node has. An
// unset annotation is edited as an empty list.
Setup EditRoles(Edit edit) {
  return RoleRequest({}, [edit](const Invocation& inv) -> RoleFiller {
    return [edit, role = inv.Args()[0]](proto::NodeSetAnnotations& p, const std::string& id,
                                        const globalstate::Node& node,
                                        const globalstate::Cluster& state) -> base::Error {
      // Starts from the annotation in the state loaded for this attempt, so a change made by
      // someone else before a rerun is kept.
      auto list = edit(node_roles::NodeRoles(Annotation(node, proto::kAnnotationNodeRoles)), role);
      if (!list) return clierror::NewError(1, list.error().Text());
      return commandline::roleutil::UpdateRoles(p, id, *list, state);
    };
  });
}

// Wanted state true: disabled.
Setup ToggleRoles(bool disable) {
  // Written by the filler in the send step and read in the wait step through skip, so both
  // closures must share this one object.
  auto already = std::make_shared<bool>(false);
  // Stops Send before anything is checked or written; told apart by identity only.
  auto marker = std::make_shared<base::Error>(
      base::New(disable ? "roles are already disabled" : "roles are already enabled"));
  // Disabling a node whose roles are disabled compares true with true: already is set, the filler
  // returns the marker, the mapping below turns it into success and the wait is skipped. Enabling
  // that node compares true with false, so the annotation is set and the wait runs. Errors other
  // than the marker pass through unchanged.
  return RoleRequest(
      {},
      [=](const Invocation&) -> RoleFiller {
        return [=](proto::NodeSetAnnotations& p, const std::string& id,
                   const globalstate::Node& node,
                   const globalstate::Cluster& state) -> base::Error {
          *already = node.Annotations.AreRolesDisabled() == disable;
          if (*already) return *marker;
          proto::Annotations want;
          if (disable) {
            want.DisableRoles();
          } else {
            want.EnableRoles();
          }
          // Reading the value back from a scratch annotation set leaves the encoding of both
          // states to DisableRoles and EnableRoles instead of repeating it here.
          const std::string key(proto::kAnnotationNodeDisableRoles);
          return commandline::roleutil::SetAnnotation(p, id, key, want[key], state);
        };
      },
      [marker](base::Error err) { return err == *marker ? base::Error() : err; }, already);
}

}  // namespace

Setup AddRoleCmd() { return EditRoles(&node_roles::AddRole); }
Setup DeleteRoleCmd() { return EditRoles(&node_roles::DeleteRole); }
Setup EnableRoles() { return ToggleRoles(false); }
Setup DisableRoles() { return ToggleRoles(true); }

}  // namespace korvel::compat
