// The build's version text, dotted version numbers and the relay URL in force.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "corvane_host_core/control.h"
#include "corvane_host_runtime/host_runtime.h"
#include "corvane_testkit/temp_dir.h"

namespace host_version_test {
namespace {

namespace hr = corvane_host_runtime::host_runtime;

// The tag is joined with "+" unless it is absent, empty or exactly "unknown". The match is
// case-sensitive, so "Unknown" counts as a real tag, and a 40-character tag is kept at full
// length.
TEST(HostVersion, TextOfVersionAndTag) {
  struct Case {
    const char* version;
    std::optional<std::string> tag;
    const char* want;
  } cases[] = {
      {"1.2.3", std::nullopt, "1.2.3"},
      {"1.2.3", "abc", "1.2.3+abc"},
      {"1.2.3", "", "1.2.3"},
      {"1.2.3", "unknown", "1.2.3"},
      {"1.2.3", "Unknown", "1.2.3+Unknown"},
      {"1.2.3", "0123456789abcdef0123456789abcdef01234567", "1.2.3+0123456789abcdef0123456789abcdef01234567"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hr::format_host_version(c.version, c.tag), c.want) << c.version << " " << c.tag.value_or("<none>");
  }
}

// Works on a cell of its own instead of the process-wide one, so the unset state can be seen
// whichever test ran earlier. A second set_once returns false and leaves the first build in place.
TEST(HostVersion, TheFirstBuildIsKept) {
  hr::HostBuildCell cell;
  EXPECT_EQ(cell.version(), "0.1.0");
  EXPECT_FALSE(cell.get());
  EXPECT_TRUE(cell.set_once({"1.2.3", "abc"}));
  EXPECT_EQ(cell.version(), "1.2.3+abc");
  EXPECT_FALSE(cell.set_once({"2.0.0", std::nullopt}));
  EXPECT_EQ(cell.version(), "1.2.3+abc");
  // The parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(cell.get(), (hr::HostBuild{"1.2.3", "abc"}));
}

TEST(HostVersion, SetHostBuildAdvertisesWhatTheProcessKeeps) {
  // Both the advertised text and HOST_BUILD keep the process's first build,
  // whichever test set it.
  hr::set_host_build({"1.2.3", "abc"});
  hr::set_host_build({"9.9.9", std::nullopt});
  // Another test may have set the build first, so the exact text cannot be expected here, only
  // that it is no longer the unset cell's "0.1.0".
  EXPECT_NE(hr::host_version(), "0.1.0");
  EXPECT_EQ(corvane_host_core::control::advertised_host_version(), hr::host_version());
}

// Outer white space and everything from the first "+" are dropped, then each part between dots
// must be digits alone. One bad part voids the whole result. "+1.2" fails because nothing is left
// before the "+", and 18446744073709551616 because it is one more than 64 bits hold: it is
// refused, not wrapped.
TEST(HostVersion, DottedParts) {
  using V = std::vector<std::uint64_t>;
  struct Case {
    const char* text;
    std::optional<V> want;
  } cases[] = {
      {"1.2.3", V{1, 2, 3}},
      {"1.2.3+build.7", V{1, 2, 3}},
      {"  1.2.3 \n", V{1, 2, 3}},
      {"1.2", V{1, 2}},
      {"7", V{7}},
      {"18446744073709551615", V{18446744073709551615ULL}},
      {"18446744073709551616", std::nullopt},
      {"1..2", std::nullopt},
      {"v1.2", std::nullopt},
      {"1.2.3-beta", std::nullopt},
      {"1. 2", std::nullopt},
      {"1.-2", std::nullopt},
      {"1.", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+1.2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(hr::dotted_version_ordering::parts(c.text), c.want) << '"' << c.text << '"';
}

TEST(RelayUrl, OverrideOrDefault) {
  // Only the scheme and the path are pinned, so the host of the default can change without
  // touching this test.
  EXPECT_EQ(hr::DEFAULT_RELAY_URL.substr(0, 6), "wss://");
  EXPECT_TRUE(hr::DEFAULT_RELAY_URL.ends_with("/ws"));
  struct Case {
    std::optional<std::string> override_url;
    std::string want;
  } cases[] = {
      {std::nullopt, std::string(hr::DEFAULT_RELAY_URL)},
      {"", std::string(hr::DEFAULT_RELAY_URL)},
      {" \t\n ", std::string(hr::DEFAULT_RELAY_URL)},
      {"  wss://relay.example/ws  ", "wss://relay.example/ws"},
      {"ws://127.0.0.1:9/ws", "ws://127.0.0.1:9/ws"},
  };
  for (const auto& c : cases) EXPECT_EQ(hr::resolve_relay_url(c.override_url), c.want) << c.override_url.value_or("<none>");
}

// The stored file changes between calls within one process, so a value cached at the first call
// would fail the second check. A file holding nothing but spaces counts as no override.
TEST(RelayUrl, EffectiveReadsTheStoreEveryCall) {
  corvane_testkit::TempStateDir state;
  EXPECT_EQ(hr::effective_relay_url(), hr::DEFAULT_RELAY_URL);
  state.write_raw("relay-url", " wss://a.example/ws\n");
  EXPECT_EQ(hr::effective_relay_url(), "wss://a.example/ws");
  state.write_raw("relay-url", "   ");
  EXPECT_EQ(hr::effective_relay_url(), hr::DEFAULT_RELAY_URL);
}

}  // namespace
}  // namespace host_version_test
