// The viewer's settings as read from the environment, once: each variable
// goes through its engine rule, and an armed transport pin logs the test
// seam.
#include "corvane_viewer_core/io/settings.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string>

#include "corvane_testkit/log_capture.h"
#include "corvane_viewer_core/io/context.h"

namespace settings_test {
namespace {
using namespace std::chrono_literals;
using corvane_viewer_core::ViewerContext;
using corvane_viewer_core::endpoint_plan::TransportPin;
using corvane_viewer_core::pump::CushionConfig;
using corvane_viewer_core::pump::CushionMode;
using corvane_viewer_core::settings::ViewerSettings;

// Each variable that a test here sets must be in this list; one left out would keep its value for
// later tests and could bring in a value from the surrounding shell.
constexpr std::array<const char*, 5> kVariables = {
    "CORVANE_VIEWER_CUSHION", "CORVANE_VIEWER_CUSHION_MS", "CORVANE_TEST_FORCE_TRANSPORT",
    "CORVANE_SESSION_ESTABLISH_TIMEOUT_MS", "CORVANE_MEDIA_TRACE"};

// Every variable unset for the test, and put back afterwards.
class SettingsEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::size_t i = 0; i < kVariables.size(); ++i) {
      // The value is copied into a string before the variable is unset, since the pointer from
      // getenv may not survive that. A variable that was not set leaves its slot empty, which is
      // different from one set to empty text.
      if (const char* v = std::getenv(kVariables[i])) saved_[i] = v;
      ::unsetenv(kVariables[i]);
    }
  }
  void TearDown() override {
    for (std::size_t i = 0; i < kVariables.size(); ++i) {
      // The last argument of 1 overwrites whatever the test left behind; a variable that was unset
      // before is removed again.
      saved_[i] ? ::setenv(kVariables[i], saved_[i]->c_str(), 1) : ::unsetenv(kVariables[i]);
    }
  }
  // nullptr removes the variable, so a table row can ask for "unset" even when the row before it
  // had set a value.
  static void set(const char* name, const char* value) {
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  // Parallel to kVariables: slot i holds the earlier value of variable i.
  std::array<std::optional<std::string>, kVariables.size()> saved_;
};

TEST_F(SettingsEnv, NothingSetGivesTheDefaults) {
  corvane_testkit::LogCapture logs;
  const auto s = ViewerSettings::from_env();
  EXPECT_EQ(s, ViewerSettings{});
  EXPECT_EQ(s.cushion, (CushionConfig{std::nullopt, CushionMode::Off}));
  EXPECT_EQ(s.transport_pin, TransportPin::Unset);
  EXPECT_EQ(s.establish_timeout, 15s);
  EXPECT_FALSE(s.media_trace);
  // With nothing set, reading the settings must also log nothing, the transport seam included.
  EXPECT_TRUE(logs.records().empty()) << logs.dump();
}

TEST_F(SettingsEnv, CushionFromBothVariables) {
  struct Case {
    const char* mode;  // nullptr: unset
    const char* ms;
    // Mode and pinned value are read independently. " RELAY " is trimmed, matched without regard
    // to case and gives Wan, and 500 is cut to 120. Of the numbers, -1, 0 and "abc" all give no
    // pinned value and leave the mode as it is, while the unknown mode "bogus" gives Off and keeps
    // its 40.
    CushionConfig want;
  } cases[] = {
      {" RELAY ", "500", {120.0, CushionMode::Wan}},  // pinned values are capped at 120
      {"LAN", "40", {40.0, CushionMode::Lan}},
      {"lan", "-1", {std::nullopt, CushionMode::Lan}},
      {"wan", "0", {std::nullopt, CushionMode::Wan}},
      {"wan", "abc", {std::nullopt, CushionMode::Wan}},
      {"bogus", "40", {40.0, CushionMode::Off}},  // the pinned value matters only when armed
      {nullptr, nullptr, {std::nullopt, CushionMode::Off}},
      {"wan\xff", "\xc0\xaf", {std::nullopt, CushionMode::Off}},  // not UTF-8: unset
  };
  for (const auto& c : cases) {
    set("CORVANE_VIEWER_CUSHION", c.mode);
    set("CORVANE_VIEWER_CUSHION_MS", c.ms);
    EXPECT_EQ(ViewerSettings::from_env().cushion, c.want) << (c.mode ? c.mode : "(unset)") << " / " << c.ms;
  }
}

