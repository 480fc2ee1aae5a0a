/*
 * Checks the plain IP address type from text to value and back, then its ordering, and finally its
 * conversion to and from Boost.Asio. Parsing is strict and gives an empty optional on refusal, so
 * the tests dereference a result only where the text is known to be valid. IPv4 and IPv6 stay
 * distinct throughout: no address is turned into the other family.
 */
#include "corvane_core/ip_address.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "corvane_core/ip_address_asio.h"

namespace ip_address_test {
namespace {
using corvane_core::ip::Address;
using corvane_core::ip::Endpoint;

TEST(IpAddress, ParsesWhatInetPtonReads) {
  struct Case {
    std::string text;
    std::optional<std::string> shown;  // to_string of the result; none: refused
    bool v6 = false;
  } cases[] = {
      {"192.168.1.20", "192.168.1.20"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"::1", "::1", true},
      {"FD7A:115C:A1E0::5", "fd7a:115c:a1e0::5", true},
      {"::ffff:10.1.2.3", "::ffff:10.1.2.3", true},  // stays IPv6: no mapping
      {"fe80::1%eth0", std::nullopt},                 // zone suffixes are not addresses here
      {"[::1]", std::nullopt},
      {"10.1", std::nullopt},                          // no shortened IPv4 forms
      {"010.1.2.3", std::nullopt},
      {"256.1.2.3", std::nullopt},
      {" 10.1.2.3", std::nullopt},
      {"host.example", std::nullopt},
      {"", std::nullopt},
      {std::string("10.1.2.3\0x", 10), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto a = Address::parse(c.text);
    ASSERT_EQ(a.has_value(), c.shown.has_value()) << c.text;
    // A refused text has nothing more to compare, and reading the empty optional would be
    // undefined.
    if (!a) continue;
    EXPECT_EQ(a->to_string(), *c.shown) << c.text;
    EXPECT_EQ(a->is_v6(), c.v6) << c.text;
    EXPECT_EQ(a->bytes().size(), c.v6 ? 16u : 4u) << c.text;
  }
}

TEST(IpAddress, LoopbackAndOrder) {
  EXPECT_TRUE(Address::parse("127.0.0.1")->is_loopback());
  EXPECT_TRUE(Address::parse("127.255.0.9")->is_loopback());
  EXPECT_TRUE(Address::parse("::1")->is_loopback());
  EXPECT_FALSE(Address::parse("::")->is_loopback());
  EXPECT_FALSE(Address::parse("::ffff:127.0.0.1")->is_loopback());
  EXPECT_FALSE(Address::parse("128.0.0.1")->is_loopback());

  EXPECT_LT(*Address::parse("100.64.0.2"), *Address::parse("100.64.0.10"));
  EXPECT_LT(*Address::parse("255.255.255.255"), *Address::parse("::"));  // IPv4 first
  // The bytes are zero in both, so equality must also take the family into account.
  EXPECT_NE(*Address::parse("0.0.0.0"), *Address::parse("::"));
  EXPECT_EQ(Address(), *Address::parse("0.0.0.0"));
}

TEST(IpAddress, AsioConversionsRoundTrip) {
  namespace aip = boost::asio::ip;
  for (const char* text : {"10.0.0.7", "fd7a:115c:a1e0::5"}) {
    const auto asio_address = aip::make_address(text);
    const Address plain = corvane_core::ip::from_asio(asio_address);
    EXPECT_EQ(plain.to_string(), asio_address.to_string()) << text;
    // Compares the Asio values themselves and not only their text, so both directions of the
    // conversion are covered.
    EXPECT_EQ(corvane_core::ip::to_asio(plain), asio_address) << text;
  }
  // A scope id is dropped.
  const auto scoped = aip::make_address("fe80::1%1");
  EXPECT_EQ(corvane_core::ip::from_asio(scoped), *Address::parse("fe80::1"));
  const aip::tcp::endpoint peer(aip::make_address("100.64.0.3"), 41641);
  EXPECT_EQ(corvane_core::ip::from_asio(peer), (Endpoint{*Address::parse("100.64.0.3"), 41641}));
}

}  // namespace
}  // namespace ip_address_test
