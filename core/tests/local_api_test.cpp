// What is sent to the local Tailscale daemon and how its HTTP answers are
// split: the credential header, the request targets and bytes, the port
// texts discovery reads, and the answer splitter's table.
#include <gtest/gtest.h>

#include "corvane_core/ip_address.h"
#include "corvane_core/tailscale_whois.h"

namespace local_api_test {
namespace {

namespace tw = corvane_core::tailscale_whois;
using corvane_core::ip::Address;

// Checks the exact text the daemon would receive. Both fixed targets and the whois targets are
// compared as whole strings, so a change in encoding or address spelling fails here even if the
// daemon would still accept it.
TEST(LocalApiRequest, CredentialHeaderAndTargets) {
  // Basic authentication joins user and password with a colon before base64. The token fills only
  // the password half, so an empty credential still yields a value rather than an empty one.
  EXPECT_EQ((tw::LocalApiToken{"", 1, false, {}}).basic_auth_header(), "Basic Og==");
  EXPECT_EQ((tw::LocalApiToken{"s3cret", 1, false, {}}).basic_auth_header(), "Basic OnMzY3JldA==");
  // A credential with a line break still yields one header value without one.
  EXPECT_EQ((tw::LocalApiToken{"a\r\nX: y", 1, false, {}}).basic_auth_header().find_first_of("\r\n"),
            std::string::npos);

  EXPECT_EQ(tw::LocalApiRequest{tw::LocalApiRequest::Status{}}.path(), "/localapi/v0/status");
  EXPECT_EQ(tw::LocalApiRequest{tw::LocalApiRequest::Prefs{}}.path(), "/localapi/v0/prefs");
  // The address and port travel as one query value, and the colon between them is percent-encoded
  // as %3A.
  EXPECT_EQ((tw::LocalApiRequest{tw::LocalApiRequest::Whois{{*Address::parse("100.101.102.103"), 41641}}}).path(),
            "/localapi/v0/whois?addr=100.101.102.103%3A41641");
  // An IPv6 address is wrapped in brackets, encoded as %5B and %5D, so the port stays separable;
  // the colons inside the address stay as they are. The text is also normalized: a1e0:0::1 goes in
  // and a1e0::1 comes out.
  EXPECT_EQ((tw::LocalApiRequest{tw::LocalApiRequest::Whois{{*Address::parse("fd7a:115c:a1e0:0::1"), 41641}}}).path(),
            "/localapi/v0/whois?addr=%5Bfd7a:115c:a1e0::1%5D%3A41641");
}

TEST(LocalApiRequest, BytesWithAndWithoutAuthorization) {
  // Connection: close matters to the reader of the answer: an unchunked body is taken as
  // everything after the blank line, so the end of the connection is what ends it.
  EXPECT_EQ(tw::local_api_request_bytes("/localapi/v0/status", "Basic Og=="),
            "GET /localapi/v0/status HTTP/1.1\r\n"
            "Host: local-tailscaled.sock\r\n"
            "Authorization: Basic Og==\r\n"
            "Connection: close\r\n"
            "Accept: application/json\r\n"
            "\r\n");
  // Without a credential the whole Authorization line is left out, not sent with an empty value.
  EXPECT_EQ(tw::local_api_request_bytes("/localapi/v0/status", std::nullopt),
            "GET /localapi/v0/status HTTP/1.1\r\n"
            "Host: local-tailscaled.sock\r\n"
            "Connection: close\r\n"
            "Accept: application/json\r\n"
            "\r\n");
}

TEST(LocalApiDiscovery, PortTextsOfTheLinkAndTheProofFiles) {
  const struct {
    const char* text;
    std::optional<std::uint16_t> link, proof;
  } cases[] = {
      {" 41641\n", 41641, std::nullopt},
      {"abc", std::nullopt, std::nullopt},
      {"+41641", 41641, std::nullopt},
      {"70000", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  // Surrounding whitespace and one leading plus are accepted in a link target, while 70000 is
  // refused because it exceeds the 16-bit maximum of 65535.
  for (const auto& c : cases) EXPECT_EQ(tw::link_target_port(c.text), c.link) << c.text;
  // The literal is split in two because a hex escape takes every hex digit that follows it; in one
  // piece, 41641 would become part of the escape.
  EXPECT_EQ(tw::link_target_port("\xff" "41641"), std::nullopt);

  // The port is whatever follows the fixed prefix. Unlike a link target, a file name gets no
  // trimming, so a space before the digits refuses it. One plus is accepted, two are not, and 0
  // counts as a port.
  const struct {
    const char* name;
    std::optional<std::uint16_t> port;
  } names[] = {
      {"sameuserproof-", std::nullopt},        {"sameuserproof-+", std::nullopt},
      {"sameuserproof-70000", std::nullopt},   {"sameuserproof-+41641", 41641},
      {"sameuserproof-41641", 41641},          {"sameuserproof- 41641", std::nullopt},
      {"sameuserproof-++41641", std::nullopt}, {"ipnport", std::nullopt},
      {"sameuserproof-0", 0},
  };
  for (const auto& n : names) EXPECT_EQ(tw::proof_file_port(n.name), n.port) << n.name;
  EXPECT_EQ(tw::proof_file_port("sameuserproof-4164\xff"), std::nullopt);
}

TEST(LocalApiAnswer, SplittingTable) {
  // Both helpers return the full expected type, so successes and failures fit the same table
  // column and compare with one equality.
  const auto malformed = [](const char* detail) {
    return std::expected<tw::HttpAnswer, tw::WhoisError>(std::unexpected(tw::malformed(detail)));
  };
  const auto ok = [](std::uint16_t status, std::string body) {
    return std::expected<tw::HttpAnswer, tw::WhoisError>(tw::HttpAnswer{status, std::move(body)});
  };
  // The coding list names gzip as well, yet the rows expect hello unchanged: only the chunk
  // framing is removed, and the payload is not decompressed.
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n";
  // The size rows sit on both sides of the 64-bit limit. Seventeen hex digits starting with 1 are
  // 2^64 and fail to parse, while sixteen f digits parse and must then fail as longer than the
  // remaining bytes, without the length arithmetic wrapping. Size 3 before hello leaves lo where
  // CRLF must stand, and size A takes ten bytes.
  const struct {
    const char* what;
    std::string bytes;
    std::expected<tw::HttpAnswer, tw::WhoisError> split;
  } cases[] = {
      {"200, empty body", "HTTP/1.1 200 OK\r\n\r\n", ok(200, "")},
      {"chunked hello", chunked + "5\r\nhello\r\n0\r\n\r\n", ok(200, "hello")},
      {"chunked, no final 0 line", chunked + "5\r\nhello\r\n", malformed("chunk size line not terminated")},
      {"chunk extension", chunked + "5;name=value\r\nhello\r\n0\r\n\r\n", ok(200, "hello")},
      {"two chunks, upper-case hex, trailer ignored",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: CHUNKED\r\n\r\n3\r\nabc\r\nA\r\n0123456789\r\n0\r\nX-T: 1\r\n\r\n",
       ok(200, "abc0123456789")},
      {"chunk size not hex", chunked + "5g\r\nhello\r\n0\r\n\r\n", malformed("chunk size not hex")},
      {"chunk size empty", chunked + "\r\nhello\r\n0\r\n\r\n", malformed("chunk size not hex")},
      {"chunk size a lone sign", chunked + "+\r\nhello\r\n0\r\n\r\n", malformed("chunk size not hex")},
      {"chunk size past 64 bits", chunked + "10000000000000000\r\nx\r\n", malformed("chunk size not hex")},
      {"chunk size at 64 bits", chunked + "ffffffffffffffff\r\nx\r\n", malformed("chunk shorter than its declared size")},
      {"chunk shorter", chunked + "9\r\nhello\r\n", malformed("chunk shorter than its declared size")},
      {"chunk without its CRLF", chunked + "3\r\nhello\r\n0\r\n\r\n", malformed("chunk not followed by CRLF")},
      {"Content-Length ignored", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n0123456789", ok(200, "0123456789")},
      {"404", "HTTP/1.1 404 Not Found\r\n\r\nnope", ok(404, "nope")},
      {"status past 16 bits", "HTTP/1.1 70000 X\r\n\r\n", malformed("no HTTP status")},
      {"status with a plus", "HTTP/1.1 +200 OK\r\n\r\n", ok(200, "")},
      {"no second field", "HTTP/1.1\r\n\r\n", malformed("no HTTP status")},
      {"no blank line", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", malformed("no HTTP body")},
      {"nothing", "", malformed("no HTTP body")},
      {"body not UTF-8", "HTTP/1.1 200 OK\r\n\r\n\xff\xfe", malformed("body is not UTF-8")},
      {"head not UTF-8", "HTTP/1.1 200 \xff\r\n\r\nok", ok(200, "ok")},
  };
  // The comparison covers the error as well as the value, so a malformed answer must fail for the
  // reason its row gives.
  for (const auto& c : cases) EXPECT_EQ(tw::split_http_response(c.bytes), c.split) << c.what;
}

}  // namespace
}  // namespace local_api_test
