// An RDP engine that plays a script instead of speaking RDP
// (corvane_rdp::session::RdpEngine): the events the test queues are handed
// out in order, the commands the owner sent are recorded, and the steps the
// test gives run in order on an engine thread of the script's own, as the
// real engine's connection sequence runs on its thread: there a step may
// pass the owner's certificate review and credential source, which block
// until the owner answers, or hold, as a connect that does not see the end.
//
//   auto script = std::make_shared<RdpEngineScript>();
//   script->run([facts](RdpEngineScript& s) {
//     if (s.pass_gate(facts)) s.push_connected(1280, 800);
//   });
//   // in the engine factory, with the owner's review and credential source:
//   script->attach(std::move(review), std::move(credentials));
//   return std::make_unique<ScriptedRdpEngine>(script);
//
// Destroying the handle marks the script destroyed and waits for its steps
// to end, as the real handle joins its engine thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvane_rdp/credentials.h"
#include "corvane_rdp/engine.h"
#include "corvane_rdp/messages.h"
#include "corvane_rdp/pin.h"

namespace corvane_testkit {

// The facts of a self-signed certificate of `subject` as the engine reports
// them; its fingerprint's bytes are A0 A1 A2 ... .
corvane_rdp::pin::CertificateFacts scripted_certificate(std::string subject);

class RdpEngineScript {
 public:
  using Step = std::function<void(RdpEngineScript&)>;

  RdpEngineScript() = default;
  ~RdpEngineScript();
  RdpEngineScript(const RdpEngineScript&) = delete;
  RdpEngineScript& operator=(const RdpEngineScript&) = delete;

  // Queues an event for the owner.
  void push(corvane_rdp::session::RdpEvent event);
  // What a connection that has finished sends: Connected (TLS, no NLA),
  // Resized, one tile batch of a 16 x 16 square and FrameDone.
  void push_connected(std::uint16_t width, std::uint16_t height);
  // Ended with `error`, as the engine thread's last event.
  void push_ended(corvane_rdp::error::RdpError error);

  // The owner's review and credential source, handed over by the engine
  // factory: the engine has started, and so do the steps given.
  void attach(std::unique_ptr<corvane_rdp::credentials::CertificateReview> review,
              std::unique_ptr<corvane_rdp::credentials::CredentialSource> credentials);
  // Runs `step` on the engine thread after the steps given before (once the
  // engine has started).
  void run(Step step);

  // On the engine thread: the Certificate event, then the review and the
  // password request (corvane_rdp::credentials::gate); an error ends the
  // connection (push_ended) and is returned.
  std::expected<void, corvane_rdp::error::RdpError> pass_gate(const corvane_rdp::pin::CertificateFacts& facts);
  // On the engine thread: waits until release().
  void hold();
  void release();

  // Whether the engine thread has nothing to do but wait: not started,
  // every step run, or the running one waiting for the owner's answer or
  // for release().
  bool settled() const;
  // The password the gate was given.
  std::optional<std::string> password() const;
  // Whether the gate was passed (true) or refused (false), once it ran.
  std::optional<bool> gate_passed() const;
  std::vector<corvane_rdp::session::RdpCommand> commands() const;
  bool destroyed() const;

  // The engine's side (ScriptedRdpEngine).
  std::optional<corvane_rdp::session::RdpEvent> take();
  void record(corvane_rdp::session::RdpCommand command);
  // Marks the script destroyed, lets the steps end and joins the thread.
  void end_of_handle();

 private:
  void loop();
  void start_thread_locked();
  // While `waiting` the thread counts as settled.
  class Waiting;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<corvane_rdp::session::RdpEvent> events_;
  std::vector<corvane_rdp::session::RdpCommand> commands_;
  std::deque<Step> steps_;
  std::unique_ptr<corvane_rdp::credentials::CertificateReview> review_;
  std::unique_ptr<corvane_rdp::credentials::CredentialSource> credentials_;
  std::optional<std::string> password_;
  std::optional<bool> gate_passed_;
  std::thread thread_;
  bool attached_ = false;
  bool running_step_ = false;
  int waiting_ = 0;
  bool released_ = false;
  bool stopping_ = false;
  bool destroyed_ = false;
};

class ScriptedRdpEngine final : public corvane_rdp::session::RdpEngine {
 public:
  explicit ScriptedRdpEngine(std::shared_ptr<RdpEngineScript> script) : script_(std::move(script)) {}
  ~ScriptedRdpEngine() override { script_->end_of_handle(); }
  ScriptedRdpEngine(const ScriptedRdpEngine&) = delete;
  ScriptedRdpEngine& operator=(const ScriptedRdpEngine&) = delete;

  std::expected<void, corvane_rdp::error::RdpError> send(corvane_rdp::session::RdpCommand command) override;
  std::optional<corvane_rdp::session::RdpEvent> try_next_event() override { return script_->take(); }
  // Security "tls".
  corvane_rdp::telemetry::SessionTelemetry telemetry() const override;

 private:
  std::shared_ptr<RdpEngineScript> script_;
};

}  // namespace corvane_testkit
