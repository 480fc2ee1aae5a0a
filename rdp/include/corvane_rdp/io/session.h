// The engine handle: one RDP connection on a thread of its own
// ("corvane-rdp") running FreeRDP, talking to its owner only through two
// unbounded channels and a mutex-guarded telemetry record.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <thread>

#include "corvane_core/channel_sync.h"
#include "corvane_rdp/config.h"
#include "corvane_rdp/credentials.h"
#include "corvane_rdp/engine.h"
#include "corvane_rdp/error.h"
#include "corvane_rdp/io/transport.h"
#include "corvane_rdp/messages.h"
#include "corvane_rdp/telemetry.h"

namespace corvane_rdp::session {

inline constexpr const char* THREAD_NAME = "corvane-rdp";
// The relay of an owner-supplied stream: the thread that reads the stream,
// and the one that carries FreeRDP's output into it.
inline constexpr const char* RELAY_THREAD_NAME = "corvane-rdp-io";
inline constexpr const char* RELAY_OUT_THREAD_NAME = "corvane-rdp-out";

struct EngineShared;

class RdpSession final : public RdpEngine {
 public:
  // Validates the config (its error, and no thread, when invalid), then
  // starts the engine thread. Without a transport the engine connects over
  // TCP itself.
  static std::expected<RdpSession, error::RdpError> spawn_with_review_and_transport(
      config::ConnectConfig config, std::unique_ptr<credentials::CertificateReview> review,
      std::unique_ptr<credentials::CredentialSource> credentials,
      std::unique_ptr<transport::Transport> transport = nullptr);

  RdpSession(RdpSession&&) noexcept;
  RdpSession& operator=(RdpSession&&) = delete;
  RdpSession(const RdpSession&) = delete;
  RdpSession& operator=(const RdpSession&) = delete;
  // Sends Shutdown, aborts a connection still in progress and joins the
  // engine thread. The owner must first release a review or credential
  // request it is holding.
  ~RdpSession() override;

  // Queues a command; Transport "session ended" once the engine is gone.
  std::expected<void, error::RdpError> send(RdpCommand command) override;
  // The next event without waiting; nothing when none is queued.
  std::optional<RdpEvent> try_next_event() override;
  telemetry::SessionTelemetry telemetry() const override;

 private:
  RdpSession(corvane_core::channel::Receiver<RdpEvent> events, corvane_core::channel::Sender<RdpCommand> commands,
             std::shared_ptr<EngineShared> shared, std::thread thread);

  corvane_core::channel::Receiver<RdpEvent> events_;
  std::optional<corvane_core::channel::Sender<RdpCommand>> commands_;
  std::shared_ptr<EngineShared> shared_;
  std::thread thread_;
};

}  // namespace corvane_rdp::session
