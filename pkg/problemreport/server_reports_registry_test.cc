#include "pkg/problemreport/server_reports_registry.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <random>
#include <thread>

#include "pkg/base/chan.h"
#include "pkg/base/text.h"
#include "pkg/logging/capture.h"
#include "pkg/problemreport/http_post.h"
#include "pkg/problemreport/test_server.h"
#include "pkg/problemreport/test_util.h"
#include "pkg/problemreport/upload_helper.h"

namespace korvel::problemreport {
namespace {

using testing::loopback;
using testing::PlainStream;
using testing::seen;

// The fixed seed gives the same bytes on every run, so a mismatch can be reproduced. Each byte is
// the low eight bits of one generator step.
std::string RandomBytes(size_t n) {
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Folds both outcomes into one string; the "id " prefix keeps a success with an empty id distinct
// from an error.
std::string ErrorText(const base::Result<std::string>& r) {
  return r ? "id " + *r : "error: " + r.error().Text();
}

TEST(ServerReportsRegistry, StreamsOneMultipartFilePart) {
  loopback srv(std::make_unique<httplib::Server>(), 200, "  status=OK;12345 and more");
  auto reg = NewServerReportsRegistry();
  reg->SetURL(srv.URL());
  const std::string archive = RandomBytes(300 * 1024);
  PlainStream r(archive);
  auto id = reg->Push(base::Background(), r);
  EXPECT_EQ(ErrorText(id), "id 12345");

  seen s = srv.Seen();
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.target, "/korvel?node=1");
  EXPECT_TRUE(base::HasPrefix(s.content_type, "multipart/form-data; boundary=")) << s.content_type;
  EXPECT_EQ(s.transfer_encoding, "chunked");
  EXPECT_FALSE(s.has_length);
  EXPECT_FALSE(s.has_expect);
  EXPECT_EQ(s.part_name, "name");
  EXPECT_EQ(s.file_name, "report.tar.gz");
  EXPECT_EQ(s.part_type, "application/octet-stream");
  EXPECT_TRUE(s.data == archive) << s.data.size() << " bytes";
  EXPECT_TRUE(s.whole);
}

// The row with 60 spaces shows the 64-byte limit: only "stat" of the status text still fits, so
// the id stays empty although the push succeeds. The 201 row has a body that would parse, which
// shows that the status decides first.
TEST(ServerReportsRegistry, Replies) {
  struct {
    int status;
    std::string body;
    const char* want;
    const char* log;  // the record written, if any
  } cases[] = {
      {200, "  status=OK;12345 and more", "id 12345", nullptr},
      {200, "\n\tstatus=OK;7", "id 7", nullptr},
      {200, "  status=ok;12345", "id ", "failed to parse server reply"},
      {200, std::string(60, ' ') + "status=OK;99", "id ", "failed to parse server reply"},
      {200, "", "id ", "failed to parse server reply"},
      {201, "status=OK;1", "error: 201 Created", "bad server status"},
      {500, "", "error: 500 Internal Server Error", "bad server status"},
  };
  for (auto& c : cases) {
    loopback srv(std::make_unique<httplib::Server>(), c.status, c.body);
    auto reg = NewServerReportsRegistry();
    logging::CaptureForTest logs;
    PlainStream r("archive");
    EXPECT_EQ(ErrorText(reg->PushTo(base::Background(), srv.URL(), r)), c.want) << c.body;
    if (c.log == nullptr) continue;
    auto recs = logs.Find(c.log);
    ASSERT_EQ(recs.size(), 1u) << c.log;
    // Another status fails the push and is logged as an error; an unreadable reply to a 200 leaves
    // it successful, hence only a warning.
    if (c.status != 200) {
      EXPECT_EQ(recs[0].Find("server_status")->Text(), std::to_string(c.status));
      EXPECT_EQ(recs[0].level, logging::Level::Error);
    } else {
      EXPECT_EQ(recs[0].Find("reply")->Text(), c.body.substr(0, 64));
      EXPECT_EQ(recs[0].level, logging::Level::Warning);
    }
    EXPECT_EQ(recs[0].Find("component")->Text(), "server_pr_registry");
  }
}

// A port that nothing listens on.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed sin_port makes the kernel pick a free port at bind, and getsockname reads back
  // which one.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);  // never listened: connecting is refused
  return ntohs(a.sin_port);
}

// Each row fails before a server can answer. The URL that cannot be parsed is logged as a request
// not created, the others as one not sent. The ftp row also shows that user and password become
// xxxxx in the error text.
TEST(ServerReportsRegistry, FailuresBeforeAReply) {
  const std::string refused = fmt::format("http://127.0.0.1:{}/korvel", ClosedPort());
  struct {
    std::string url;
    const char* want_prefix;
    const char* log;
  } cases[] = {
      {refused, "Post \"http://127.0.0.1:", "failed to send POST request"},
      {"reports.example.com/korvel",
       "Post \"reports.example.com/korvel\": unsupported protocol scheme \"\"",
       "failed to send POST request"},
      {"ftp://u:pw@h/korvel", "Post \"ftp://xxxxx@h/korvel\": unsupported protocol scheme \"ftp\"",
       "failed to send POST request"},
      {"http:///korvel", "Post \"http:///korvel\": http: no Host in request URL",
       "failed to send POST request"},
      {"http://[::1/korvel", "parse \"http://[::1/korvel\": missing ']' in host",
       "failed to create POST request"},
  };
  for (auto& c : cases) {
    auto reg = NewServerReportsRegistry();
    logging::CaptureForTest logs;
    PlainStream r("archive");
    auto id = reg->PushTo(base::Background(), c.url, r);
    ASSERT_FALSE(id) << c.url;
    EXPECT_TRUE(base::HasPrefix(id.error().Text(), c.want_prefix)) << id.error().Text();
    EXPECT_TRUE(logs.Has(c.log)) << c.url;
  }
}

TEST(ServerReportsRegistry, EmptyURL) {
  auto reg = NewServerReportsRegistry();
  PlainStream r("archive");
  EXPECT_EQ(ErrorText(reg->Push(base::Background(), r)), "error: registry URL is empty");
}

// The second call clears the URL, so its old_url shows that the previous value is masked as well.
// The user name is hidden along with the password.
TEST(ServerReportsRegistry, SetURLLogsWithoutPasswords) {
  auto reg = NewServerReportsRegistry();
  logging::CaptureForTest logs;
  reg->SetURL("https://user:secret@h/korvel");
  reg->SetURL("");
  auto recs = logs.Find("set server URL");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].Find("old_url")->Text(), "");
  EXPECT_EQ(recs[0].Find("new_url")->Text(), "https://xxxxx@h/korvel");
  EXPECT_EQ(recs[1].Find("old_url")->Text(), "https://xxxxx@h/korvel");
  EXPECT_EQ(recs[0].level, logging::Level::Debug);
}

