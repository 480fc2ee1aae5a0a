// Boost.Asio's TLS layer (over OpenSSL), built once; see asio.cpp. A file of
// its own so that programs without TLS link no OpenSSL for it.
#include <boost/asio/ssl/impl/src.hpp>
