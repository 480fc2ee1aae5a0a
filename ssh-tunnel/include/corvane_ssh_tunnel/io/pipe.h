// The byte stream of a tunnel: writes go to ssh's standard input, reads come
// from its standard output through a reader thread and a channel of at most
// 4 chunks of up to 16384 bytes (so a reader that does not read slows the
// remote side instead of growing memory). The first data runs the one-shot
// first-data hook and stops the askpass broker. Reads may run on one thread
// while writes run on another; the read timeout is set before either.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "corvane_ssh_tunnel/io/askpass.h"
#include "corvane_ssh_tunnel/io/fd.h"
#include "corvane_ssh_tunnel/io/process.h"

namespace corvane_ssh_tunnel::pipe {

enum class StreamErrorKind : std::uint8_t {
  TimedOut,       // no data within the wait; the stream stays usable
  UnexpectedEof,  // the output ended and its end was reported already
  BrokenPipe,     // the stream was closed (failed hook, closed input)
  Other,          // a hook's failure or an operating-system error
};

struct StreamError {
  StreamErrorKind kind = StreamErrorKind::Other;
  std::string message;
  int os_error = 0;  // errno, for operating-system errors
};

using PeerHook = std::function<std::expected<void, StreamError>()>;

class TunnelStream {
 public:
  // Starts the reader thread on `out`.
  TunnelStream(std::shared_ptr<process::OwnedChild> child, UniqueFd in, UniqueFd out,
               std::unique_ptr<askpass::AskpassBroker> broker);
  TunnelStream(TunnelStream&&) noexcept;
  TunnelStream& operator=(TunnelStream&&) noexcept;
  // Closes ssh's input, ends the child and joins the reader.
  ~TunnelStream();

  // Bytes placed in `buffer`, 0 at the end of the data (once), or an error.
  // Waits read_timeout for data, at least 15 s until the first data came.
  std::expected<std::size_t, StreamError> read(std::span<std::uint8_t> buffer);
  // Bytes accepted (blocking; may be fewer than offered).
  std::expected<std::size_t, StreamError> write(std::span<const std::uint8_t> bytes);
  // Nothing is buffered: success while ssh's input is open, BrokenPipe after.
  std::expected<void, StreamError> flush();
  // None stores 15 s.
  void set_read_timeout(std::optional<std::chrono::milliseconds> timeout);
  std::chrono::milliseconds read_timeout() const;
  // Replaces any hook stored earlier.
  void on_peer_data(PeerHook hook);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace corvane_ssh_tunnel::pipe
