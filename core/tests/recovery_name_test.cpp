/*
 * Builds URLs around the library's own RECOVERY_RELAY_HOST and checks which of them
 * is_recovery_name accepts, so the table follows the constant if it changes.
 */
#include "corvane_core/recovery.h"

#include <gtest/gtest.h>

namespace recovery_name_test {
namespace {
using corvane_core::recovery::is_recovery_name;
using corvane_core::recovery::RECOVERY_RELAY_HOST;

TEST(RecoveryName, HostRecognition) {
  const std::string host(RECOVERY_RELAY_HOST);
  std::string upper = host;
  // toupper is undefined for negative values, hence the cast to unsigned char.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string url;
    bool want;
  } cases[] = {
      {"wss://" + host + "/ws", true},
      {"wss://" + upper + "/ws", true},
      {"wss://" + host + ":8443/ws", true},
      {"wss://" + host + "../ws", true},
      {"ftp://" + host, true},
      {host, false},
      {"wss://user@" + host + "/ws", false},
      {"wss://" + host + "?q=1", false},
      {"wss://relay.example.net/ws", false},
      {"wss://x" + host + "/ws", false},
  };
  // Letter case, a port and trailing dots are ignored, while user info or a leading extra
  // character defeats the match.
  for (const auto& c : cases) EXPECT_EQ(is_recovery_name(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace recovery_name_test
