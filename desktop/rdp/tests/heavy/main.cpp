// The entry of the desktop's heavy tests. The program is also the askpass
// helper of the SSH tunnels its tests open (ssh runs this executable), so it
// starts as the application does: helper mode first.
#include <gtest/gtest.h>

#include "corvane_ssh_tunnel/io/askpass.h"

int main(int argc, char** argv) {
  if (const auto code = corvane_ssh_tunnel::askpass::handle_askpass()) return *code;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
