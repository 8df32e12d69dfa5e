/*
 * Pins down the JSON form of the backend settings, the exact refusal texts, and the behaviour of
 * the accessors, copies and validation. Most checks are tables of JSON text paired with an
 * expected value or message, so a change in wording, member order or omission rules shows up here.
 * Parsing in these tests goes through the sorted nlohmann::json type, while writing yields the
 * ordered one.
 */
#include "pkg/keyvalue/config/backend.h"

#include <gtest/gtest.h>

#include <string>

namespace korvel::keyvalue::config {
namespace {

TEST(Backend, JSONRoundTrip) {
  struct Case {
    std::string name;
    Backend b;
    std::string json;
  };
  // Each member differs from its default. The delay is 0 on purpose, to prove that a present zero
  // is written and not dropped as if unset.
  BelvarinKVConfig full{.ClusterName = "c1",
                        .QelLogLevel = 3,
                        .DisableQelLogHandler = true,
                        .Endpoint = "10.0.0.1:7000",
                        .MasterChangeEventDelay = 0};
  const Case cases[] = {
      {"nothing", {}, "{}"},
      {"empty section keeps the cluster name",
       {.BelvarinKV = BelvarinKVConfig{}},
       R"({"belvarin_kv":{"cluster_name":""}})"},
      {"every member",
       {.BelvarinKV = full},
       R"({"belvarin_kv":{"cluster_name":"c1","qel_log_level":3,"disable_qel_log":true,)"
       R"("endpoint":"10.0.0.1:7000","master_change_event_delay":0}})"},
      {"etcd",
       {.Etcdv3 = Etcdv3Config{.ClusterEndpoints = {"a", "b"}, .NodeId = "n"}},
       R"({"etcdv3":{"cluster_endpoints":["a","b"],"node_id":"n"}})"},
      {"etcd empty",
       {.Etcdv3 = Etcdv3Config{}},
       R"({"etcdv3":{"cluster_endpoints":null,"node_id":""}})"},
  };
  for (const auto& c : cases) {
    // Comparing the dumped text, not parsed JSON, also fixes the order of the members.
    EXPECT_EQ(ToJSON(c.b).dump(), c.json) << c.name;
    auto back = FromJSON(nlohmann::json::parse(c.json));
    ASSERT_TRUE(back) << c.name << ": " << back.error().Text();
    // The way back must restore presence as well as values: an empty section stays distinct from
    // no section, and a null endpoint list becomes an empty one.
    EXPECT_EQ(*back, c.b) << c.name;
  }
}

TEST(Backend, FakeIsNeverWrittenOrRead) {
  Backend b{.BelvarinKV = BelvarinKVConfig{.ClusterName = "c"}, .Fake = true};
  EXPECT_EQ(ToJSON(b).dump(), R"({"belvarin_kv":{"cluster_name":"c"}})");
  // Both spellings are tried because known names match in either case; the second text also has a
  // valid section, so ignoring the flag is tested beside a real read.
  for (const char* text : {R"({"Fake":true})", R"({"fake":true,"belvarin_kv":{}})"}) {
    auto r = FromJSON(nlohmann::json::parse(text));
    ASSERT_TRUE(r) << text;
    EXPECT_FALSE(r->Fake) << text;
  }
}

// The null endpoint must skip the string check, the null section must stay absent, and the unknown
// member must cause no error.
TEST(Backend, ReadingMatchesNamesWithoutCaseAndIgnoresTheUnknown) {
  auto r = FromJSON(nlohmann::json::parse(
      R"({"Belvarin_KV":{"CLUSTER_NAME":"c","endpoint":null,"other":1},"etcdv3":null})"));
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(r->BelvarinKV);
  EXPECT_EQ(r->BelvarinKV->ClusterName, "c");
  EXPECT_FALSE(r->Etcdv3);
  // An exact match wins over one that differs in case.
  r = FromJSON(nlohmann::json::parse(R"({"belvarin_kv":{"Cluster_Name":"x","cluster_name":"y"}})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ClusterId(), "y");
}

TEST(Backend, RefusesBadMembers) {
  // The limit is 9223372036854775807 nanoseconds divided by 1000000000, rounded down. One second
  // more, 9223372037, would not fit in the duration.
  const std::string delayText =
      "invalid belvarin_kv settings: \"master_change_event_delay\" must be a whole number of "
      "seconds from 0 to 9223372036, got ";
  struct Case {
    std::string json;
    std::string text;
  };
  // The delay rows cover a negative, one past the limit, the largest uint64_t, a fraction, a whole
  // number written as a float, and a string. The log level row is one past the largest int64_t.
  // Each message ends with the rejected value as JSON, so strings keep their quotes and a bad
  // endpoint list is shown whole.
  const Case cases[] = {
      {R"({"belvarin_kv":{"master_change_event_delay":-1}})", delayText + "-1"},
      {R"({"belvarin_kv":{"master_change_event_delay":9223372037}})", delayText + "9223372037"},
      {R"({"belvarin_kv":{"master_change_event_delay":18446744073709551615}})",
       delayText + "18446744073709551615"},
      {R"({"belvarin_kv":{"master_change_event_delay":1.5}})", delayText + "1.5"},
      {R"({"belvarin_kv":{"master_change_event_delay":20.0}})", delayText + "20.0"},
      {R"({"belvarin_kv":{"master_change_event_delay":"20"}})", delayText + "\"20\""},
      {R"({"belvarin_kv":{"qel_log_level":9223372036854775808}})",
       "invalid belvarin_kv settings: \"qel_log_level\" must be an integer, got "
       "9223372036854775808"},
      {R"({"belvarin_kv":{"cluster_name":5}})",
       "invalid belvarin_kv settings: \"cluster_name\" must be a string, got 5"},
      {R"({"belvarin_kv":{"disable_qel_log":"yes"}})",
       "invalid belvarin_kv settings: \"disable_qel_log\" must be true or false, got \"yes\""},
      {R"({"belvarin_kv":[]})",
       "invalid backend settings: \"belvarin_kv\" must be an object, got []"},
      {R"({"etcdv3":{"cluster_endpoints":["a",1]}})",
       "invalid etcdv3 settings: \"cluster_endpoints\" must be a list of strings, got [\"a\",1]"},
      {R"([])", "invalid backend settings: expected an object, got []"},
  };
  for (const auto& c : cases) {
    auto r = FromJSON(nlohmann::json::parse(c.json));
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().Text(), c.text);
  }
  // The largest delay a duration holds is accepted, as are negative log levels.
  auto r = FromJSON(nlohmann::json::parse(
      R"({"belvarin_kv":{"master_change_event_delay":9223372036,"qel_log_level":-2}})"));
  ASSERT_TRUE(r) << r.error().Text();
  // Comparing with the optional also fails when the member is absent, so presence needs no
  // separate check.
  EXPECT_EQ(r->BelvarinKV->MasterChangeEventDelay, 9223372036u);
  EXPECT_EQ(r->BelvarinKV->QelLogLevel, -2);
}

TEST(Backend, AccessorsAndClone) {
  Backend none;
  // Setting a value without a section must not create one, which the last check of this group
  // confirms.
  none.SetClusterId("c");
  none.SetEndpoint("e");
  EXPECT_EQ(none.ClusterId(), "");
  EXPECT_EQ(none.Endpoint(), "");
  EXPECT_FALSE(none.BelvarinKV);

  Backend b{.BelvarinKV = BelvarinKVConfig{.ClusterName = "c", .QelLogLevel = 7},
            .Etcdv3 = Etcdv3Config{.ClusterEndpoints = {"a"}}};
  // The changes below reach each level of the copy: plain strings, optional numbers and the
  // endpoint list. The original must keep its values throughout.
  Backend copy = b.Clone();
  copy.SetClusterId("other");
  copy.SetEndpoint("10.0.0.2:7000");
  copy.BelvarinKV->SetMasterChangeEventDelay(0);
  *copy.BelvarinKV->QelLogLevel = 1;
  copy.Etcdv3->ClusterEndpoints.push_back("b");
  EXPECT_EQ(b.ClusterId(), "c");
  EXPECT_EQ(b.Endpoint(), "");
  // Still absent in the original, although the copy now holds 0; the two states have different
  // meanings.
  EXPECT_FALSE(b.BelvarinKV->MasterChangeEventDelay);
  EXPECT_EQ(b.BelvarinKV->QelLogLevel, 7);
  EXPECT_EQ(b.Etcdv3->ClusterEndpoints.size(), 1u);
  EXPECT_EQ(copy.ClusterId(), "other");
  EXPECT_EQ(copy.Endpoint(), "10.0.0.2:7000");
  EXPECT_EQ(copy.BelvarinKV->MasterChangeEventDelay, 0u);
}

TEST(Backend, Validate) {
  // A default-made section has an empty name, so it fails.
  EXPECT_EQ(BelvarinKVConfig{}.Validate().Text(),
            "belvarin config validation: cluster name is empty, possibly node is not registered "
            "in cluster");
  EXPECT_FALSE(BelvarinKVConfig{.ClusterName = "c"}.Validate());
  // Each failing etcd case leaves out one field, so each message is tied to its own check.
  EXPECT_EQ(Etcdv3Config{.NodeId = "n"}.Validate().Text(),
            "etcdv3 config validation error: cluster endpoints are absent");
  EXPECT_EQ(Etcdv3Config{.ClusterEndpoints = {"a"}}.Validate().Text(),
            "etcdv3 config validation error: node identifier is empty");
  EXPECT_FALSE((Etcdv3Config{.ClusterEndpoints = {"a"}, .NodeId = "n"}).Validate());
}

}  // namespace
}  // namespace korvel::keyvalue::config
