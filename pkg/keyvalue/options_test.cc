/*
 * Covers both outcomes of ApplyOptions: options that combine into a valid KVOperation, and
 * conflicts that abort the process. The first test compares the resulting fields with a wanted
 * operation; the second runs each conflict as a death test and matches the message.
 */
#include "pkg/keyvalue/options.h"

#include <gtest/gtest.h>

#include <string>

namespace korvel::keyvalue {
namespace {

using namespace std::chrono_literals;

// The open form: tests and backends set what no exported option sets.
KVOption WithStorageGeneration(uint64_t g) {
  return [g](KVOperation& op) { op.StorageGeneration = g; };
}

TEST(ApplyOptions, AppliesInOrderLaterWins) {
  struct Case {
    std::string name;
    KVOptions opts;
    KVOperation want;
  };
  // The guard rows show that conflicts are judged on the final values: generation 5 is overwritten
  // by 0 before the check, so Create is accepted.
  const Case cases[] = {
      {"none", {}, {}},
      {"prefix", {WithPrefix()}, {.Prefix = true}},
      {"ttl", {WithTTL(5s)}, {.TTL = 5s}},
      {"later generation wins",
       {WithItemGeneration(3), WithItemGeneration(7)},
       {.ItemGeneration = 7}},
      {"create with zero guard", {WithItemGeneration(0), WithCreate()}, {.Create = true}},
      {"guard cleared before create",
       {WithItemGeneration(5), WithItemGeneration(0), WithCreate()},
       {.Create = true}},
      {"storage generation alone",
       {WithPrefix(), WithStorageGeneration(9)},
       {.Prefix = true, .StorageGeneration = 9}},
      {"null option skipped", {KVOption(), WithCreate()}, {.Create = true}},
  };
  for (const auto& c : cases) {
    KVOperation op;
    op.ApplyOptions(c.opts);
    EXPECT_EQ(op.Prefix, c.want.Prefix) << c.name;
    EXPECT_EQ(op.StorageGeneration, c.want.StorageGeneration) << c.name;
    EXPECT_EQ(op.ItemGeneration, c.want.ItemGeneration) << c.name;
    EXPECT_EQ(op.TTL, c.want.TTL) << c.name;
    EXPECT_EQ(op.Create, c.want.Create) << c.name;
    // No row's options touch this field, so it must keep its default.
    EXPECT_FALSE(op.ExpireOnMasterChange) << c.name;
  }
}

TEST(ApplyOptionsDeathTest, ConflictsAbortWithTheirText) {
  struct Case {
    KVOptions opts;
    std::string text;
  };
  // The first two rows swap the options, since their order must not matter to a conflict.
  const Case cases[] = {
      {{WithCreate(), WithItemGeneration(5)},
       "a key cannot be created along with ensuring its item generation"},
      {{WithItemGeneration(5), WithCreate()},
       "a key cannot be created along with ensuring its item generation"},
      {{WithStorageGeneration(2), WithItemGeneration(5)},
       "both item and storage generation cannot be set simultaneously"},
      // Both conflicts at once: the generation rule is checked first.
      {{WithStorageGeneration(2), WithItemGeneration(5), WithCreate()},
       "both item and storage generation cannot be set simultaneously"},
  };
  for (const auto& c : cases) {
    // The statement runs in a child process, so the abort does not end the test run; the text is
    // matched as a regular expression against the child's stderr.
    EXPECT_DEATH(
        {
          KVOperation op;
          op.ApplyOptions(c.opts);
        },
        c.text);
  }
}

}  // namespace
}  // namespace korvel::keyvalue
