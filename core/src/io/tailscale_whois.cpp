/*
 * Asks the local Tailscale daemon over its HTTP API who this machine and its peers are, and keeps
 * a pinned identity in stored state that gates peer verification. A request first finds the
 * daemon, then opens a unix or loopback socket, sends its bytes, reads to the end of the stream
 * under two deadlines and hands the body to a parser. Failures of these requests travel as
 * WhoisError values. The pin has to be stored before direct connections can be turned on or
 * verify_peer will ask the daemon anything. LiveTailnet offers the coroutines to blocking callers.
 */
#include "corvane_core/io/tailscale_whois.h"

#include <array>
#include <exception>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "corvane_core/env.h"
#include "corvane_core/files.h"
#include "corvane_core/ip_address_asio.h"
#include "corvane_core/logging.h"
#include "corvane_core/settings.h"
#include "corvane_core/storage.h"
#include "corvane_core/tailnet.h"
#include "corvane_core/text.h"

namespace corvane_core::tailscale_whois {

namespace net = boost::asio;
namespace fs = std::filesystem;
namespace text = corvane_core::text;

namespace {

WhoisError transport_error(std::string detail) {
  return WhoisError{WhoisError::Kind::Transport, std::move(detail), 0};
}

WhoisError not_detected() { return WhoisError{WhoisError::Kind::NotDetected, {}, 0}; }
WhoisError token_unreadable() { return WhoisError{WhoisError::Kind::TokenUnreadable, {}, 0}; }

// The short text of an I/O failure, as "connection refused".
std::string io_failure_text(const boost::system::error_code& ec) { return text::lower_ascii(ec.message()); }

// A proof file's credential: its UTF-8 text, trimmed.
std::optional<std::string> read_proof(const fs::path& file) {
  // An unreadable file and one that is not UTF-8 give the same empty result. A file of nothing but
  // whitespace still counts as read and gives an empty string.
  auto bytes = corvane_core::files::read_whole_file(file);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  return std::string(text::trim_unicode_whitespace(*bytes));
}

// Sends the whole request, then collects bytes until the peer closes the stream, so an answer is
// complete only at end of stream. The request is viewed, not copied, and must outlive the
// coroutine.
template <class Stream>
net::awaitable<std::expected<std::string, WhoisError>> roundtrip_on(Stream& stream, std::string_view request) {
  boost::system::error_code ec;
  std::size_t offset = 0;
  while (offset < request.size()) {
    // One write may take only part of the data: with 100 bytes and n at 60, the next pass starts
    // at offset 60 and sends the last 40.
    const std::size_t n = co_await stream.async_write_some(net::buffer(request.substr(offset)),
                                                           net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return std::unexpected(transport_error(io_failure_text(ec)));
    // A write that makes no progress would otherwise repeat this loop forever.
    if (n == 0) co_return std::unexpected(transport_error("write zero"));
    offset += n;
  }
  std::string answer;
  std::array<char, 16384> chunk{};
  while (true) {
    const std::size_t n = co_await stream.async_read_some(net::buffer(chunk), net::redirect_error(net::use_awaitable, ec));
    answer.append(chunk.data(), n);
    // Tested after each chunk, so the answer can pass the cap by at most one chunk of 16384 bytes
    // before reading stops. An answer of exactly the cap is accepted.
    if (answer.size() > MAX_LOCAL_API_ANSWER) co_return std::unexpected(malformed("answer too large"));
    // End of stream is the normal finish. With any other error the partial answer is dropped.
    if (ec == net::error::eof) break;
    if (ec) co_return std::unexpected(transport_error(io_failure_text(ec)));
  }
  co_return answer;
}

// Connects `socket` to `endpoint` within CONNECT_TIMEOUT, then runs the
// round trip within ROUNDTRIP_TIMEOUT.
template <class Socket, class Endpoint>
net::awaitable<std::expected<std::string, WhoisError>> exchange(Socket& socket, const Endpoint& endpoint,
                                                                std::string request) {
  using namespace net::experimental::awaitable_operators;
  const auto ex = co_await net::this_coro::executor;
  boost::system::error_code ec;
  net::steady_timer timer(ex, CONNECT_TIMEOUT);
  // The first side to succeed wins and the other is cancelled. An exception would not count as
  // success and the race would go on until the timer, so a failed connect is redirected into ec
  // and ends the race at once with index 0.
  const auto connected = co_await (socket.async_connect(endpoint, net::redirect_error(net::use_awaitable, ec)) ||
                                   timer.async_wait(net::use_awaitable));
  if (connected.index() == 1) co_return std::unexpected(transport_error("connect timed out"));
  if (ec) co_return std::unexpected(transport_error(io_failure_text(ec)));
  // The round trip gets its full time, however long the connect took.
  timer.expires_after(ROUNDTRIP_TIMEOUT);
  auto done = co_await (local_api_roundtrip(socket, request) || timer.async_wait(net::use_awaitable));
  if (done.index() == 1) co_return std::unexpected(transport_error("read timed out"));
  co_return std::move(std::get<0>(done));
}

// Runs `op` to its end on a private event loop on this thread.
template <class T>
T run_here(net::awaitable<T> op) {
  net::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  // The handler receives a value even when the operation threw; that value is only a
  // default-constructed T, so it is ignored in favour of the exception. T must therefore be
  // default-constructible.
  net::co_spawn(io, std::move(op), [&](std::exception_ptr e, T value) {
    if (e) {
      failure = e;
    } else {
      out.emplace(std::move(value));
    }
  });
  // Blocks until the operation has finished and the loop has no work left, so one of out and
  // failure is set afterwards.
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

}  // namespace

// Tries three places in order: the daemon's unix socket, the port link under library_root, then
// proof files in the container directory under HOME. A place that is absent leads on to the next,
// but a proof file that is found and cannot be read ends the search, so the caller hears
// TokenUnreadable instead of NotDetected.
std::expected<LocalApiToken, WhoisError> discover_local_api(const LocalApiPlaces& places) {
  std::error_code ec;
  if (fs::is_socket(fs::status(places.daemon_socket, ec))) {
    LocalApiToken found;
    found.unix_socket = places.daemon_socket.string();
    return found;
  }
  // The link's target text carries the port, and the port completes the proof file's name. A
  // missing link, or a target without a port, falls through to the container directory.
  const fs::path link = fs::read_symlink(places.library_root / "ipnport", ec);
  if (!ec) {
    if (const auto port = link_target_port(link.native())) {
      const auto token = read_proof(places.library_root / (std::string(PROOF_FILE_PREFIX) + std::to_string(*port)));
      if (!token) return std::unexpected(token_unreadable());
      return LocalApiToken{*token, *port, false, {}};
    }
  }
  const auto home = corvane_core::env::text("HOME");
  if (!home) return std::unexpected(not_detected());
  fs::directory_iterator it(fs::path(std::string(*home)) / places.container, ec);
  if (ec) return std::unexpected(not_detected());
  // Directory order is unspecified, so with several proof files the first one the iterator yields
  // decides. Names without a port are passed over.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto port = proof_file_port(it->path().filename().native());
    if (!port) continue;
    const auto token = read_proof(it->path());
    if (!token) return std::unexpected(token_unreadable());
    return LocalApiToken{*token, *port, true, {}};
  }
  return std::unexpected(not_detected());
}

net::awaitable<std::expected<std::string, WhoisError>> local_api_roundtrip(net::ip::tcp::socket& stream,
                                                                           std::string_view request) {
  return roundtrip_on(stream, request);
}

net::awaitable<std::expected<std::string, WhoisError>> local_api_roundtrip(net::local::stream_protocol::socket& stream,
                                                                           std::string_view request) {
  return roundtrip_on(stream, request);
}

// Picks the transport from the token: a set unix_socket goes without an auth header, otherwise the
// loopback port is used with one. Only status 200 yields a body; a 403, for example, comes back as
// Refused carrying 403.
net::awaitable<std::expected<std::string, WhoisError>> local_api_get(LocalApiRequest request, LocalApiToken token) {
  const auto ex = co_await net::this_coro::executor;
  std::expected<std::string, WhoisError> raw;
  if (!token.unix_socket.empty()) {
    // The daemon's own socket: its file permissions are the credential.
    net::local::stream_protocol::socket socket(ex);
    raw = co_await exchange(socket, net::local::stream_protocol::endpoint(token.unix_socket),
                            local_api_request_bytes(request.path(), std::nullopt));
  } else {
    net::ip::tcp::socket socket(ex);
    raw = co_await exchange(socket, net::ip::tcp::endpoint(net::ip::address_v4::loopback(), token.port),
                            local_api_request_bytes(request.path(), token.basic_auth_header()));
  }
  if (!raw) co_return std::unexpected(raw.error());
  auto answer = split_http_response(*raw);
  if (!answer) co_return std::unexpected(answer.error());
  if (answer->status != 200) co_return std::unexpected(WhoisError{WhoisError::Kind::Refused, {}, answer->status});
  co_return std::move(answer->body);
}

namespace {

// Looks the daemon up again for each request, so a port or token that changed since the last call
// is picked up.
net::awaitable<std::expected<std::string, WhoisError>> fetch(LocalApiRequest request) {
  auto token = discover_local_api();
  if (!token) co_return std::unexpected(token.error());
  co_return co_await local_api_get(std::move(request), std::move(*token));
}

}  // namespace

net::awaitable<std::expected<SelfIdentity, WhoisError>> self_identity() {
  LocalApiRequest status{LocalApiRequest::Status{}};
  const auto body = co_await fetch(std::move(status));
  if (!body) co_return std::unexpected(body.error());
  co_return parse_self_identity(*body);
}

// Takes both results from one response, so the identity and the device list describe the same
// moment. If either fails to parse, neither is returned.
net::awaitable<std::expected<std::pair<SelfIdentity, std::vector<TailnetDevice>>, WhoisError>> status_snapshot() {
  LocalApiRequest status{LocalApiRequest::Status{}};
  const auto body = co_await fetch(std::move(status));
  if (!body) co_return std::unexpected(body.error());
  auto self = parse_self_identity(*body);
  if (!self) co_return std::unexpected(self.error());
  auto devices = parse_same_user_peers(*body);
  if (!devices) co_return std::unexpected(devices.error());
  co_return std::pair(std::move(*self), std::move(*devices));
}

net::awaitable<std::expected<TailnetPeer, WhoisError>> whois(corvane_core::ip::Endpoint address) {
  LocalApiRequest request{LocalApiRequest::Whois{address}};
  const auto body = co_await fetch(std::move(request));
  if (!body) co_return std::unexpected(body.error());
  co_return parse_whois(*body);
}

// A failed read of the state counts as no pin, just like an absent one, so the callers that
// require a pin refuse in both cases.
std::optional<PinnedIdentity> pinned_identity() {
  const auto stored = corvane_core::storage::read_state(PIN_STATE_KEY);
  if (!stored) return std::nullopt;
  return parse_pin_text(*stored);
}

std::expected<void, std::string> pin_verified_identity(const SelfIdentity& self_identity) {
  // A blank id, even one of spaces only, is refused before anything is written, leaving an earlier
  // pin as it was.
  if (text::trim_unicode_whitespace(self_identity.stable_id).empty()) {
    return std::unexpected(std::string("the Tailscale daemon returned no stable id for this machine"));
  }
  const auto stored = pin_text(self_identity);
  if (!stored) return std::unexpected(std::string("the Tailscale identity is not valid text"));
  if (auto w = corvane_core::storage::write_state(PIN_STATE_KEY, *stored); !w) {
    return std::unexpected(w.error().to_string());
  }
  corvane_core::logging::info(LOG_TARGET, "verified with Tailscale — identity pinned",
                              {{"node_stable_id", self_identity.stable_id}});
  return {};
}

// Turns direct connections off before removing the pin, because that setting may be on only while
// a pin exists. If the removal then fails, the setting stays off and the pin stays in place.
std::expected<void, std::string> clear_verified_identity() {
  if (auto off = corvane_core::storage::save_tailscale_direct_enabled(false); !off) {
    return std::unexpected(off.error().to_string());
  }
  const auto dir = corvane_core::storage::state_dir();
  if (!dir) return std::unexpected(dir.error().to_string());
  // A pin that is already gone is what was asked for; any other failure
  // leaves it in force, and saying so is the result.
  std::error_code ec;
  fs::remove(*dir / std::string(PIN_STATE_KEY), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(corvane_core::IoError::from_code(ec, "removing the Tailscale verification").to_string());
  }
  corvane_core::logging::info(LOG_TARGET, "Tailscale verification cleared (Connect over Tailscale turned off with it)");
  return {};
}

std::optional<PinnedIdentity> verified_as(const SelfIdentity& self_identity) {
  return pin_matching(pinned_identity(), self_identity);
}

bool verified_pairing_enabled() { return pinned_identity().has_value(); }

bool tailnet_direct_enabled() { return corvane_core::storage::load_tailscale_direct_enabled(); }

// Turning the setting on needs a pin; turning it off works without one.
std::expected<void, std::string> set_tailnet_direct_enabled(bool on) {
  if (on && !pinned_identity()) return std::unexpected(std::string("verify with Tailscale first"));
  if (auto saved = corvane_core::storage::save_tailscale_direct_enabled(on); !saved) {
    return std::unexpected(saved.error().to_string());
  }
  return {};
}

// Runs the local checks before any request to the daemon. This machine's current identity must
// then match the pin before the peer is looked up, so a pin left from another identity cannot
// vouch for a peer.
net::awaitable<VerifyAnswer> verify_peer(corvane_core::ip::Endpoint address) {
  if (!pinned_identity()) co_return std::unexpected(not_detected());
  // An address outside the Tailscale ranges is answered here as Refused with 404, without asking
  // the daemon.
  if (!corvane_core::tailnet::is_tailscale_addr(address.address)) {
    co_return std::unexpected(WhoisError{WhoisError::Kind::Refused, {}, 404});
  }
  const auto self = co_await self_identity();
  if (!self) co_return std::unexpected(self.error());
  if (!verified_as(*self)) {
    corvane_core::logging::warn(LOG_TARGET,
                                "the pinned Tailscale identity no longer matches this machine — refusing, verify again");
    co_return std::unexpected(not_detected());
  }
  auto peer = co_await whois(address);
  if (!peer) co_return std::unexpected(peer.error());
  co_return evaluate(std::move(*peer), *self, false);
}

// Blocks the calling thread until the check ends. The namespace qualifier is needed here and in
// the two methods below, because the member of the same name hides the free function.
VerifyAnswer LiveTailnet::verify_peer(const corvane_core::ip::Endpoint& address) {
  return run_here(tailscale_whois::verify_peer(address));
}

std::expected<SelfIdentity, WhoisError> LiveTailnet::self_identity() { return run_here(tailscale_whois::self_identity()); }

std::optional<PinnedIdentity> LiveTailnet::pinned_identity() { return tailscale_whois::pinned_identity(); }

}  // namespace corvane_core::tailscale_whois
