// The records of the store from outside bytes: the cluster state, inbox and outbox messages,
// the cluster-wide configuration and boot timestamps, and message keys. The first byte picks
// the record type; the rest is read both as the record's JSON text and as a stored value.
// Beyond not crashing: the text is refused as invalid JSON exactly when nlohmann's parser
// refuses its first value, and a decoded record that can be written reads back equal.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "pkg/korvel/globalconf/stored.h"
#include "pkg/korvel/kvclient/codec.h"
#include "pkg/korvel/kvclient/mailbox/keys.h"

namespace {

namespace kv = korvel::kvclient;
namespace proto = korvel::proto;

// nlohmann's verdict on the first JSON value of a text, with the decoder's depth limit.
class Acceptor : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return ++depth_ <= kv::wire::kMaxDepth; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return --depth_, true; }
  bool start_array(std::size_t) override { return ++depth_ <= kv::wire::kMaxDepth; }
  bool end_array() override { return --depth_, true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  size_t depth_ = 0;
};

bool NlohmannAccepts(std::string_view text) {
  Acceptor a;
  try {
    return nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &a,
                                     nlohmann::detail::input_format_t::json, /*strict=*/false);
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

[[noreturn]] void Fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

template <kv::Record T>
void Check(std::string_view in) {
  T rec;
  korvel::base::Error err = kv::DecodeJSON(in, rec);
  const std::string refused =
      "cannot decode " + std::string(kv::Schema<T>::kName) + ": invalid JSON";
  bool invalid = err && err.Text().starts_with(refused);
  if (invalid == NlohmannAccepts(in)) {
    Fail(invalid ? "refused what nlohmann reads" : "read what nlohmann refuses",
         err ? err.Text() : "no error");
  }
  if (!err) {
    if (auto text = kv::EncodeJSON(rec)) {
      T back;
      if (korvel::base::Error e = kv::DecodeJSON(*text, back)) Fail("cannot read back", e.Text());
      if (!(back == rec)) Fail("read back differs", *text);
    }
  }
  T stored;
  (void)kv::Unmarshal(in, stored);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      Check<proto::ClusterState>(in);
      break;
    case 1:
      Check<proto::InboxMessage>(in);
      break;
    case 2:
      Check<proto::OutboxMessage>(in);
      break;
    case 3: {
      Check<proto::GlobalConfig>(in);
      proto::GlobalConfig stored;
      if (!kv::DecodeJSON(in, stored)) (void)korvel::globalconf::convertStoredToRuntime(stored, 7);
      break;
    }
    case 4:
      Check<proto::BootTimestamp>(in);
      break;
    default:
      (void)korvel::mailbox::parseMessageKey("/ha/korvel/inbox", in);
      (void)korvel::mailbox::parseMessageKey("/ha/korvel/outbox", in);
  }
  return 0;
}
