/*
 * Checks how a connection is classed as Lan, DirectWan or WifiRelay. One table runs for_direct_url
 * over URLs and pins down which part of the text counts as the host and which address ranges are
 * local. Names, malformed hosts and empty input fall to DirectWan. The second test covers
 * for_session, where the relay flag is decided first and the URL matters only without it.
 */
#include "corvane_viewer_core/transport_class.h"

#include <string>

#include <gtest/gtest.h>

namespace transport_class_test {
namespace {
namespace tc = corvane_viewer_core::transport_class;
using corvane_media_policy::transport::TransportClass;

TEST(TransportClass, ForDirectUrl) {
  struct Case {
    std::string url;
    TransportClass cls;
  } cases[] = {
      {"ws://192.168.1.20:7000/ws", TransportClass::Lan},
      {"ws://user:pw@10.1.2.3:7000/ws", TransportClass::Lan},
      {"ws://[fe80::1]:7000/ws", TransportClass::Lan},
      {"ws://172.32.0.1:7000/ws", TransportClass::DirectWan},
      {"ws://100.70.1.2:7000/ws", TransportClass::DirectWan},  // Tailscale
      {"ws://[fd7a:115c:a1e0::5]:7000/ws", TransportClass::DirectWan},  // Tailscale, although inside fc00::/7
      {"ws://mac.local:7000/ws", TransportClass::DirectWan},
      {"  ws://192.168.1.20:7000/ws  ", TransportClass::Lan},
      {"ws://127.0.0.1:7000/ws", TransportClass::Lan},
      {"ws://169.254.10.1:7000", TransportClass::Lan},
      {"ws://172.16.0.1:7000", TransportClass::Lan},
      {"ws://172.31.255.255:7000", TransportClass::Lan},
      {"ws://172.15.255.255:7000", TransportClass::DirectWan},
      {"ws://192.169.0.1:7000", TransportClass::DirectWan},
      {"ws://8.8.8.8:7000", TransportClass::DirectWan},
      {"ws://[::1]:7000/ws", TransportClass::Lan},
      {"ws://[fd00::7]:7000/ws", TransportClass::Lan},
      {"ws://[fc00::7]/ws", TransportClass::Lan},
      {"ws://[febf::1]/ws", TransportClass::Lan},
      {"ws://[fec0::1]/ws", TransportClass::DirectWan},
      {"ws://[2001:db8::1]:7000/ws", TransportClass::DirectWan},
      {"ws://[::ffff:192.168.1.20]:7000/ws", TransportClass::DirectWan},  // mapped: judged as IPv6
      {"ws://[fe80::1%eth0]:7000/ws", TransportClass::DirectWan},
      {"ws://fe80::1/ws", TransportClass::Lan},  // several colons: an IPv6 literal
      {"ws://fe80::1]:7000/ws", TransportClass::DirectWan},  // "]" without "["
      {"ws://[fe80::1", TransportClass::Lan},
      {"192.168.1.20:7000", TransportClass::Lan},  // no scheme: all of it is the authority
      {"wss://10.0.0.1/ws?x=1#y", TransportClass::Lan},
      {"ws://10.0.0.1?x=@8.8.8.8", TransportClass::Lan},  // the query is not the authority
      {"ws://a@b@192.168.0.9:1/ws", TransportClass::Lan},
      {"ws://010.0.0.1:7000/ws", TransportClass::DirectWan},  // not a literal address
      {"", TransportClass::DirectWan},
      {"ws://", TransportClass::DirectWan},
      {"\x92\xa0", TransportClass::DirectWan},  // not UTF-8
      {" ws://10.0.0.1:7000/\xff ", TransportClass::Lan},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tc::for_direct_url(c.url), c.cls) << c.url;
  }
}

TEST(TransportClass, ForSession) {
  // The relay flag wins whether or not a URL is present, even one with a LAN address.
  EXPECT_EQ(tc::for_session(true, std::nullopt), TransportClass::WifiRelay);
  EXPECT_EQ(tc::for_session(true, "ws://192.168.1.20:7000/ws"), TransportClass::WifiRelay);
  EXPECT_EQ(tc::for_session(false, "ws://192.168.1.20:7000/ws"), TransportClass::Lan);
  EXPECT_EQ(tc::for_session(false, "ws://100.70.1.2:7000/ws"), TransportClass::DirectWan);
  // With neither relay nor URL the class is DirectWan, the same result an empty URL gets.
  EXPECT_EQ(tc::for_session(false, std::nullopt), TransportClass::DirectWan);
}

}  // namespace
}  // namespace transport_class_test
