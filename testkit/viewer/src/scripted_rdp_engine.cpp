/*
 * Plays an RDP engine from a script: the test queues events and steps, while the engine side takes
 * the events and records the commands it is sent. Steps run one at a time, in order, on a single
 * thread that starts once a review is attached; events pushed directly need no thread. mu_ guards
 * the shared state, and cv_ wakes the thread for a new step, a release or the end. end_of_handle()
 * stops the script and joins the thread.
 */
#include "corvane_testkit/scripted_rdp_engine.h"

#include <utility>

#include "corvane_core/thread.h"

namespace corvane_testkit {

namespace ev = corvane_rdp::session::event;
using corvane_rdp::error::RdpError;

// Marks a step as blocked for the length of a scope, which lets settled() report true in the
// middle of a step. Both ends lock mu_, so it must be created and destroyed while the caller does
// not hold it.
class RdpEngineScript::Waiting {
 public:
  explicit Waiting(RdpEngineScript& s) : s_(s) {
    std::lock_guard lock(s_.mu_);
    ++s_.waiting_;
  }
  ~Waiting() {
    std::lock_guard lock(s_.mu_);
    --s_.waiting_;
  }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

 private:
  RdpEngineScript& s_;
};

corvane_rdp::pin::CertificateFacts scripted_certificate(std::string subject) {
  corvane_rdp::pin::CertificateFacts facts;
  facts.issuer = subject;
  facts.subject = std::move(subject);
  // The hash counts up from 0xA0 (0xA0, 0xA1, 0xA2, ...) and is the same for every subject.
  for (std::size_t i = 0; i < facts.sha256.size(); ++i) facts.sha256[i] = static_cast<std::uint8_t>(0xA0 + i);
  return facts;
}

RdpEngineScript::~RdpEngineScript() { end_of_handle(); }

void RdpEngineScript::push(corvane_rdp::session::RdpEvent event) {
  std::lock_guard lock(mu_);
  events_.push_back(std::move(event));
}

void RdpEngineScript::push_connected(std::uint16_t width, std::uint16_t height) {
  push(ev::Connected{std::nullopt, width, height, false, true});
  push(ev::Resized{width, height});
  corvane_rdp::tiles::TileUpdate tile;
  tile.width = 16;
  tile.height = 16;
  tile.codec = corvane_rdp::tiles::TileCodec::LegacyBitmap;
  // Four bytes for each of 16 x 16 pixels, 1024 in all.
  tile.pixels.assign(std::size_t{16} * 16 * 4, 0x80);
  push(ev::Tiles{{std::move(tile)}});
  push(ev::FrameDone{});
}

void RdpEngineScript::push_ended(RdpError error) { push(ev::Ended{std::move(error), nullptr}); }

void RdpEngineScript::attach(std::unique_ptr<corvane_rdp::credentials::CertificateReview> review,
                             std::unique_ptr<corvane_rdp::credentials::CredentialSource> credentials) {
  std::lock_guard lock(mu_);
  review_ = std::move(review);
  credentials_ = std::move(credentials);
  attached_ = true;
  start_thread_locked();
}

void RdpEngineScript::run(Step step) {
  std::lock_guard lock(mu_);
  steps_.push_back(std::move(step));
  // Before attach() a step only waits in the queue; attach() starts the thread that runs it.
  if (attached_) start_thread_locked();
  cv_.notify_all();
}

// Call with mu_ held. At most one thread is started, and none after end_of_handle(), because
// stopping_ stays set. A failed spawn leaves thread_ empty, so the next run() tries again.
void RdpEngineScript::start_thread_locked() {
  if (thread_.joinable() || stopping_) return;
  auto spawned = corvane_core::thread::spawn("corvane-rdp", [this] { loop(); });
  if (spawned) thread_ = std::move(*spawned);
}

void RdpEngineScript::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !steps_.empty(); });
    // Stopping alone does not end the loop: steps still queued run first.
    if (steps_.empty()) return;
    Step step = std::move(steps_.front());
    steps_.pop_front();
    // Set under the same lock as the pop, so settled() cannot see an empty queue and miss the step
    // just taken from it.
    running_step_ = true;
    // The step runs unlocked because it calls push(), pass_gate() and the like, which lock mu_
    // themselves.
    lock.unlock();
    step(*this);
    lock.lock();
    running_step_ = false;
  }
}

