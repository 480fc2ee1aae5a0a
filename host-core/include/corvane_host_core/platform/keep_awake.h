// Keep-awake: the interface the platform layer implements to hold the
// machine and its display awake for a remote session, and testkit's
// FakeKeepAwakeBackend stands in for. KeepAwake's owner thread is its only
// caller, one call at a time.
#pragma once

#include <cstdint>
#include <expected>

namespace corvane_host_core::traits {

class KeepAwakeBackend {
 public:
  virtual ~KeepAwakeBackend() = default;

  // Takes the hold (display and system kept from idling) and answers its
  // id, or the platform's failure code when nothing is held.
  virtual std::expected<std::uint32_t, std::int32_t> create_hold() = 0;
  // Gives up the hold `id` answered.
  virtual void release_hold(std::uint32_t id) = 0;
};

}  // namespace corvane_host_core::traits
