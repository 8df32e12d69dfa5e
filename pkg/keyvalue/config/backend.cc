/*
 * Converts backend settings to and from JSON and checks their required fields. Reading works from
 * the outside in: the outer object is checked, a section is created with its defaults, and a
 * section reader fills it member by member, returning at the first bad one with the offending
 * value in the text. Reading checks only types and ranges, while required fields are checked by
 * the separate Validate calls. Writing leaves out absent sections and unset optional members.
 */
#include "pkg/keyvalue/config/backend.h"

#include <limits>
#include <string_view>

#include "pkg/keyvalue/config/json_member.h"
#include "pkg/base/text.h"

namespace korvel::keyvalue::config {

// FromJSON does not call this, so a section without a cluster name reads successfully and is
// refused only here.
base::Error BelvarinKVConfig::Validate() const {
  if (ClusterName.empty()) {
    return base::New(
        "belvarin config validation: cluster name is empty, possibly node is not registered in "
        "cluster");
  }
  return nullptr;
}

base::Error Etcdv3Config::Validate() const {
  if (ClusterEndpoints.empty()) {
    return base::New("etcdv3 config validation error: cluster endpoints are absent");
  }
  if (NodeId.empty()) return base::New("etcdv3 config validation error: node identifier is empty");
  return nullptr;
}

// An empty result can mean either no section or a section with an empty name.
std::string Backend::ClusterId() const { return BelvarinKV ? BelvarinKV->ClusterName : ""; }

void Backend::SetClusterId(const std::string& name) {
  if (BelvarinKV) BelvarinKV->ClusterName = name;
}

std::string Backend::Endpoint() const { return BelvarinKV ? BelvarinKV->Endpoint : ""; }

void Backend::SetEndpoint(const std::string& endpoint) {
  if (BelvarinKV) BelvarinKV->Endpoint = endpoint;
}

nlohmann::ordered_json ToJSON(const Backend& b) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (b.BelvarinKV) {
    const auto& c = *b.BelvarinKV;
    nlohmann::ordered_json s = nlohmann::ordered_json::object();
    s["cluster_name"] = c.ClusterName;
    if (c.QelLogLevel) s["qel_log_level"] = *c.QelLogLevel;
    if (c.DisableQelLogHandler) s["disable_qel_log"] = true;
    if (!c.Endpoint.empty()) s["endpoint"] = c.Endpoint;
    // Tests presence, not value: a delay of 0 is a real setting and must be written, or it would
    // read back as absent.
    if (c.MasterChangeEventDelay) s["master_change_event_delay"] = *c.MasterChangeEventDelay;
    out["belvarin_kv"] = std::move(s);
  }
  if (b.Etcdv3) {
    nlohmann::ordered_json s = nlohmann::ordered_json::object();
    // An empty list is written as null, as the file form has always had it.
    s["cluster_endpoints"] = b.Etcdv3->ClusterEndpoints.empty()
                                 ? nlohmann::ordered_json(nullptr)
                                 : nlohmann::ordered_json(b.Etcdv3->ClusterEndpoints);
    s["node_id"] = b.Etcdv3->NodeId;
    out["etcdv3"] = std::move(s);
  }
  return out;
}

