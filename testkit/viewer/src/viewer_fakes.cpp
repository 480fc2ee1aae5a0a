/*
 * Stands in for the viewer's decoder, its display and the clock of its pump. The decoder logs each
 * call and can turn its input into a TestPicture, which the display sink stores for the test to
 * read. The pump clock plays a script in virtual time: a wait moves the time to the next entry or
 * to the deadline, sends what is due into the channel and then reads from it, so long waits pass
 * at once. When the script and its end time are over, the clock drops its sender.
 */
#include "corvane_testkit/viewer_fakes.h"

#include <algorithm>
#include <utility>

namespace corvane_testkit {

using corvane_core::channel::RecvError;

std::vector<RecordingDecoder::Call> RecordingDecoder::Log::decodes() const {
  std::vector<Call> out;
  for (auto& c : snapshot()) {
    if (c.kind == Call::Kind::Decode) out.push_back(std::move(c));
  }
  return out;
}

RecordingDecoder::RecordingDecoder(vtraits::DecodedSender out, std::shared_ptr<Log> log)
    : RecordingDecoder(std::move(out), std::move(log), Options{}) {}

RecordingDecoder::RecordingDecoder(vtraits::DecodedSender out, std::shared_ptr<Log> log, Options options)
    : out_(std::move(out)), log_(std::move(log)), options_(std::move(options)) {}

RecordingDecoder::~RecordingDecoder() {
  if (!log_) return;  // moved from
  std::lock_guard lock(log_->mu);
  log_->dropped = true;
}

// The call is logged before its outcome is known, so refused calls show up too. on_call runs after
// the unlock and can therefore read the log, which by then holds this call.
void RecordingDecoder::record(Call call) {
  if (options_.stamp) call.at = options_.stamp();
  {
    std::lock_guard lock(log_->mu);
    log_->calls.push_back(call);
  }
  if (options_.on_call) options_.on_call(call);
}

vtraits::Status RecordingDecoder::configure(vtraits::ByteView config) {
  std::vector<std::uint8_t> bytes(config.begin(), config.end());
  record({Call::Kind::Configure, bytes, false, std::nullopt, std::nullopt});
  // A refusal leaves configured_ as it was, so an earlier successful configure still counts.
  if (options_.fail_configure && options_.fail_configure(bytes)) return std::unexpected("configure refused");
  configured_ = true;
  return {};
}

// With lag_pictures each picture comes out one call late: decoding A emits nothing, decoding B
// emits A and holds B. The last one is held until another decode and is lost if none comes.
vtraits::Status RecordingDecoder::decode(vtraits::ByteView au, bool keyframe, std::optional<std::uint64_t> pts_us) {
  std::vector<std::uint8_t> bytes(au.begin(), au.end());
  record({Call::Kind::Decode, bytes, keyframe, pts_us, std::nullopt});
  // A lagging picture of an earlier frame comes out whatever this one does.
  if (lagging_ && out_) out_->send(vtraits::DecodedSample::of(std::move(*lagging_)));
  // Needed because a moved-from optional still holds a value; without it the next call would send
  // the emptied picture.
  lagging_.reset();
  if (options_.require_config && !configured_) return std::unexpected("decoder not configured");
  if (options_.fail_decode && options_.fail_decode(bytes)) return std::unexpected("bad access unit");
  if (options_.emit_pictures && out_) {
    TestPicture picture{pts_us, bytes, keyframe};
    if (options_.lag_pictures) {
      lagging_ = std::move(picture);
    } else {
      out_->send(vtraits::DecodedSample::of(std::move(picture)));
    }
  }
  return {};
}

void RecordingDisplaySink::enqueue_decoded(vtraits::DecodedSample sample) {
  const auto* picture = sample.get<TestPicture>();
  if (!picture) {
    // Samples that are not a TestPicture are counted apart and not stored.
    foreign_.fetch_add(1);
    return;
  }
  {
    std::lock_guard lock(mu_);
    pictures_.push_back(*picture);
  }
  // Raised after the picture is stored, so whoever sees a count of n finds at least n pictures.
  count_.fetch_add(1);
}

void RecordingDisplaySink::set_remote_cursor(std::optional<std::pair<double, double>> position) {
  std::lock_guard lock(mu_);
  cursor_ = position;
}

std::vector<TestPicture> RecordingDisplaySink::pictures() const {
  std::lock_guard lock(mu_);
  return pictures_;
}

std::optional<std::pair<double, double>> RecordingDisplaySink::cursor() const {
  std::lock_guard lock(mu_);
  return cursor_;
}

ScriptedPumpClock::ScriptedPumpClock(std::vector<Entry> script, vpump::AuSender feed, std::chrono::nanoseconds end_at)
    : shared_(std::make_shared<Shared>()), feed_(std::move(feed)), end_at_(end_at) {
  shared_->start = shared_->now = std::chrono::steady_clock::now();
  // In time order; entries at the same time keep the order they were given.
  for (auto& e : script) {
    // The arrival stamp may differ from the release time: an entry at 10 ms with an offset of -3
    // ms is sent at 10 ms but stamped 7 ms after the start.
    if (e.stamp_arrival) e.au.arrival = shared_->start + e.at + e.arrival_offset;
    // upper_bound finds the place behind entries of equal time. Given 5, 10 and 5 ms, the third
    // entry lands between the first and the second.
    const auto at = std::upper_bound(script_.begin(), script_.end(), e.at,
                                     [](std::chrono::nanoseconds t, const Entry& x) { return t < x.at; });
    script_.insert(at, std::move(e));
  }
  finish_if_done();
}

void ScriptedPumpClock::release_due() {
  const auto now = shared_->read_now();
  while (!script_.empty() && shared_->start + script_.front().at <= now) {
    feed_->send(std::move(script_.front().au));
    script_.pop_front();
  }
}

// Both conditions must hold: nothing left to send and end_at_ reached. If no one else holds a
// sender, the receiver then sees Disconnected once the channel is empty, which is how the trace
// ends.
void ScriptedPumpClock::finish_if_done() {
  if (script_.empty() && shared_->elapsed() >= end_at_) feed_.reset();
}

// Moves the time to the next entry or to the deadline, whichever is sooner. At time 0 with a
// timeout of 20 ms, an entry at 5 ms sets the clock to 5 and is returned; one at 30 ms sets it to
// 20 and gives Timeout. An item already in the channel is returned without moving the time. The
// timeout is logged in either case.
std::expected<vpump::Au, RecvError> ScriptedPumpClock::recv_timeout(vpump::AuReceiver& rx,
                                                                     std::chrono::nanoseconds timeout) {
  {
    std::lock_guard lock(shared_->mu);
    shared_->waits.push_back(timeout);
  }
  if (auto ready = rx.try_recv()) return std::move(*ready);
  const auto deadline = shared_->read_now() + timeout;
  {
    std::lock_guard lock(shared_->mu);
    if (!script_.empty() && shared_->start + script_.front().at <= deadline) {
      // max() keeps the clock from running backwards when the entry is already overdue.
      shared_->now = std::max(shared_->now, shared_->start + script_.front().at);
    } else {
      shared_->now = deadline;
    }
  }
  release_due();
  finish_if_done();
  auto got = rx.try_recv();
  if (got) return got;
  return std::unexpected(got.error() == RecvError::Disconnected ? RecvError::Disconnected : RecvError::Timeout);
}

std::optional<vpump::Au> ScriptedPumpClock::recv(vpump::AuReceiver& rx) {
  if (auto ready = rx.try_recv()) return std::move(*ready);
  {
    // Nothing can arrive but the script: jump to its next entry, or to the
    // end of the trace.
    std::lock_guard lock(shared_->mu);
    // With the script used up, the jump to end_at_ lets finish_if_done() drop the sender, and the
    // read below then reports the end instead of blocking.
    const auto next = script_.empty() ? end_at_ : script_.front().at;
    shared_->now = std::max(shared_->now, shared_->start + next);
  }
  release_due();
  finish_if_done();
  auto got = rx.try_recv();
  if (got) return std::move(*got);
  if (got.error() == RecvError::Disconnected) return std::nullopt;
  return rx.recv();  // the test still holds a sender: wait for it for real
}

}  // namespace corvane_testkit
