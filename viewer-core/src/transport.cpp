/*
 * Words the cause of a closed connection as one line of text, and reads the time allowed for
 * connecting from an optional setting. The wording follows the alternative held in the `value`
 * variant. The timeout reader gives the default for input it cannot use, so callers get no error
 * to handle.
 */
#include "corvane_viewer_core/transport.h"

#include <limits>

#include <fmt/format.h>

#include "corvane_core/text.h"

namespace corvane_viewer_core::transport {

std::string CloseCause::display() const {
  struct Visitor {
    std::string operator()(const PeerClose& c) const {
      // An empty reason counts as none: code 1000 without a reason reads "peer close (code 1000)",
      // with no dangling colon.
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

std::chrono::milliseconds establish_timeout_from(std::optional<std::string_view> value) {
  // The UTF-8 check must come first, because the trim below requires valid input.
  if (!value || !corvane_core::text::is_valid_utf8(*value)) return DEFAULT_ESTABLISH_TIMEOUT;
  const auto ms = corvane_core::text::parse_u64(corvane_core::text::trim_unicode_whitespace(*value));
  // Both bounds are accepted; 999 gives the default and is not raised to 1000.
  if (!ms || *ms < 1000 || *ms > 600000) return DEFAULT_ESTABLISH_TIMEOUT;
  return std::chrono::milliseconds(*ms);
}

}  // namespace corvane_viewer_core::transport
