// The engine's byte stream when the owner supplies one (an SSH tunnel): any
// readable and writable stream with a read-timeout setter.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace corvane_rdp::transport {

// Errors are errno values; a read that hits the read timeout fails with
// EAGAIN or ETIMEDOUT. The engine reads on one thread while it writes and
// flushes on another: an implementation keeps the two sides apart.
class Transport {
 public:
  virtual ~Transport() = default;
  // Bytes read; 0 at the end of the stream.
  virtual std::expected<std::size_t, int> read(std::span<std::uint8_t> buffer) = 0;
  virtual std::expected<std::size_t, int> write(std::span<const std::uint8_t> bytes) = 0;
  virtual std::expected<void, int> flush() = 0;
  virtual std::expected<void, int> set_read_timeout(std::optional<std::chrono::milliseconds> timeout) = 0;
  // The address the client-info block reports ("127.0.0.1" for a relayed
  // stream).
  virtual std::expected<std::string, int> client_addr() = 0;
};

// What IoTransport wraps.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual std::expected<std::size_t, int> read(std::span<std::uint8_t> buffer) = 0;
  virtual std::expected<std::size_t, int> write(std::span<const std::uint8_t> bytes) = 0;
  virtual std::expected<void, int> flush() = 0;
};

using SetTimeout = std::function<std::expected<void, int>(std::optional<std::chrono::milliseconds>)>;

// A wrapped stream: reads, writes and flushes go to it, the timeout to the
// stored setter; the client address is always 127.0.0.1.
class IoTransport final : public Transport {
 public:
  IoTransport(std::unique_ptr<Stream> stream, SetTimeout set_timeout)
      : stream_(std::move(stream)), set_timeout_(std::move(set_timeout)) {}
  std::expected<std::size_t, int> read(std::span<std::uint8_t> buffer) override { return stream_->read(buffer); }
  std::expected<std::size_t, int> write(std::span<const std::uint8_t> bytes) override { return stream_->write(bytes); }
  std::expected<void, int> flush() override { return stream_->flush(); }
  std::expected<void, int> set_read_timeout(std::optional<std::chrono::milliseconds> timeout) override {
    return set_timeout_(timeout);
  }
  std::expected<std::string, int> client_addr() override { return std::string("127.0.0.1"); }

 private:
  std::unique_ptr<Stream> stream_;
  SetTimeout set_timeout_;
};

}  // namespace corvane_rdp::transport
