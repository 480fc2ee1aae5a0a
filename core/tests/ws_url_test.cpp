#include "corvane_core/ws_url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ws_url_test {
namespace {

using corvane_core::ws_url::parse;

TEST(WsUrl, Table) {
  // Refused rows set just url and ok; the loop skips the remaining fields for them.
  struct Row {
    const char* url;
    bool ok;
    bool tls = false;
    const char* host = "";
    const char* port = "";
    const char* authority = "";
    const char* target = "";
  };
  const Row rows[] = {
      {"ws://127.0.0.1:9000/ws", true, false, "127.0.0.1", "9000", "127.0.0.1:9000", "/ws"},
      {"wss://relay.example.net/ws?x=1", true, true, "relay.example.net", "443", "relay.example.net", "/ws?x=1"},
      {"ws://host", true, false, "host", "80", "host", "/"},
      {"ws://host?q", true, false, "host", "80", "host", "/?q"},
      {"ws://host/p#frag", true, false, "host", "80", "host", "/p"},
      {"ws://[fd7a:115c::1]:41641/ws", true, false, "fd7a:115c::1", "41641", "[fd7a:115c::1]:41641", "/ws"},
      {"wss://[::1]", true, true, "::1", "443", "[::1]", "/"},
      {"http://host/ws", false},
      {"ws://", false},
      {"ws:///path", false},
      {"ws://user@host/ws", false},
      {"ws://host:/ws", false},
      {"ws://host:80x/ws", false},
      {"ws://[::1/ws", false},
      {"ws://[::1]x/ws", false},
      {"ws://:80/ws", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.url);
    const auto got = parse(r.url);
    ASSERT_EQ(got.has_value(), r.ok);
    if (!got) continue;
    EXPECT_EQ(got->tls, r.tls);
    EXPECT_EQ(got->host, r.host);
    EXPECT_EQ(got->port, r.port);
    EXPECT_EQ(got->authority, r.authority);
    EXPECT_EQ(got->target, r.target);
  }
}

TEST(WsUrl, CleartextAddressesAreRefusedUnlessLoopback) {
  struct Case {
    const char* url;
    bool refused;
  };
  const Case cases[] = {
      {"ws://relay.example.com/ws", true},
      {"http://relay.example.com", true},
      {"ws://192.168.1.20:8080/ws", true},
      {"ws://[fd7a:115c:a1e0::1]:80/", true},
      {"ws://127.0.0.1:9000/ws", false},
      {"ws://127.5.6.7/ws", false},
      {"http://127.0.0.1:9000/api/v1/bug-reports/x/evidence", false},
      {"ws://[::1]:9000/ws", false},
      {"ws://LocalHost:9000/ws", false},
      {"ws://localhost.evil.example/ws", true},
      {"ws://127.0.0.1.evil.example/ws", true},
      {"ws://", true},
      {"wss://relay.example.com/ws", false},
      {"https://relay.example.com", false},
      {"ftp://relay.example.com", false},  // not a scheme this rule judges
  };
  for (const auto& c : cases) {
    // A value here means no: it holds the refusal text, the reverse of parse, where a value means
    // success.
    const auto refusal = corvane_core::ws_url::cleartext_refusal(c.url);
    EXPECT_EQ(refusal.has_value(), c.refused) << c.url;
    if (refusal) {
      EXPECT_TRUE(refusal->starts_with("Insecure relay URL refused (ws:// and http:// are allowed only to a loopback "
                                       "address; use wss:// or https://): "))
          << *refusal;
      EXPECT_NE(refusal->find(c.url), std::string::npos) << *refusal;
    }
  }
}

}  // namespace
}  // namespace ws_url_test
