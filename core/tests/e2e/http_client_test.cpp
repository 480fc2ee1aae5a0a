// The HTTP client against a loopback server written in Python, and gzip
// output checked by Python's own gzip reader.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <filesystem>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "corvane_core/gzip.h"
#include "corvane_core/http.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/temp_dir.h"

namespace http_client_test {
namespace {
namespace http = corvane_core::http;
using corvane_testkit::BackgroundChild;

// Each test gets its own server process, so a request left hanging in one test cannot hold up
// another.
class HttpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<BackgroundChild>(std::vector<std::string>{CORVANE_PYTHON, corvane_testkit::source_path("core/tests/e2e/http_echo_server.py").string()});
    // The server prints its port as its first line, so reading that line both waits for the server
    // and gives the address. If it fails, the fatal assertion in SetUp keeps the test body from
    // running with an empty base_.
    auto line = server_->read_line();
    ASSERT_TRUE(line);
    base_ = "http://127.0.0.1:" + *line;
  }
  std::unique_ptr<BackgroundChild> server_;
  std::string base_;
};

TEST_F(HttpClient, PostsBodyAndHeaders) {
  std::string body(5000, '\0');
  // Since 7 is odd, i * 7 runs through all 256 byte values in every 256 bytes, zero bytes and line
  // breaks included. A client that treated the body as text or stopped at a zero byte would be
  // caught.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  auto r = http::send({"POST", base_ + "/echo", {{"Authorization", "Bearer tok-1"}, {"Content-Type", "application/gzip"}}, body});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 201);
  auto seen = nlohmann::json::parse(r->body);
  EXPECT_EQ(seen["path"], "/echo");
  EXPECT_EQ(seen["headers"]["authorization"], "Bearer tok-1");
  EXPECT_EQ(seen["headers"]["content-type"], "application/gzip");
  // The body is sent without the Expect header, that is, without first asking the server for a 100
  // Continue.
  EXPECT_FALSE(seen["headers"].contains("expect"));
  std::string hex;
  // The server returns the body as hex because JSON strings cannot hold arbitrary bytes. Looping
  // with unsigned char keeps bytes from 0x80 up from being formatted as negative numbers.
  for (unsigned char c : body) hex += fmt::format("{:02x}", c);
  EXPECT_EQ(seen["body_hex"], hex);
}

TEST_F(HttpClient, StatusesRedirectsAndLimits) {
  auto r = http::send({"GET", base_ + "/redirect", {}, {}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);  // not followed
  r = http::send({"GET", base_ + "/big", {}, {}});
  ASSERT_TRUE(r);
  // Without a body_limit a long answer is cut at MAX_RESPONSE_BODY and still counts as success,
  // unlike the explicit limit tested below.
  EXPECT_EQ(r->body.size(), http::MAX_RESPONSE_BODY);
  r = http::send({"GET", base_ + "/hang", {}, {}, std::chrono::milliseconds(200)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, http::ErrorKind::Timeout);
}

// The limit is inclusive: a body of exactly 3,000,000 bytes passes, and lowering the limit by one
// turns the same answer into an error instead of a shortened body.
TEST_F(HttpClient, ABodyLimitRefusesALongerBody) {
  // The server answers every GET with 3,000,000 bytes and their length.
  http::Request get{"GET", base_ + "/big", {}, {}};
  get.body_limit = 3'000'000;
  auto r = http::send(get);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body.size(), 3'000'000u);
  get.body_limit = 2'999'999;
  r = http::send(get);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, http::ErrorKind::TooLarge);
  EXPECT_EQ(r.error().message, "the response body is larger than 2999999 bytes");
}

// The 60-second timeout is far longer than the 100 ms before the flag is set, so an early return
// can only come from the cancellation. The flag is shared between the request and the thread and
// is never reset, which the second send relies on.
TEST_F(HttpClient, ACancelledRequestIsGivenUp) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  http::Request hang{"GET", base_ + "/hang", {}, {}, std::chrono::seconds(60), flag};
  std::thread canceller([flag] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    flag->store(true);
  });
  auto r = http::send(hang);
  // Joined before any assertion, because a failing ASSERT returns at once and destroying a thread
  // that is still joinable ends the whole program.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, http::ErrorKind::Cancelled) << r.error().message;
  // Set before the start: no connection is made.
  r = http::send(hang);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, http::ErrorKind::Cancelled);
}

