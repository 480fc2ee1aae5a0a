// A stand-in for the privileged VPN helper (testkit/scripts/fake_vpn_helper.py
// on Debian's python3), listening on a unix socket in a temporary folder of
// its own and recording every framed request. Ended with the object.
//
//   FakeVpnHelper helper(R"(reply:{"state":"stopped"})");        // as root
//   FakeVpnHelper nobody(R"(reply:{"state":"stopped"})", true);  // under setpriv as nobody
//
// Modes: reply:<json>, empty, oversize, close, silent, full (see the script).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "corvane_testkit/child_process.h"
#include "corvane_testkit/temp_dir.h"

namespace corvane_testkit {

class FakeVpnHelper {
 public:
  explicit FakeVpnHelper(const std::string& mode, bool as_nobody = false);
  ~FakeVpnHelper();
  FakeVpnHelper(const FakeVpnHelper&) = delete;
  FakeVpnHelper& operator=(const FakeVpnHelper&) = delete;

  const std::string& socket_path() const { return socket_; }
  // A unit-file path in the helper's folder (nothing is written there).
  std::string unit_path() const { return (dir_.path() / "app.corvane.vpn-helper.service").string(); }
  // The frames received so far, each as lower-case hex.
  std::vector<std::string> requests() const;

 private:
  TempDir dir_;
  std::string socket_;
  std::string log_;
  std::optional<BackgroundChild> child_;
};

// Lower-case hex of bytes.
std::string to_hex(std::string_view bytes);

}  // namespace corvane_testkit
