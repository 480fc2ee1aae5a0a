// The test program is also the askpass helper of the tunnels it opens (ssh
// runs this executable), so its entry is the application's: helper mode
// first.
#include <gtest/gtest.h>

#include "corvane_ssh_tunnel/io/askpass.h"

int main(int argc, char** argv) {
  if (const auto code = corvane_ssh_tunnel::askpass::handle_askpass()) return *code;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