namespace {

template <typename J>
std::string Shown(const J& v) {
  // Compact output on one line. The replace handler substitutes invalid UTF-8, where the default
  // handler would throw while an error message is being built.
  return v.dump(-1, ' ', false, J::error_handler_t::replace);
}

template <typename J>
base::Error ReadString(const J& obj, std::string_view section, std::string_view name,
                       std::string& out) {
  const J* v = Member(obj, name);
  // An absent or null member leaves out untouched, so the field keeps its default.
  if (!v) return nullptr;
  if (!v->is_string()) {
    return base::Errorf("invalid {} settings: \"{}\" must be a string, got {}", section, name,
                        Shown(*v));
  }
  out = v->template get<std::string>();
  return nullptr;
}

template <typename J>
base::Error ReadBelvarin(const J& obj, BelvarinKVConfig& c) {
  constexpr std::string_view kSection = "belvarin_kv";
  if (auto err = ReadString(obj, kSection, "cluster_name", c.ClusterName)) return err;
  if (const J* v = Member(obj, "qel_log_level")) {
    // is_number_integer also accepts unsigned values, so those need an upper bound before the
    // signed conversion. For example, 9223372036854775808 is one above the int64_t maximum and
    // would otherwise wrap to a negative level.
    bool ok =
        v->is_number_integer() &&
        (!v->is_number_unsigned() ||
         v->template get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
    if (!ok) {
      return base::Errorf(
          "invalid belvarin_kv settings: \"qel_log_level\" must be an integer, got {}", Shown(*v));
    }
    c.QelLogLevel = v->template get<int64_t>();
  }
  if (const J* v = Member(obj, "disable_qel_log")) {
    if (!v->is_boolean()) {
      return base::Errorf(
          "invalid belvarin_kv settings: \"disable_qel_log\" must be true or false, got {}",
          Shown(*v));
    }
    c.DisableQelLogHandler = v->template get<bool>();
  }
  if (auto err = ReadString(obj, kSection, "endpoint", c.Endpoint)) return err;
  // The parser stores a plain 20 as unsigned, -1 as signed and 20.0 as floating point, so the type
  // test below accepts only the first.
  if (const J* v = Member(obj, "master_change_event_delay")) {
    // Only a whole, non-negative count of seconds that a duration can hold: anything else
    // would wrap into a wrong grace period.
    if (!v->is_number_unsigned() || v->template get<uint64_t>() > kMaxMasterChangeEventDelay) {
      return base::Errorf(
          "invalid belvarin_kv settings: \"master_change_event_delay\" must be a whole number of "
          "seconds from 0 to {}, got {}",
          kMaxMasterChangeEventDelay, Shown(*v));
    }
    c.MasterChangeEventDelay = v->template get<uint64_t>();
  }
  return nullptr;
}

template <typename J>
base::Error ReadEtcd(const J& obj, Etcdv3Config& c) {
  // The null that ToJSON writes for an empty list reads as absent here, which gives the empty list
  // back.
  if (const J* v = Member(obj, "cluster_endpoints")) {
    bool ok = v->is_array();
    if (ok) {
      for (const auto& e : *v) ok = ok && e.is_string();
    }
    if (!ok) {
      return base::Errorf(
          "invalid etcdv3 settings: \"cluster_endpoints\" must be a list of strings, got {}",
          Shown(*v));
    }
    // Runs only after every element has passed the check, so a mixed list adds nothing.
    for (const auto& e : *v) c.ClusterEndpoints.push_back(e.template get<std::string>());
  }
  return ReadString(obj, "etcdv3", "node_id", c.NodeId);
}

template <typename J>
base::Result<Backend> Read(const J& j) {
  Backend b;
  // A null document is no error: it yields settings without sections.
  if (j.is_null()) return b;
  if (!j.is_object()) {
    return base::Unexpected(
        base::Errorf("invalid backend settings: expected an object, got {}", Shown(j)));
  }
  if (const J* v = Member(j, "belvarin_kv")) {
    if (!v->is_object()) {
      return base::Unexpected(base::Errorf(
          "invalid backend settings: \"belvarin_kv\" must be an object, got {}", Shown(*v)));
    }
    // Created before its members are read, so an empty object still gives a present section with
    // defaults.
    b.BelvarinKV.emplace();
    if (auto err = ReadBelvarin(*v, *b.BelvarinKV)) return base::Unexpected(err);
  }
  if (const J* v = Member(j, "etcdv3")) {
    if (!v->is_object()) {
      return base::Unexpected(base::Errorf(
          "invalid backend settings: \"etcdv3\" must be an object, got {}", Shown(*v)));
    }
    b.Etcdv3.emplace();
    if (auto err = ReadEtcd(*v, *b.Etcdv3)) return base::Unexpected(err);
  }
  return b;
}

}  // namespace

// Both overloads share one reader, but names differing only in case can resolve differently
// without an exact match. Given "Node_Id" and then "NODE_ID", this form iterates in sorted order
// and takes "NODE_ID", while the ordered form takes "Node_Id".
base::Result<Backend> FromJSON(const nlohmann::json& j) { return Read(j); }
base::Result<Backend> FromJSON(const nlohmann::ordered_json& j) { return Read(j); }

}  // namespace korvel::keyvalue::config