std::expected<void, RdpError> RdpEngineScript::pass_gate(const corvane_rdp::pin::CertificateFacts& facts) {
  push(ev::Certificate{facts});
  corvane_rdp::credentials::CertificateReview* review = nullptr;
  corvane_rdp::credentials::CredentialSource* credentials = nullptr;
  {
    // Only the pointers are read under the lock; the gate runs without it, since it may block. The
    // objects must stay attached until it returns.
    std::lock_guard lock(mu_);
    review = review_.get();
    credentials = credentials_.get();
  }
  if (!review || !credentials) {
    push_ended(RdpError::other("no review attached"));
    return std::unexpected(RdpError::other("no review attached"));
  }
  std::expected<corvane_rdp::credentials::Secret, RdpError> passed = [&] {
    Waiting waiting(*this);
    return corvane_rdp::credentials::gate(facts, *review, *credentials);
  }();
  // The result and the event or password that goes with it are stored under one lock, so whoever
  // takes the Ended event already finds gate_passed() false. push() would lock mu_ a second time,
  // hence the direct push_back.
  std::lock_guard lock(mu_);
  gate_passed_ = passed.has_value();
  if (!passed) {
    events_.push_back(ev::Ended{passed.error(), nullptr});
    return std::unexpected(passed.error());
  }
  password_ = std::string(passed->expose());
  return {};
}

void RdpEngineScript::hold() {
  // Declared before the lock so that it is destroyed after the unlock; the other way round its
  // destructor would deadlock on mu_.
  Waiting waiting(*this);
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return released_; });
}

void RdpEngineScript::release() {
  std::lock_guard lock(mu_);
  // Stays set, so a later hold() returns at once.
  released_ = true;
  cv_.notify_all();
}

bool RdpEngineScript::settled() const {
  std::lock_guard lock(mu_);
  return !attached_ || (!running_step_ && steps_.empty()) || waiting_ > 0;
}

std::optional<std::string> RdpEngineScript::password() const {
  std::lock_guard lock(mu_);
  return password_;
}

std::optional<bool> RdpEngineScript::gate_passed() const {
  std::lock_guard lock(mu_);
  return gate_passed_;
}

std::vector<corvane_rdp::session::RdpCommand> RdpEngineScript::commands() const {
  std::lock_guard lock(mu_);
  return commands_;
}

bool RdpEngineScript::destroyed() const {
  std::lock_guard lock(mu_);
  return destroyed_;
}

std::optional<corvane_rdp::session::RdpEvent> RdpEngineScript::take() {
  std::lock_guard lock(mu_);
  if (events_.empty()) return std::nullopt;
  auto event = std::move(events_.front());
  events_.pop_front();
  return event;
}

void RdpEngineScript::record(corvane_rdp::session::RdpCommand command) {
  std::lock_guard lock(mu_);
  commands_.push_back(std::move(command));
}

void RdpEngineScript::end_of_handle() {
  std::thread thread;
  {
    std::lock_guard lock(mu_);
    destroyed_ = true;
    stopping_ = true;
    cv_.notify_all();
    // The thread is moved out and joined without the lock, because loop() needs mu_ to finish. A
    // second call, such as the destructor's, finds no thread and does nothing more.
    thread = std::move(thread_);
  }
  if (thread.joinable()) thread.join();
}

std::expected<void, RdpError> ScriptedRdpEngine::send(corvane_rdp::session::RdpCommand command) {
  script_->record(std::move(command));
  return {};
}

corvane_rdp::telemetry::SessionTelemetry ScriptedRdpEngine::telemetry() const {
  corvane_rdp::telemetry::SessionTelemetry t("tls");
  t.security = "tls";
  return t;
}

}  // namespace corvane_testkit
