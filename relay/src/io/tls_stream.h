// TLS for the relay's connections, written on OpenSSL over the socket's
// own descriptor: SSL_read, SSL_write and SSL_do_handshake on a
// non-blocking socket, waiting through Asio for the socket to turn readable
// or writable when OpenSSL asks.
//
// Written here, not taken from Asio, for memory: Asio's ssl::stream runs
// OpenSSL over a BIO pair and keeps two buffers of a whole TLS record of its
// own beside it, about 69 KiB a connection for as long as it lives, and
// offers no way to release them. Here an idle connection holds only
// OpenSSL's state, whose record buffers OpenSSL itself releases while idle
// (SSL_MODE_RELEASE_BUFFERS on the context): a relay holds tens of
// thousands of idle hosts. A write to a connection the peer has closed
// raises SIGPIPE, which the program ignores.
//
// A model of Asio's AsyncStream for Beast's HTTP and WebSocket layers (with
// the teardown they look up for a stream of their own).
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/role.hpp>

namespace corvane_relay::io {

class TlsStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using socket_type = boost::asio::ip::tcp::socket;

  // The server side of a TLS connection on `socket`; nothing is read or
  // written before async_handshake.
  TlsStream(socket_type socket, SSL_CTX* ctx) : socket_(std::move(socket)), ssl_(SSL_new(ctx)) {
    boost::system::error_code ec;
    socket_.non_blocking(true, ec);
    if (ssl_ != nullptr) {
      SSL_set_fd(ssl_, socket_.native_handle());
      SSL_set_accept_state(ssl_);
    }
  }
  TlsStream(TlsStream&& other) noexcept : socket_(std::move(other.socket_)), ssl_(std::exchange(other.ssl_, nullptr)) {}
  TlsStream& operator=(TlsStream&&) = delete;
  TlsStream(const TlsStream&) = delete;
  ~TlsStream() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  socket_type& socket() noexcept { return socket_; }

  template <class Token>
  auto async_handshake(Token&& token) {
    return run(
        [](SSL* ssl, std::size_t& n) {
          const int r = SSL_do_handshake(ssl);
          n = 0;
          return r;
        },
        std::forward<Token>(token));
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    const auto first = first_of(boost::asio::buffer_sequence_begin(buffers), boost::asio::buffer_sequence_end(buffers));
    return run(
        [first](SSL* ssl, std::size_t& n) {
          if (first.size() == 0) return 1;
          return SSL_read_ex(ssl, first.data(), first.size(), &n);
        },
        std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    const boost::asio::const_buffer first =
        first_of(boost::asio::buffer_sequence_begin(buffers), boost::asio::buffer_sequence_end(buffers));
    return run(
        [first](SSL* ssl, std::size_t& n) {
          if (first.size() == 0) return 1;
          return SSL_write_ex(ssl, first.data(), first.size(), &n);
        },
        std::forward<Token>(token));
  }

  // A close_notify if it can go out at once, then the TCP connection shut.
  void shutdown(boost::system::error_code& ec) {
    if (ssl_ != nullptr) {
      ERR_clear_error();
      (void)SSL_shutdown(ssl_);
    }
    socket_.shutdown(socket_type::shutdown_both, ec);
    socket_.close(ec);
  }

 private:
  template <class It>
  static auto first_of(It begin, It end) {
    for (auto it = begin; it != end; ++it) {
      if (boost::asio::buffer_size(*it) > 0) return *it;
    }
    using Buffer = std::decay_t<decltype(*begin)>;
    return begin == end ? Buffer() : Buffer(*begin);
  }

  // One OpenSSL call again and again until it succeeds or fails, waiting
  // for the socket between tries; the completion never runs inside the
  // initiating call.
  template <class Call>
  struct Op {
    TlsStream* stream;
    Call call;
    bool started = false;
    bool finished = false;
    boost::system::error_code result{};
    std::size_t bytes = 0;

    template <class Self>
    void operator()(Self& self, boost::system::error_code waited = {}) {
      if (finished) return self.complete(result, bytes);
      if (waited) return finish(self, waited);
      SSL* ssl = stream->ssl_;
      if (ssl == nullptr) return finish(self, boost::asio::error::bad_descriptor);
      ERR_clear_error();
      errno = 0;
      std::size_t n = 0;
      const int r = call(ssl, n);
      if (r > 0) {
        bytes = n;
        return finish(self, {});
      }
      const int why = SSL_get_error(ssl, r);
      if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
        started = true;
        return stream->socket_.async_wait(why == SSL_ERROR_WANT_READ ? socket_type::wait_read : socket_type::wait_write,
                                          std::move(self));
      }
      if (why == SSL_ERROR_ZERO_RETURN) return finish(self, boost::asio::error::eof);
      if (why == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        return finish(self, errno != 0 ? boost::system::error_code(errno, boost::system::system_category())
                                       : boost::system::error_code(boost::asio::error::eof));
      }
      const unsigned long code = ERR_get_error();
      return finish(self, boost::system::error_code(static_cast<int>(code != 0 ? code : SSL_R_UNEXPECTED_RECORD),
                                                    boost::asio::error::get_ssl_category()));
    }

    template <class Self>
    void finish(Self& self, boost::system::error_code ec) {
      result = ec;
      finished = true;
      if (started) return self.complete(result, bytes);
      started = true;
      boost::asio::post(stream->socket_.get_executor(), std::move(self));
    }
  };

  template <class Call, class Token>
  auto run(Call call, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Op<Call>{this, std::move(call)}, token, socket_);
  }

  socket_type socket_;
  SSL* ssl_;
};

// What Beast calls to close the connection at once (a WebSocket that fails
// or times out).
inline void beast_close_socket(TlsStream& stream) {
  boost::system::error_code ec;
  stream.socket().close(ec);
}

// What Beast's WebSocket stream calls to end the connection under it.
inline void teardown(boost::beast::role_type, TlsStream& stream, boost::system::error_code& ec) { stream.shutdown(ec); }

template <class Handler>
void async_teardown(boost::beast::role_type, TlsStream& stream, Handler&& handler) {
  boost::system::error_code ec;
  stream.shutdown(ec);
  boost::asio::post(stream.get_executor(), [h = std::forward<Handler>(handler)]() mutable { h(boost::system::error_code()); });
}

}  // namespace corvane_relay::io
