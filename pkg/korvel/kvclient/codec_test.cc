/*
 * Tests the codec between the proto records and their stored form, JSON compressed with zlib. For
 * writing, Marshal's output is inflated and compared byte for byte with golden JSON built from two
 * densely filled samples, RichMessage and RichState, which later tests reuse for round trips and
 * as targets that already hold data. For reading, Stored compresses hand-written JSON, so that
 * Unmarshal meets odd key case, wrong types, broken syntax and deep nesting. Unmarshal returns an
 * error that tests true on failure. Many tests pin the error text, so new wording or a changed
 * member path breaks them.
 */
#include "pkg/korvel/kvclient/codec.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <cmath>
#include <limits>

namespace korvel::kvclient {
namespace {

using base::Time;

// A value stored by a peer: the given JSON text compressed.
std::string Stored(std::string_view json) { return Deflate(json).value(); }

// Marshals rec and returns the JSON text inside. A failed Marshal is recorded as a test failure
// and yields an empty string, so the caller's comparison fails as well and the test carries on
// instead of calling value() on an error.
template <typename T>
std::string Inflated(const T& rec) {
  auto bytes = Marshal(rec);
  EXPECT_TRUE(bytes.has_value()) << (bytes ? "" : bytes.error().Text());
  return bytes ? Inflate(*bytes).value() : "";
}

proto::InboxMessage RichMessage() {
  proto::ExecuteRequest exec{"reboot", {"MESSAGE=<b>&", "SEP=\u2028", "BAD=\xff"}};
  proto::ProblemReportRequest pr;
  pr.Annotations["z"] = 1;
  pr.Annotations["a"] = nlohmann::json{{"y", true}, {"b", {1.5, nullptr, "s"}}};
  pr.Files = {"/var/log/a.log"};
  proto::FileGroup exact{"/var/log/*.log", "^/var/log/", proto::FileGroupPolicy{}};
  // The zero Time is still written, as 0001-01-01T00:00:00Z. The duration goes out as a count of
  // nanoseconds, so 90 s becomes 90000000000.
  exact.Policy->ExactContent = proto::ExactContentPolicy{
      proto::TimestampParser{proto::PlainTimestampParser{"^\\d+", "2006-01-02"}, std::nullopt},
      Time(), base::Duration(std::chrono::seconds(90))};
  // The empty path regexp and the comparator's false flag are left out of the JSON, so the
  // comparator shrinks to its one true member.
  proto::FileGroup latest{"/var/log/b*", "", proto::FileGroupPolicy{}};
  latest.Policy->LatestFilename =
      proto::LatestFilenamePolicy{proto::NameComparator{true, false}, 2};
  pr.Groups = {exact, latest};
  // Bytes are written as padded base64: these 8 bytes become the 12 characters ZWNobyBoaQo=.
  pr.Actions = {proto::PRAction{"out.txt", proto::Bytes{'e', 'c', 'h', 'o', ' ', 'h', 'i', '\n'}}};
  pr.Coredump = true;
  return proto::NewInboxMessage({"basic", "pr"}, "reboot_request").Fill([&](auto& m) {
    m.Data.RebootRequest = proto::RebootRequest{exec, pr};
  });
}

// A state that mixes empty and filled members to show which ones are left out. Map entries are
// added out of order but written sorted by bytes, so nfs-10 comes before nfs-2 because '1' is
// below '2'. Priority 0 is omitted, while -5 is written.
proto::ClusterState RichState() {
  proto::ClusterState s;  // no capabilities: written as null
  proto::ClusterNode a1;
  a1.Resources["nfs-2"] = {0, "/b", std::nullopt};
  a1.Resources["nfs-10"] = {-5, "/a", proto::Broken{{"x&y", Time()}, false}};
  a1.ResourcesVersion = 3;
  a1.Annotations = {{"node-hostname", "h"}, {"node-capabilities", "basic"}};
  a1.Address = "10.0.0.1";
  a1.Status = "pending";
  a1.PendingClientId = "42";
  // The offset of 7200 s is kept and written as +02:00 instead of being converted to UTC, and
  // 500000000 ns shortens to .5. The token's empty second string is omitted.
  a1.SuspendTokens = {{{"t1", ""}, Time::Date(2026, 1, 2, 3, 4, 5, 500000000, 7200)}};
  // Trailing zeros of the fraction are dropped: 123456789 ns needs all nine digits, 0 ns writes no
  // fraction, and the 120000000 ns used further down becomes .12.
  a1.CrashHistory = {Time::Date(2026, 1, 2, 3, 4, 5, 123456789),
                     Time::Date(2026, 1, 2, 3, 4, 5, 0)};
  s.Nodes["b2"].Status = "ok";
  s.Nodes["a1"] = a1;
  s.Broken["smb-1"] = {0, "/c",
                       proto::Broken{{"", Time::Date(2026, 1, 2, 3, 4, 5, 120000000)}, true}};
  s.Transition["b2"]["broken"]["smb-1"] = {0, "/c", std::nullopt};
  s.Transition["b2"]["a1"]["nfs-2"] = {0, "/b", std::nullopt};
  s.Lockout = proto::LockoutState{"none"};
  return s;
}

// Fixes the exact bytes: member order, escaping, omitted members and the newline after the value.
// An empty message still writes capabilities as null and data as an empty object, but drops the
// empty type.
TEST(Codec, GoldenInflatedJSON) {
  EXPECT_EQ(Inflated(proto::InboxMessage{}), "{\"capabilities\":null,\"data\":{}}\n");

  proto::OutboxMessage reply{{"basic"}, "relocation_reply", {}, nullptr};
  // Makes the reply present with an empty id. SourceNodeId is then written as an empty string,
  // unlike the empty type above, which is dropped.
  reply.Data.RelocationReply.emplace();
  EXPECT_EQ(Inflated(reply), R"({"capabilities":["basic"],"type":"relocation_reply",)"
                             R"("data":{"relocation_reply":{"SourceNodeId":""}}})"
                             "\n");

  EXPECT_EQ(Inflated(RichMessage()),
            R"({"capabilities":["basic","pr"],"type":"reboot_request","data":{"reboot_request":{)"
            R"("execute":{"well_known_name":"reboot","environment":)"
            R"(["MESSAGE=\u003cb\u003e\u0026","SEP=\u2028","BAD=\ufffd"]},)"
            R"("problem_report":{"annotations":{"a":{"b":[1.5,null,"s"],"y":true},"z":1},)"
            R"("files":["/var/log/a.log"],"groups":[{"glob_pattern":"/var/log/*.log",)"
            R"("path_regexp":"^/var/log/","policy":{"exact_content":{"timestamp_parser":{"plain":)"
            R"({"timestamp_regexp":"^\\d+","format":"2006-01-02"}},)"
            R"("timestamp":"0001-01-01T00:00:00Z","before":90000000000}}},)"
            R"({"glob_pattern":"/var/log/b*","policy":{"latest_filename":)"
            R"({"comparator":{"number":true},"count":2}}}],)"
            R"("actions":[{"output_name":"out.txt","content":"ZWNobyBoaQo="}],"coredump":true}}}})"
            "\n");

  // Node b2 has only a status, so its empty maps and lists and its version 0 leave no trace in the
  // text.
  EXPECT_EQ(
      Inflated(RichState()),
      R"({"capabilities":null,"nodes":{"a1":{"resources":{"nfs-10":{"priority":-5,"path":"/a",)"
      R"("broken":{"msg":"x\u0026y","timestamp":"0001-01-01T00:00:00Z"}},"nfs-2":{"path":"/b"}},)"
      R"("resources_version":3,"annotations":{"node-capabilities":"basic","node-hostname":"h"},)"
      R"("address":"10.0.0.1","status":"pending","pending_client_id":"42",)"
      R"("suspend_tokens":[{"id":"t1","timestamp":"2026-01-02T03:04:05.5+02:00"}],)"
      R"("crash_history":["2026-01-02T03:04:05.123456789Z","2026-01-02T03:04:05Z"]},)"
      R"("b2":{"status":"ok"}},)"
      R"("broken":{"smb-1":{"path":"/c","broken":{"timestamp":"2026-01-02T03:04:05.12Z",)"
      R"("delete_on_relocation_failure":true}}},)"
      R"("transition":{"b2":{"a1":{"nfs-2":{"path":"/b"}},"broken":{"smb-1":{"path":"/c"}}}},)"
      R"("lockout":{"type":"none"}})"
      "\n");
}

// The first two bytes are the zlib header: 0x78 means deflate with a 32 KiB window, and 0xDA holds
// the maximum-compression flag and check bits. Together 0x78DA is 30938, or 31 * 998, a multiple
// of 31 as the format requires. The size is asserted first because both bytes are then indexed.
TEST(Codec, StoredBytesAreOneLevel9ZlibStream) {
  auto bytes = Marshal(RichState());
  ASSERT_TRUE(bytes.has_value());
  ASSERT_GE(bytes->size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>((*bytes)[0]), 0x78);
  EXPECT_EQ(static_cast<unsigned char>((*bytes)[1]), 0xDA);
  EXPECT_EQ(Inflate(*bytes).value(), EncodeJSON(RichState()).value());
}

TEST(Codec, RoundTrips) {
  proto::ClusterState s;
  ASSERT_FALSE(Unmarshal(Marshal(RichState()).value(), s));
  EXPECT_EQ(s, RichState());

  proto::InboxMessage empty;
  ASSERT_FALSE(Unmarshal(Marshal(proto::InboxMessage{}).value(), empty));
  EXPECT_EQ(empty, proto::InboxMessage{});

  // Invalid UTF-8 comes back as U+FFFD.
  proto::InboxMessage rich;
  ASSERT_FALSE(Unmarshal(Marshal(RichMessage()).value(), rich));
  proto::InboxMessage want = RichMessage();
  // Only this entry changes on the way. The escaped <, >, & and U+2028 in the other two are read
  // back as the characters they were.
  want.Data.RebootRequest->Execute->Environment[2] = "BAD=\uFFFD";
  EXPECT_EQ(rich, want);
}

// Keys match whatever their case, but underscores count. Source_Node_Id therefore sets the field,
// while sourcenodeid is an unknown member, skipped like bogus, and cannot replace n1.
TEST(Codec, ReadingIsLenient) {
  proto::InboxMessage m;
  ASSERT_FALSE(Unmarshal(Stored(R"({"CAPABILITIES":["basic"],"Type":"x","TYPE":"relocate_request",)"
                                R"("bogus":{"deep":[1,{"x":null}]},"Data":{"Relocate_Request":)"
                                R"({"Source_Node_Id":"n1","sourcenodeid":"no",)"
                                R"("Resources":{"nfs-1":{"Priority":2,"PATH":"/p"}}}}})"),
                         m));
  EXPECT_EQ(m.Capabilities, proto::Capabilities{"basic"});
  EXPECT_EQ(m.Type, "relocate_request");  // the later duplicate wins
  ASSERT_TRUE(m.Data.RelocateRequest);
  EXPECT_EQ(m.Data.RelocateRequest->SourceNodeId, "n1");
  EXPECT_EQ(m.Data.RelocateRequest->Resources.at("nfs-1"), (proto::ClusterResource{2, "/p", {}}));

  // null members keep their empty values; a null record is an empty one.
  ASSERT_FALSE(Unmarshal(Stored(R"({"capabilities":null,"type":null,"data":null})"), m));
  // Here m still held the relocate request from the first read, so equality with an empty message
  // also shows that Unmarshal clears its target.
  EXPECT_EQ(m, proto::InboxMessage{});
  ASSERT_FALSE(Unmarshal(Stored("null"), m));
  EXPECT_EQ(m, proto::InboxMessage{});

  // Only the first JSON value is read.
  ASSERT_FALSE(Unmarshal(Stored(R"({}{"type":"relocate_request"})"), m));
  EXPECT_EQ(m, proto::InboxMessage{});
  // White space before the value is skipped, and what follows it need not even be JSON.
  ASSERT_FALSE(Unmarshal(Stored(R"( {"type":"a"} not json at all)"), m));
  EXPECT_EQ(m.Type, "a");

  // An empty capability array reads like null.
  proto::ClusterState s;
  // The key is put together from three literals because a raw string would keep the \x escapes as
  // plain text.
  ASSERT_FALSE(Unmarshal(Stored(R"({"capabilities":[],"LOC)"
                                "\xE2\x84\xAA"  // KELVIN SIGN folds onto k
                                R"(OUT":{"type":"soft"}})"),
                         s));
  EXPECT_TRUE(s.Capabilities.empty());
  EXPECT_EQ(s.Lockout, proto::LockoutState{"soft"});
}

// The table side is the key as the codec spells it and may itself hold capitals. Two non-ASCII
// characters fold onto ASCII letters: U+212A onto k and U+017F onto s. Accents are not stripped,
// so U+00E0 does not match a, and a key that is only a prefix of the other fails in both
// directions.
TEST(Codec, KeyEqualFold) {
  struct Case {
    std::string_view table, input;
    bool want;
  } cases[] = {
      {"lockout", "LOCKOUT", true},
      {"lockout", "loc\u212Aout", true},
      {"status", "\u017Ftatus", true},
      {"source_node_id", "sourcenodeid", false},
      {"id", "idx", false},
      {"type", "typ", false},
      {"a", "\xC3\xA0", false},
      {"SourceNodeId", "sourcenodeid", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wire::KeyEqualFold(c.table, c.input), c.want) << c.table << " / " << c.input;
  }
}

TEST(Codec, RejectsBadInput) {
  std::string good = Marshal(RichState()).value();
  std::string corrupt = good;
  // Starts at byte 4 to leave the two header bytes intact, so the failure arises in the compressed
  // data and not in the header check.
  for (size_t i = 4; i < 12; ++i) corrupt[i] = static_cast<char>(corrupt[i] ^ 0x5A);
  // The nesting sits in an unknown member, so it is the JSON parser that refuses it. Values 2000
  // levels deep get past the parser in a later test and meet a separate, lower cap.
  const std::string deep = "{\"x\":" + std::string(20000, '[') + std::string(20000, ']') + "}";

  // Cutting 6 bytes removes the 4-byte checksum and the last 2 bytes of deflate data. Plain JSON
  // fails the header check because its first bytes 0x7B22 are 31522, which leaves 26 when divided
  // by 31. For numbers, 1e2 is refused although it is whole, since an exponent makes it
  // floating-point. 2^64 no longer fits an integer and is reported as a rounded double, while 2^63
  // still fits an unsigned one, so the priority error shows its exact digits.
  struct Case {
    const char* what;
    std::string value;
    std::string want;  // the error text
  } cases[] = {
      {"empty value", "", "cannot decode ClusterState: zlib: unexpected EOF"},
      {"truncated stream", good.substr(0, good.size() - 6),
       "cannot decode ClusterState: zlib: unexpected EOF"},
      {"corrupt stream", corrupt, "cannot decode ClusterState: zlib: corrupt input: "},
      {"not zlib", R"({"capabilities":null})",
       "cannot decode ClusterState: zlib: corrupt input: incorrect header check"},
      {"invalid JSON", Stored(R"({"capabilities":)"), "cannot decode ClusterState: invalid JSON"},
      {"empty JSON", Stored(""), "cannot decode ClusterState: invalid JSON"},
      {"float for unsigned", Stored(R"({"nodes":{"n1":{"resources_version":1.5}}})"),
       "cannot decode ClusterState: nodes.n1.resources_version: want an unsigned 64-bit "
       "integer, got floating-point number 1.5"},
      {"exponent for unsigned", Stored(R"({"nodes":{"n1":{"resources_version":1e2}}})"),
       "cannot decode ClusterState: nodes.n1.resources_version: want an unsigned 64-bit "
       "integer, got floating-point number 100"},
      {"negative for unsigned", Stored(R"({"nodes":{"n1":{"resources_version":-1}}})"),
       "cannot decode ClusterState: nodes.n1.resources_version: want an unsigned 64-bit "
       "integer, got -1"},
      {"beyond 64 bits", Stored(R"({"nodes":{"n1":{"resources_version":18446744073709551616}}})"),
       "cannot decode ClusterState: nodes.n1.resources_version: want an unsigned 64-bit "
       "integer, got floating-point number 18446744073709552000"},
      {"priority beyond int64", Stored(R"({"broken":{"r-1":{"priority":9223372036854775808}}})"),
       "cannot decode ClusterState: broken.r-1.priority: want a 64-bit integer, got "
       "9223372036854775808"},
      {"string for a list", Stored(R"({"capabilities":"basic"})"),
       "cannot decode ClusterState: capabilities: want an array, got string"},
      {"list for a map", Stored(R"({"nodes":[]})"),
       "cannot decode ClusterState: nodes: want an object, got array"},
      {"number for a string", Stored(R"({"nodes":{"n1":{"status":1}}})"),
       "cannot decode ClusterState: nodes.n1.status: want a string, got number"},
      {"bad time", Stored(R"({"nodes":{"n1":{"crash_history":["2026-01-02T03:04:05Z","soon"]}}})"),
       "cannot decode ClusterState: nodes.n1.crash_history[1]: parsing time \"soon\" as RFC "
       "3339: invalid syntax"},
      {"number for a time", Stored(R"({"broken":{"r-1":{"broken":{"timestamp":0}}}})"),
       "cannot decode ClusterState: broken.r-1.broken.timestamp: want an RFC 3339 time string, "
       "got number"},
      {"top-level array", Stored("[]"), "cannot decode ClusterState: want an object, got array"},
      {"nesting too deep", Stored(deep),
       "cannot decode ClusterState: invalid JSON: exceeded max depth"},
  };
  for (const auto& c : cases) {
    // Starts filled, so that the last check can tell a cleared target from one that was never
    // touched.
    proto::ClusterState s = RichState();
    base::Error err = Unmarshal(c.value, s);
    ASSERT_TRUE(err) << c.what;
    // Only the start is compared, which leaves the zlib detail open for the corrupt stream. substr
    // stops at the end of a shorter text, so a truncated message fails the comparison instead of
    // throwing.
    EXPECT_EQ(err.Text().substr(0, c.want.size()), c.want) << c.what << ": " << err.Text();
    EXPECT_EQ(s, proto::ClusterState{}) << c.what;  // nothing half-decoded is left
  }

  proto::InboxMessage m;
  // The path names list elements by index, and the message begins with the record type, here
  // InboxMessage.
  base::Error err = Unmarshal(
      Stored(R"({"data":{"reboot_request":{"problem_report":{"actions":[{"content":"***"}]}}}})"),
      m);
  EXPECT_EQ(err.Text(),
            "cannot decode InboxMessage: data.reboot_request.problem_report.actions[0].content: "
            "illegal base64 data");
}

TEST(Codec, RefusesWhatPeersCannotRead) {
  proto::ClusterState s;
  // RFC 3339 has room for a four-digit year only, so year 10000 must fail in Marshal instead of
  // being stored as text that readers would reject.
  s.Broken["r-1"].Broken = proto::Broken{{"", Time::Date(10000, 1, 1, 0, 0, 0, 0)}, false};
  auto bytes = Marshal(s);
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().Text(),
            "cannot encode ClusterState: time year 10000 outside of range [0,9999]");

  proto::InboxMessage m = RichMessage();
  // JSON has no form for NaN. Only the failure is checked, not its text.
  m.Data.RebootRequest->ProblemReport->Annotations["n"] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(Marshal(m).has_value());
}

// Plain digits are used from 1e-6 up to but not including 1e21, and an exponent outside that
// range, without zero padding: 1e-7, not 1e-07. A whole double has no ".0". The two values near
// 2^64 show that the type matters: the double gives its shortest digits filled up with zeros,
// while the uint64_t keeps all of its digits.
TEST(Codec, AnyValueNumbersAsPeersWriteThem) {
  struct Case {
    nlohmann::json value;
    std::string want;
  } cases[] = {
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},
      {0.000001, "0.000001"},
      {-0.5, "-0.5"},
      {int64_t{-3}, "-3"},
      {0.0, "0"},
      {123.456, "123.456"},
      {1.8446744073709552e19, "18446744073709552000"},
      {uint64_t{18446744073709551615u}, "18446744073709551615"},
  };
  for (const auto& c : cases) {
    wire::Writer w;
    wire::WriteAny(w, c.value);
    EXPECT_EQ(w.out, c.want);
    EXPECT_TRUE(w.err.empty());
  }
}

TEST(Codec, AnEmptyMapInAMapIsWrittenAsAnEmptyObject) {
  proto::ClusterState s;
  // operator[] creates the empty inner map. Empty top-level maps such as nodes are omitted, but
  // leaving this one out would lose the key a1.
  s.Transition["b2"]["a1"];
  EXPECT_EQ(EncodeJSON(s).value(),
            R"({"capabilities":null,"transition":{"b2":{"a1":{}}}})"
            "\n");
}

// Byte positions count from 0: in the first case the t of tru is byte 6. Errors in an escape point
// just past it, so \q at bytes 6 and 7 is reported at byte 8. Overflow and underflow differ: 1e400
// is refused, while 1e-400 is read.
TEST(Codec, InvalidJSONIsRefusedWhereverItIs) {
  // Skipped members and free-form values are checked as strictly as the members read.
  struct Case {
    const char* what;
    std::string json;
    std::string want;  // the start of the error text; empty when the value is read
  } cases[] = {
      {"bad literal in an unknown member", R"({"x":[tru],"lockout":{"type":"a"}})",
       "invalid JSON: syntax error at byte 6: invalid literal"},
      {"missing comma in an unknown member", R"({"x":{"a":1 "b":2}})",
       "invalid JSON: syntax error at byte 12: expected ',' or '}'"},
      {"mismatched bracket", R"({"x":[1}})", "invalid JSON: syntax error at byte 7"},
      {"bad escape", R"({"x":"\q"})", "invalid JSON: syntax error at byte 8: invalid escape"},
      {"lone high surrogate", R"({"x":"\ud800x"})",
       "invalid JSON: syntax error at byte 12: lone high surrogate"},
      {"lone low surrogate", R"({"x":"\udc00"})",
       "invalid JSON: syntax error at byte 12: lone low surrogate"},
      {"raw control character", "{\"x\":\"a\x01\"}",
       "invalid JSON: syntax error at byte 7: control character in a string"},
      {"invalid UTF-8", "{\"x\":\"\xff\"}", "invalid JSON: "},
      {"number overflow", R"({"x":1e400})",
       "invalid JSON: syntax error at byte 5: number overflow"},
      {"leading zero", R"({"x":01})", "invalid JSON: syntax error at byte 6"},
      {"bad byte-order mark", "\xEF\xBB{}", "invalid JSON: invalid byte-order mark"},
      {"byte-order mark", "\xEF\xBB\xBF{\"lockout\":{\"type\":\"a\"}}", ""},
      {"paired surrogates and underflow", R"({"x":["\ud83d\ude00",1e-400],"lockout":null})",
       ""},
  };
  for (const auto& c : cases) {
    proto::ClusterState s;
    base::Error err = Unmarshal(Stored(c.json), s);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.what << ": " << err.Text();
      continue;
    }
    ASSERT_TRUE(err) << c.what;
    const std::string want = "cannot decode ClusterState: " + c.want;
    EXPECT_EQ(err.Text().substr(0, want.size()), want) << c.what << ": " << err.Text();
  }
}

TEST(Codec, InflatingPastTheLimitFails) {
  // A run of one character compresses to far less than the limit, so it is the inflated size that
  // counts. The limit is inclusive: 1048576 bytes pass a limit of 1048576 and fail one of 1048575.
  std::string stored = Deflate(std::string(1 << 20, 'x')).value();
  EXPECT_EQ(Inflate(stored, 1 << 20).value().size(), size_t{1} << 20);
  auto over = Inflate(stored, (1 << 20) - 1);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Text(), "zlib: inflated value larger than 1048575 bytes");
}

// Runs fn on a thread with the daemon's 256 KiB stack (cmd/korvel-monitor/thread_stacks.h).
// Sanitizer builds keep the platform's default: their runtimes need the room and the daemon
// never runs with them.
template <typename F>
void OnDaemonStack(F fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
#endif
  pthread_t t;
  // The plus sign turns the captureless lambda into the plain function pointer that pthread_create
  // takes. The callable itself travels through the void pointer.
  auto run = +[](void* f) -> void* {
    (*static_cast<F*>(f))();
    return nullptr;
  };
  // The thread uses fn through its address in this frame, so the join below must come before the
  // function returns. If creation fails, the assertion returns first and t is never joined.
  ASSERT_EQ(pthread_create(&t, &attr, run, &fn), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(Codec, FreeFormValuesNestDeeperThanTheCapAreRefused) {
  // Wraps a value in five objects. The cap counts from the annotation value itself, which is why
  // exactly 1000 arrays still pass inside them.
  auto message = [](const std::string& value) {
    return Stored(R"({"type":"reboot_request","data":{"reboot_request":{"problem_report":)"
                  R"({"files":["/a"],"annotations":{"deep":)" +
                  value + "}}}}}");
  };
  auto arrays = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  std::string objects;
  for (int i = 0; i < 2000; ++i) objects += R"({"k":)";
  objects += "1" + std::string(2000, '}');
  // The path stops at the annotation's key and does not descend into the value.
  const std::string refused =
      "cannot decode InboxMessage: data.reboot_request.problem_report.annotations.deep: value "
      "nested deeper than 1000 levels";

  struct Case {
    const char* what;
    std::string value;
    std::string want;  // the error text, empty when the value is read
  } cases[] = {
      {"arrays at the cap", message(arrays(1000)), ""},
      {"arrays past the cap", message(arrays(1001)), refused},
      {"arrays 2000 deep", message(arrays(2000)), refused},
      {"objects 2000 deep", message(objects), refused},
  };
  // The messages are created inside the callable, so decoding, copying, comparing, encoding and
  // destruction all run on the small stack. Recursion that needs too much of it would crash the
  // test program instead of failing an expectation.
  OnDaemonStack([&] {
    for (const auto& c : cases) {
      proto::InboxMessage m;
      base::Error err = Unmarshal(c.value, m);
      if (!c.want.empty()) {
        EXPECT_EQ(err ? err.Text() : "", c.want) << c.what;
        EXPECT_EQ(m, proto::InboxMessage{}) << c.what;
        continue;
      }
      ASSERT_FALSE(err) << c.what << ": " << err.Text();
      // What was read is copied, compared and written back as it came.
      proto::InboxMessage copy = m;
      EXPECT_EQ(copy, m) << c.what;
      // Members come out in the codec's own order, so annotations precede files although the input
      // had them the other way round.
      EXPECT_EQ(Inflate(Marshal(m).value()).value(),
                R"({"capabilities":null,"type":"reboot_request","data":{"reboot_request":)"
                R"({"problem_report":{"annotations":{"deep":)" +
                    arrays(1000) + R"(},"files":["/a"]}}}})" + "\n")
          << c.what;
    }
  });
}

}  // namespace
}  // namespace korvel::kvclient
