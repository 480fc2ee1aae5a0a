/*
 * Checks two pure conversions: a CloseCause into its display text, and an optional setting into
 * the establish timeout. Both are table-driven, and neither opens a connection.
 */
#include "corvane_viewer_core/transport.h"

#include <gtest/gtest.h>

namespace transport_test {
namespace {
using namespace corvane_viewer_core::transport;
using namespace std::chrono_literals;

TEST(CloseCause, DisplayForms) {
  struct Case {
    // A peer close may lack its code, its reason or both, and each combination has its own
    // wording, so an empty reason leaves no dangling colon after the code.
    CloseCause cause;
    const char* text;
  } cases[] = {
      {CloseCause::PeerClose{1000, "bye"}, "peer close (code 1000: bye)"},
      {CloseCause::PeerClose{1001, ""}, "peer close (code 1001)"},
      {CloseCause::PeerClose{std::nullopt, "why"}, "peer close (why)"},
      {CloseCause::PeerClose{std::nullopt, ""}, "peer close (no code/reason)"},
      {CloseCause::StreamEnded{}, "stream ended without a close frame"},
      {CloseCause::ClosedByUs{}, "closed by us"},
      {CloseCause::ClosedByUs{"peer did not echo our close frame"}, "closed by us (peer did not echo our close frame)"},
      {CloseCause::StreamError{"eof"}, "stream error: eof"},
      {CloseCause::SendFailed{"broken pipe"}, "outbound send failed: broken pipe"},
      {CloseCause::ConnectFailed{"refused"}, "connect failed: refused"},
      {CloseCause::ConnectTimedOut{5000}, "connect timed out after 5000ms"},
      {CloseCause::HostSilent{15000}, "connected but the host did not answer within 15000ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.cause.display(), c.text);
}

TEST(InboundPlane, EstablishBudget) {
  struct Case {
    // nullopt stands for an unset value. Whole milliseconds from 1000 to 600000 are accepted, both
    // ends included, with surrounding whitespace and one leading plus allowed. Anything else gives
    // the 15 s default instead of being clamped: 600001 yields 15 s, not 600 s.
    std::optional<std::string_view> value;
    std::chrono::milliseconds want;
  } cases[] = {
      {std::nullopt, 15s},       {"999", 15s},         {"1000", 1s},      {" 2500 ", 2500ms},
      {"+2500", 2500ms},         {"600000", 600s},     {"600001", 15s},   {"-2500", 15s},
      {"2.5e3", 15s},            {"", 15s},            {"+", 15s},        {"++2500", 15s},
      {"2500ms", 15s},           {"99999999999999999999999", 15s},        {"\xff", 15s},
      {"\t1000\n", 1s},
  };
  for (const auto& c : cases) {
    // The unset case must not be dereferenced, so the failure message substitutes a word for it.
    EXPECT_EQ(establish_timeout_from(c.value), c.want) << (c.value ? *c.value : "unset");
  }
}

}  // namespace
}  // namespace transport_test
