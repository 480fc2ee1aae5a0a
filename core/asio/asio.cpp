// Boost.Asio's compiled part, built once for the whole program: the build
// defines BOOST_ASIO_SEPARATE_COMPILATION everywhere, so other files include
// only Asio's declarations and templates.
#include <boost/asio/impl/src.hpp>
