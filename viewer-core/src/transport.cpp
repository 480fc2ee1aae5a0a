#include "corvane_viewer_core/transport.h"

#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "corvane_core/logging.h"
#include "corvane_core/text.h"

namespace corvane_viewer_core::transport {

namespace logging = corvane_core::logging;

namespace {

constexpr std::string_view kTarget = "corvane_viewer_core::transport";

std::uint64_t unix_now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// An unsigned decimal, optionally after one "+"; nothing on any other
// character, an empty text or overflow.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

}  // namespace

std::atomic<std::uint64_t> ARRIVAL_BYTES{0};
std::atomic<std::uint64_t> PLANE_DROPS{0};
std::atomic<std::uint64_t> LAST_DROP_WARN_MS{0};

std::string CloseCause::display() const {
  struct Visitor {
    std::string operator()(const PeerClose& c) const {
      if (c.code && !c.reason.empty()) return fmt::format("peer close (code {}: {})", *c.code, c.reason);
      if (c.code) return fmt::format("peer close (code {})", *c.code);
      if (!c.reason.empty()) return fmt::format("peer close ({})", c.reason);
      return "peer close (no code/reason)";
    }
    std::string operator()(const StreamEnded&) const { return "stream ended without a close frame"; }
    std::string operator()(const ClosedByUs& c) const {
      return c.text ? fmt::format("closed by us ({})", *c.text) : std::string("closed by us");
    }
    std::string operator()(const StreamError& c) const { return "stream error: " + c.text; }
    std::string operator()(const SendFailed& c) const { return "outbound send failed: " + c.text; }
    std::string operator()(const ConnectFailed& c) const { return "connect failed: " + c.text; }
    std::string operator()(const ConnectTimedOut& c) const { return fmt::format("connect timed out after {}ms", c.ms); }
    std::string operator()(const HostSilent& c) const {
      return fmt::format("connected but the host did not answer within {}ms", c.ms);
    }
  };
  return std::visit(Visitor{}, value);
}

Offer offer_frame(PlaneSender& plane, ViewerInbound item) {
  auto sent = plane.try_send(std::move(item));
  if (sent) return Offer::Queued;
  if (sent.error().kind == corvane_core::channel::TrySendError::Closed) return Offer::Closed;
  note_plane_drop();
  return Offer::Dropped;
}

boost::asio::awaitable<bool> send_notice(PlaneSender& plane, ViewerInbound item) {
  auto sent = plane.try_send(std::move(item));
  if (sent) co_return true;
  if (sent.error().kind == corvane_core::channel::TrySendError::Closed) co_return false;
  co_return co_await plane.async_send(std::move(sent.error().value));
}

void note_plane_drop() { note_plane_drop_at(unix_now_ms()); }

void note_plane_drop_at(std::uint64_t now_unix_ms) {
  PLANE_DROPS.fetch_add(1);
  std::uint64_t last = LAST_DROP_WARN_MS.load();
  if ((now_unix_ms > last ? now_unix_ms - last : 0) < 1000) return;
  if (!LAST_DROP_WARN_MS.compare_exchange_strong(last, now_unix_ms)) return;
  const std::uint64_t dropped = PLANE_DROPS.exchange(0);
  logging::warn(kTarget, "viewer plane full \u2014 dropping inbound data frames (1s summary)", {{"dropped", dropped}});
}

std::uint64_t plane_drops_snapshot() noexcept { return PLANE_DROPS.load(); }

std::chrono::milliseconds establish_timeout_from(std::optional<std::string_view> value) {
  if (!value || !corvane_core::text::is_valid_utf8(*value)) return DEFAULT_ESTABLISH_TIMEOUT;
  const auto ms = parse_u64(corvane_core::text::trim_unicode_whitespace(*value));
  if (!ms || *ms < 1000 || *ms > 600000) return DEFAULT_ESTABLISH_TIMEOUT;
  return std::chrono::milliseconds(*ms);
}

std::chrono::milliseconds session_establish_timeout() {
  const char* raw = std::getenv(std::string(ESTABLISH_TIMEOUT_ENV).c_str());
  return establish_timeout_from(raw ? std::optional<std::string_view>(raw) : std::nullopt);
}

}  // namespace corvane_viewer_core::transport
