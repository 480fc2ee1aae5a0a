// Conversions between the plain address types of ip_address.h and Asio's,
// for the network code at the edge. An IPv6 scope id is dropped on the way
// in and absent on the way out.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/basic_endpoint.hpp>

#include "corvane_core/ip_address.h"

namespace corvane_core::ip {

inline Address from_asio(const boost::asio::ip::address& address) {
  if (address.is_v4()) return Address::v4(address.to_v4().to_bytes());
  return Address::v6(address.to_v6().to_bytes());
}

template <class Protocol>
Endpoint from_asio(const boost::asio::ip::basic_endpoint<Protocol>& endpoint) {
  return {from_asio(endpoint.address()), endpoint.port()};
}

inline boost::asio::ip::address to_asio(const Address& address) {
  if (address.is_v4()) return boost::asio::ip::address_v4(address.v4_bytes());
  return boost::asio::ip::address_v6(address.v6_bytes());
}

}  // namespace corvane_core::ip
