// The entry of the tunnel test programs. Each program is also the askpass
// helper of the tunnels it opens (ssh runs this executable), so it starts as
// the application does: helper mode first. With CORVANE_TEST_ASKPASS_RECORD
// set, each helper run first appends the prompt ssh gave it to that file, so
// a test can count the runs.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "corvane_ssh_tunnel/io/askpass.h"

inline int run_tunnel_tests(int argc, char** argv) {
  if (const char* record = std::getenv("CORVANE_TEST_ASKPASS_RECORD");
      record != nullptr && std::getenv("CORVANE_SSH_ASKPASS") != nullptr) {
    std::ofstream(record, std::ios::app) << (argc > 1 ? argv[1] : "") << "\n";
  }
  if (const auto code = corvane_ssh_tunnel::askpass::handle_askpass()) return *code;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