// Gives some bytes, then fails.
class brokenArchive : public base::Reader {
 public:
  // Gives at most 1000 bytes a call and fails once 100000 have been given. With buffers of 1000
  // bytes or more that is 100 good reads, so the error strikes inside the archive and not at its
  // start.
  base::Result<size_t> Read(std::span<char> buf) override {
    if (given_ >= 100000) return base::Unexpected(err);
    size_t n = std::min<size_t>(buf.size(), 1000);
    std::fill_n(buf.data(), n, 'a');
    given_ += n;
    return n;
  }
  const base::Error err = base::New("read /x: input/output error");

 private:
  size_t given_ = 0;
};

TEST(ServerReportsRegistry, UnreadableArchiveAbortsTheUpload) {
  loopback srv(std::make_unique<httplib::Server>(), 200, "status=OK;1");
  auto reg = NewServerReportsRegistry();
  logging::CaptureForTest logs;
  brokenArchive r;
  auto id = reg->PushTo(base::Background(), srv.URL(), r);
  ASSERT_FALSE(id);
  // The reader's error comes back without the Post prefix that connection errors carry.
  EXPECT_EQ(id.error(), r.err);
  EXPECT_TRUE(logs.Has("failed to send report data"));
}

TEST(ServerReportsRegistry, CancellationAbortsAStalledUpload) {
  loopback srv(std::make_unique<httplib::Server>(), 200, "status=OK;1", /*stall=*/true);
  auto reg = NewServerReportsRegistry();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  const std::string archive = RandomBytes(4 << 20);  // more than the socket buffers hold
  base::Result<std::string> id;
  // Declared after the server, archive and result it refers to, so leaving the scope joins it
  // before they are destroyed. The result is read only after the join.
  std::jthread pusher([&, ctx = ctx] {
    PlainStream r(archive);
    id = reg->PushTo(ctx, srv.URL(), r);
  });
  // Waiting for the server's signal makes the cancellation hit an upload under way, not one that
  // has yet to start.
  srv.arrived.Recv();
  cancel();
  pusher.join();
  ASSERT_FALSE(id);
  EXPECT_TRUE(base::Is(id.error(), base::Canceled)) << id.error().Text();
  EXPECT_TRUE(base::HasPrefix(id.error().Text(), "Post \"http://127.0.0.1:")) << id.error().Text();
}