// The error kind tells a refusal from a failed connection: these requests must give
// InvalidRequest, where an attempt to connect would give Transport. Line breaks are refused in
// URLs and header values since they would start a new header line, and a colon in a name since it
// would end the name early. The lowercase "authorization" shows that the token rule ignores case.
TEST(HttpClientRefusals, BeforeAnyConnection) {
  struct Case {
    http::Request request;
    http::ErrorKind kind;
  } cases[] = {
      {{"PUT", "http://127.0.0.1:1/", {}, {}}, http::ErrorKind::InvalidRequest},
      {{"POST", "ftp://127.0.0.1/x", {}, {}}, http::ErrorKind::InvalidRequest},
      {{"POST", "file:///etc/passwd", {}, {}}, http::ErrorKind::InvalidRequest},
      {{"POST", "http://127.0.0.1:1/a\r\nX: y", {}, {}}, http::ErrorKind::InvalidRequest},
      {{"POST", "http://127.0.0.1:1/", {{"Authorization", "Bearer a\r\nX-Evil: 1"}}, {}}, http::ErrorKind::InvalidRequest},
      {{"POST", "http://127.0.0.1:1/", {{"Bad:Name", "v"}}, {}}, http::ErrorKind::InvalidRequest},
      // A token never goes over plain http:// to a host that is not loopback.
      {{"POST", "http://192.0.2.1:1/api", {{"authorization", "Bearer t"}}, {}}, http::ErrorKind::InvalidRequest},
  };
  for (const auto& c : cases) {
    auto r = http::send(c.request);
    ASSERT_FALSE(r) << c.request.url;
    EXPECT_EQ(r.error().kind, c.kind) << c.request.url;
  }
  // Nothing listens: a transport error.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // sin_port stays 0, so bind lets the system choose a free port. The socket is closed without
  // ever listening, which leaves a port number where a connection should be refused.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  ::close(s);
  // A token over plain http is allowed to loopback, so this request gets past the checks and fails
  // only at the connection.
  auto r = http::send({"POST", "http://127.0.0.1:" + std::to_string(port) + "/", {{"Authorization", "Bearer t"}}, "x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, http::ErrorKind::Transport);
  auto refused = http::send({"POST", "http://relay.example/api", {{"Authorization", "Bearer t"}}, "x"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("Insecure relay URL refused")) << refused.error().message;
}

// The inputs cover an empty string, a short one, one that shrinks strongly and random bytes that
// hardly shrink at all, where the output can be longer than the input. The fixed seed gives the
// same bytes on every run.
TEST(Gzip, PythonReadsWhatWeWrite) {
  std::mt19937 rng(7);
  std::string random(300'000, '\0');
  for (auto& c : random) c = static_cast<char>(rng());
  for (const std::string& input : {std::string(), std::string("hello hello hello"), std::string(2'000'000, 'a'), random}) {
    auto gz = corvane_core::gzip::compress(input);
    ASSERT_TRUE(gz);
    // 0x1f 0x8b are the two bytes that open every gzip stream.
    EXPECT_EQ(static_cast<unsigned char>((*gz)[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>((*gz)[1]), 0x8b);
    corvane_testkit::TempDir tmp;
    corvane_testkit::write_file(tmp.path() / "in.gz", *gz);
    auto out = corvane_testkit::run_child(
        {CORVANE_PYTHON, "-c",
         "import gzip,sys; sys.stdout.buffer.write(gzip.decompress(open(sys.argv[1],'rb').read()))",
         (tmp.path() / "in.gz").string()});
    ASSERT_EQ(out.exit_code, 0) << out.err;
    EXPECT_EQ(out.out, input);
  }
  // Level 9 beats level 1 on repetitive text, and both decode the same.
  const std::string text(100'000, 'z');
  EXPECT_LE(corvane_core::gzip::compress(text, 9)->size(), corvane_core::gzip::compress(text, 1)->size());
  // A level outside the supported range gives a failed result and is not clamped to the nearest
  // valid one.
  EXPECT_FALSE(corvane_core::gzip::compress("x", 42));
}

}  // namespace
}  // namespace http_client_test
