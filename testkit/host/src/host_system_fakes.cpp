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

}  // namespace corvane_testkit