// The helper's input: the head, then the archive's frames up to the end frame; input that
// ends before it is cut short, whatever the frames held.
TEST(UploadHelper, InputFramesEndOnlyAtTheEndFrame) {
  const std::string head = EncodeUploadRequest({"http://h/korvel", "/ca.pem"});
  const std::string a = EncodeFrame(std::string_view("abc")),
                    b = EncodeFrame(std::string_view("de"));
  const std::string end = EncodeFrame({});
  struct {
    std::string input;
    std::string want;  // the bytes read, then "|" and how reading ended
  } cases[] = {
      {head + a + b + end, "abcde|EOF"},
      {head + end, "|EOF"},
      {head + a + b, "abcde|unexpected EOF"},
      {head + a.substr(0, 5), "a|unexpected EOF"},
      {head + end.substr(0, 2), "|unexpected EOF"},
  };
  for (const auto& c : cases) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ASSERT_EQ(::write(sv[0], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    ::close(sv[0]);
    UploadInput in(sv[1]);
    auto req = in.ReadRequest();
    ASSERT_TRUE(req);
    EXPECT_EQ(req->url, "http://h/korvel");
    EXPECT_EQ(req->caFile, "/ca.pem");
    std::string got;
    char buf[2];
    for (;;) {
      auto n = in.Read(buf);
      if (!n) {
        got += "|" + n.error().Text();
        break;
      }
      got.append(buf, *n);
    }
    ::close(sv[1]);
    EXPECT_EQ(got, c.want);
  }
}

TEST(UploadHelper, OutcomeReadsBack) {
  UploadOutcome o{"send", "connection reset", 200, "200 OK",
                  "status=OK;7\n" + std::string(70, 'x')};
  auto back = DecodeUploadOutcome(EncodeUploadOutcome(o));
  ASSERT_TRUE(back);
  o.reply.resize(kReplyBytes);
  EXPECT_EQ(*back, o);
  EXPECT_FALSE(DecodeUploadOutcome("send\n200\nno status line"));
}

// A helper whose input ends early (the daemon went away) leaves the server a cut body, never
// a form that looks whole.
TEST(UploadHelper, CutInputAbortsTheUpload) {
  loopback srv(std::make_unique<httplib::Server>(), 200, "status=OK;1");
  struct cut : base::Reader {
    int left = 3;
    base::Result<size_t> Read(std::span<char> buf) override {
      if (left-- == 0) return base::Unexpected(base::UnexpectedEnd);
      std::fill_n(buf.data(), std::min<size_t>(buf.size(), 1000), 'a');
      return std::min<size_t>(buf.size(), 1000);
    }
  } archive;
  UploadOutcome o = PostArchive({srv.URL(), ""}, archive);
  EXPECT_EQ(o.failure, "send");
  EXPECT_EQ(o.error, "reading the archive: unexpected EOF");
  EXPECT_FALSE(srv.Seen().whole);
}

// A self-signed certificate for 127.0.0.1 and its key, written as PEM files.
class selfSigned {
 public:
  selfSigned() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tls-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    // The version field counts from zero: 2 means X.509 v3, which the extensions below require.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
    // The client connects to an IP address, so the peer check needs an IP entry among the
    // alternative names. CA:TRUE lets the certificate act as its own authority when the test names
    // it as the CA file.
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &v3, nid, value);
      // X509_add_ext stores a copy, so ext is still owned here and must be freed.
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
    // The signature covers all fields set above, so it has to come after them.
    X509_sign(x, key, EVP_sha256());
    FILE* f = std::fopen(Cert().c_str(), "w");
    PEM_write_X509(f, x);
    std::fclose(f);
    f = std::fopen(Key().c_str(), "w");
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(x);
    EVP_PKEY_free(key);
  }
  ~selfSigned() { std::filesystem::remove_all(dir_); }
  std::string Cert() const { return dir_ + "/cert.pem"; }
  std::string Key() const { return dir_ + "/key.pem"; }

 private:
  std::string dir_;
};

// Both rounds use the same certificate and differ only in the client's trust: named as the CA file
// it lets the upload through, otherwise the push must fail.
TEST(ServerReportsRegistry, HTTPSVerifiesThePeer) {
  selfSigned tls;
  for (bool trusted : {true, false}) {
    auto svr = std::make_unique<httplib::SSLServer>(tls.Cert().c_str(), tls.Key().c_str());
    ASSERT_TRUE(svr->is_valid());
    loopback srv(std::move(svr), 200, "status=OK;42");
    auto reg = NewServerReportsRegistry();
    if (trusted) reg->SetCAFileForTest(tls.Cert());
    logging::CaptureForTest logs;
    PlainStream r("archive");
    auto id = reg->PushTo(base::Background(), srv.URL("https"), r);
    if (trusted) {
      EXPECT_EQ(ErrorText(id), "id 42");
      EXPECT_EQ(srv.Seen().data, "archive");
    } else {
      ASSERT_FALSE(id);
      EXPECT_TRUE(logs.Has("failed to send POST request"));
      // The server may see the handshake fail, so it must not wait for a request.
    }
  }
}

}  // namespace
}  // namespace korvel::problemreport
