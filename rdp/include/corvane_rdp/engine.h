// What an owner needs of a running engine session: send it commands, take its
// events without waiting, copy its telemetry. The engine thread's handle
// (corvane_rdp::session::RdpSession in rdp/io) implements it; code that only
// drives a session (the viewer's tile backend) depends on this alone, so it
// stays free of threads and FreeRDP.
#pragma once

#include <expected>
#include <optional>

#include "corvane_rdp/error.h"
#include "corvane_rdp/messages.h"
#include "corvane_rdp/telemetry.h"

namespace corvane_rdp::session {

class RdpEngine {
 public:
  virtual ~RdpEngine() = default;

  // Queues a command; an error once the engine is gone.
  virtual std::expected<void, error::RdpError> send(RdpCommand command) = 0;
  // The next event without waiting; nothing when none is queued.
  virtual std::optional<RdpEvent> try_next_event() = 0;
  // A copy of the session's telemetry as it stands.
  virtual telemetry::SessionTelemetry telemetry() const = 0;

 protected:
  RdpEngine() = default;
  RdpEngine(const RdpEngine&) = default;
  RdpEngine& operator=(const RdpEngine&) = default;
};

}  // namespace corvane_rdp::session
