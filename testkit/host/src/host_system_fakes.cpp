/*
 * Stands in for the system's keep-awake and wake-on-LAN services and notes what was asked of them.
 * Each fake writes to a Record held by shared pointer, so a test can read it after the fake itself
 * is gone. A mutex guards the records, and the keep-awake one also signals a condition variable,
 * so tests can wait for work done on another thread.
 */
#include "corvane_testkit/host_system_fakes.h"

namespace corvane_testkit {

int FakeKeepAwakeBackend::Record::create_count() const {
  std::lock_guard lock(mu);
  return creates;
}

std::size_t FakeKeepAwakeBackend::Record::release_count() const {
  std::lock_guard lock(mu);
  return released.size();
}

bool FakeKeepAwakeBackend::Record::wait_creates(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu);
  // The count covers all creates so far, so a wait that starts late still succeeds at once. False
  // means the timeout passed first.
  return changed.wait_for(lock, timeout, [&] { return creates >= n; });
}

bool FakeKeepAwakeBackend::Record::wait_releases(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu);
  return changed.wait_for(lock, timeout, [&] { return released.size() >= n; });
}

bool FakeKeepAwakeBackend::Record::wait_destroyed(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu);
  return changed.wait_for(lock, timeout, [&] { return destroyed; });
}

FakeKeepAwakeBackend::~FakeKeepAwakeBackend() {
  std::lock_guard lock(record_->mu);
  record_->destroyed = true;
  record_->changed.notify_all();
}

std::expected<std::uint32_t, std::int32_t> FakeKeepAwakeBackend::create_hold() {
  std::lock_guard lock(record_->mu);
  // Counted before the failure check, so refused attempts also wake waiters and use up a number.
  // If the first create fails and the second succeeds, the hold gets id 102.
  ++record_->creates;
  record_->changed.notify_all();
  if (record_->fail_with) return std::unexpected(*record_->fail_with);
  return static_cast<std::uint32_t>(100 + record_->creates);
}

void FakeKeepAwakeBackend::release_hold(std::uint32_t id) {
  std::lock_guard lock(record_->mu);
  record_->released.push_back(id);
  record_->changed.notify_all();
}

namespace {

// Counts itself in the record while it exists, so a socket left open shows up as a nonzero
// sockets_open.
class FakeWolSocket final : public corvane_host_core::traits::WolSocket {
 public:
  explicit FakeWolSocket(std::shared_ptr<FakeWolSender::Record> record) : record_(std::move(record)) {
    std::lock_guard lock(record_->mu);
    ++record_->sockets_open;
  }
  ~FakeWolSocket() override {
    std::lock_guard lock(record_->mu);
    --record_->sockets_open;
  }
  std::expected<void, std::string> send_to(std::uint32_t ipv4, std::uint16_t port,
                                           std::span<const std::uint8_t> packet) override {
    std::lock_guard lock(record_->mu);
    if (record_->fail_to && record_->fail_to->first == ipv4) {
      ++attempts_[ipv4];
      // The limit names the first attempt that fails: with 3, two sends to that address are
      // recorded and the third and later ones fail unrecorded. The count belongs to this socket,
      // so a new one starts again from zero.
      if (attempts_[ipv4] >= record_->fail_to->second) return std::unexpected(std::string("Network is unreachable"));
    }
    record_->sends.push_back({ipv4, port, {packet.begin(), packet.end()}, std::chrono::steady_clock::now()});
    return {};
  }

 private:
  std::shared_ptr<FakeWolSender::Record> record_;
  std::map<std::uint32_t, std::size_t> attempts_;
};

}  // namespace

std::vector<FakeWolSender::Send> FakeWolSender::Record::taken() const {
  std::lock_guard lock(mu);
  return sends;
}

std::expected<std::unique_ptr<corvane_host_core::traits::WolSocket>, std::string> FakeWolSender::open_broadcast() {
  {
    // The lock ends with this block because the socket's constructor takes the same mutex; holding
    // it any longer would deadlock.
    std::lock_guard lock(record_->mu);
    if (record_->open_refusal) return std::unexpected(*record_->open_refusal);
  }
  return std::make_unique<FakeWolSocket>(record_);
}

}  // namespace corvane_testkit
