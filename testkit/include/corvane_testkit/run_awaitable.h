// Runs a coroutine to its end on a private io_context on the test's thread:
// for tests that call an asynchronous operation as if it were a plain call.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace corvane_testkit {

// The coroutine's value; an exception it throws comes out of this call.
template <class T>
T run_awaitable(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  io.run();
  return std::move(*out);
}

}  // namespace corvane_testkit
