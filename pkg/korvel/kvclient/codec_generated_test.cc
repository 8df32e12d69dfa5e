// Records filled at random through their member tables go through the writer and back, and
// through other spellings of the same JSON (other escaping, whitespace, trailing bytes).
#include <gtest/gtest.h>

#include <random>

#include "pkg/korvel/kvclient/codec.h"

namespace korvel::kvclient {
namespace {

// Fills any record with random content peers can read back: valid UTF-8, years 1..9998,
// zone offsets in whole minutes, finite numbers.
class Gen {
 public:
  // The same seed gives the same record, so a failure that names its type and seed can be repeated
  // alone.
  explicit Gen(uint32_t seed) : rng_(seed) {}

  // Uniform over 0 to n - 1; n must be at least 1.
  int Below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  void Fill(std::string& v) {
    // Each fragment is a complete UTF-8 sequence, so any run of them is valid too. Strings get
    // zero to five fragments, and the empty string is part of the test.
    static constexpr std::string_view kFragments[] = {
        "a", "Z", "0", "-", "<", ">", "&", "\"", "\\", "/", "\n", "\t", "\x01", "\x7f",
        "\xc3\xa9", "\xe2\x80\xa8", "\xf0\x9f\x98\x80", " ", "\xe2\x84\xaa"};
    v.clear();
    for (int n = Below(6); n > 0; --n) v += kFragments[Below(std::size(kFragments))];
  }
  void Fill(bool& v) { v = Below(2) == 1; }
  // About one value in three lies within 2 of the largest uint64_t, which a reader going through
  // int64_t or double would damage. The rest are 0 to 999.
  void Fill(uint64_t& v) { v = Below(3) == 0 ? ~uint64_t{0} - Below(3) : Next() % 1000; }
  void Fill(int64_t& v) {
    // One value in four is any 64-bit pattern, the others run from -100 to 99, so both signs and
    // the extremes are covered.
    v = Below(4) == 0 ? static_cast<int64_t>(Next()) : static_cast<int64_t>(Next() % 200) - 100;
  }
  void Fill(base::Duration& v) {
    int64_t n;
    Fill(n);
    v = base::Duration(n);
  }
  void Fill(base::Time& v) {
    // Days stop at 28 so that every month is valid. The offset is -840 to 840 minutes, or 14 hours
    // either way, turned into seconds; a third of the times have no fraction.
    v = base::Time::Date(1 + Below(9998), 1 + Below(12), 1 + Below(28), Below(24), Below(60),
                         Below(60), Below(3) == 0 ? 0 : Below(1000000000),
                         (Below(1681) - 840) * 60);
  }
  void Fill(std::vector<uint8_t>& v) {
    v.resize(Below(7));
    for (auto& b : v) b = static_cast<uint8_t>(Below(256));
  }
  void Fill(nlohmann::json& v, int depth = 0) {
    // Cases 6 and 7 build arrays and objects and are drawn only below depth 3, which bounds the
    // nesting.
    switch (Below(depth < 3 ? 8 : 6)) {
      case 0:
        v = nullptr;
        return;
      case 1:
        v = Below(2) == 1;
        return;
      case 2:
        v = static_cast<int64_t>(Next());
        return;
      case 3:
        // A whole number from -50000 to 49999 scaled by a power of two from -100 to 99 is always
        // finite and exact in a double.
        v = std::ldexp(static_cast<double>(Next() % 100000) - 50000, Below(200) - 100);
        return;
      case 4:
      case 5: {
        std::string s;
        Fill(s);
        v = s;
        return;
      }
      case 6:
        v = nlohmann::json::array();
        for (int n = Below(4); n > 0; --n) Fill(v.emplace_back(), depth + 1);
        return;
      default:
        v = nlohmann::json::object();
        for (int n = Below(4); n > 0; --n) {
          std::string k;
          Fill(k);
          Fill(v[k], depth + 1);
        }
    }
  }
  template <typename T>
  void Fill(std::optional<T>& v) {
    if (Below(3) == 0) {
      v.reset();
    } else {
      Fill(v.emplace());
    }
  }
  template <typename T, typename A>
  void Fill(std::vector<T, A>& v) {
    v.resize(Below(4));
    for (auto& e : v) Fill(e);
  }
  template <typename T, typename C, typename A>
  void Fill(std::map<std::string, T, C, A>& v) {
    v.clear();
    for (int n = Below(4); n > 0; --n) {
      std::string k;
      Fill(k);
      // A key drawn twice fills the same entry again, so the map may end up smaller than the
      // number drawn.
      Fill(v[k]);
    }
  }
  template <Record T>
  void Fill(T& rec) {
    // Walks the same member table as the codec, so a member added to the table is filled and
    // checked without a change here.
    std::apply([&](const auto&... m) { (FillMember(rec, m), ...); }, Schema<T>::kMembers);
  }

 private:
  uint64_t Next() { return rng_(); }

  template <typename T, typename R, typename M>
  void FillMember(T& rec, const Member<R, M>& m) {
    Fill(rec.*(m.ptr));
  }
  template <typename T, typename B>
  void FillMember(T& rec, const Embed<B>&) {
    // An embedded base is filled through its own table, as the codec writes its members inline.
    Fill(static_cast<B&>(rec));
  }

  std::mt19937_64 rng_;
};

template <Record T>
void CheckRecords(const char* type) {
  for (uint32_t seed = 0; seed < 300; ++seed) {
    T rec;
    Gen(seed).Fill(rec);
    auto json = EncodeJSON(rec);
    ASSERT_TRUE(json.has_value()) << type << " seed " << seed << ": " << json.error().Text();
    // The same value spelt by another writer: other escaping, whitespace between tokens.
    std::string respelt = nlohmann::ordered_json::parse(*json).dump(1, '\t');
    // The third spelling checks that decoding stops after the first JSON value and ignores what
    // follows.
    for (const std::string& text : {*json, respelt, *json + "]} trailing bytes"}) {
      T back;
      base::Error err = Unmarshal(Deflate(text).value(), back);
      ASSERT_FALSE(err) << type << " seed " << seed << ": " << err.Text() << "\n" << text;
      EXPECT_EQ(back, rec) << type << " seed " << seed << "\n" << text;
    }
  }
}

TEST(CodecGenerated, RecordsReadBackAsWritten) {
  // A record type is covered only when it is listed here or is nested in one that is.
  CheckRecords<proto::ClusterState>("ClusterState");
  CheckRecords<proto::InboxMessage>("InboxMessage");
  CheckRecords<proto::OutboxMessage>("OutboxMessage");
  CheckRecords<proto::GlobalConfig>("GlobalConfig");
  CheckRecords<proto::BootTimestamp>("BootTimestamp");
}

}  // namespace
}  // namespace korvel::kvclient