TEST_F(SettingsEnv, ArmedTransportPinLogsTheTestSeam) {
  struct Case {
    const char* value;  // nullptr: variable unset
    TransportPin pin;
  } cases[] = {
      {nullptr, TransportPin::Unset},
      {"", TransportPin::Unset},
      {"\xff\xfe", TransportPin::Unset},  // not UTF-8
      {" relay ", TransportPin::Relay},
      {"lan", TransportPin::Lan},
      {"tailscale", TransportPin::Tailscale},
      {"quic", TransportPin::Invalid},
  };
  // The rows run in one environment, and set() replaces or removes the value of the row before.
  for (const auto& c : cases) {
    set("CORVANE_TEST_FORCE_TRANSPORT", c.value);
    // Created anew for each row and before the environment is read, so the count below covers this
    // row's call alone.
    corvane_testkit::LogCapture logs;
    EXPECT_EQ(ViewerSettings::from_env().transport_pin, c.pin) << (c.value ? c.value : "<unset>");
    std::size_t seam_lines = 0;
    for (const auto& r : logs.records()) {
      // Other log lines are passed over; only the seam's own line is counted and checked.
      if (r.message.find("TEST SEAM ACTIVE") == std::string::npos) continue;
      ++seam_lines;
      EXPECT_EQ(r.level, corvane_core::logging::Level::Warn);
      ASSERT_NE(r.field("pin"), nullptr);
      EXPECT_EQ(*r.field("pin"), c.pin.name());
    }
    // An unknown name such as "quic" is not treated as unset: it gives Invalid and logs the line
    // once, just like a valid pin.
    EXPECT_EQ(seam_lines, c.pin == TransportPin::Unset ? 0u : 1u) << logs.dump();
  }
}

TEST_F(SettingsEnv, EstablishBudgetAndMediaTrace) {
  set("CORVANE_SESSION_ESTABLISH_TIMEOUT_MS", "2000");
  set("CORVANE_MEDIA_TRACE", "1");
  auto s = ViewerSettings::from_env();
  EXPECT_EQ(s.establish_timeout, 2s);
  EXPECT_TRUE(s.media_trace);

  set("CORVANE_SESSION_ESTABLISH_TIMEOUT_MS", "999");
  set("CORVANE_MEDIA_TRACE", "1 ");
  s = ViewerSettings::from_env();
  // 999 is not raised to some minimum but dropped in favour of the default of 15 s.
  EXPECT_EQ(s.establish_timeout, 15s);
  // The trace switch wants exactly "1": the trailing space turns it off, although the timeout
  // below is trimmed.
  EXPECT_FALSE(s.media_trace);

  set("CORVANE_SESSION_ESTABLISH_TIMEOUT_MS", " +2500 ");
  set("CORVANE_MEDIA_TRACE", "\xff");
  s = ViewerSettings::from_env();
  // Surrounding spaces and a leading plus sign are accepted in the number.
  EXPECT_EQ(s.establish_timeout, 2500ms);
  EXPECT_FALSE(s.media_trace);
}

TEST_F(SettingsEnv, TheContextCarriesTheSettingsAndOneSeed) {
  set("CORVANE_SESSION_ESTABLISH_TIMEOUT_MS", "3000");
  // Both contexts are created in the same environment, so their settings must be equal and only
  // the seed may differ.
  const auto a = ViewerContext::create();
  const auto b = ViewerContext::create();
  EXPECT_EQ(a.settings.establish_timeout, 3s);
  EXPECT_EQ(a.settings, b.settings);
  // Two draws of 64 bits agree only by a fault of the random source.
  EXPECT_NE(a.reassembler_seed, b.reassembler_seed);
}

}  // namespace
}  // namespace settings_test
