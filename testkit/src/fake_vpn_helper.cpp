/*
 * Runs a Python script as a fake VPN helper, with its socket and log paths in a folder of its own,
 * and reads back the requests found in that log. The constructor returns once the script has
 * printed "ready"; the destructor closes the script's stdin and waits up to ten seconds for it. A
 * hex encoder for bytes is here as well.
 */
#include "corvane_testkit/fake_vpn_helper.h"

#include <fstream>
#include <stdexcept>

#include "corvane_testkit/python.h"

namespace corvane_testkit {

FakeVpnHelper::FakeVpnHelper(const std::string& mode, bool as_nobody) {
  // nobody must be able to reach the folder and make its socket there.
  std::filesystem::permissions(dir_.path(), std::filesystem::perms::all);
  socket_ = (dir_.path() / "helper.sock").string();
  log_ = (dir_.path() / "requests.log").string();
  std::vector<std::string> argv;
  // setpriv execs the rest of argv, so the helper stays the process that child_ waits for.
  if (as_nobody) argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  for (const std::string& a : {std::string(python()), source_path("testkit/scripts/fake_vpn_helper.py").string(),
                               socket_, log_, mode}) {
    argv.push_back(a);
  }
  child_.emplace(argv);
  auto line = child_->read_line(std::chrono::seconds(20));
  if (!line || *line != "ready") throw std::runtime_error("the fake VPN helper did not start");
}

FakeVpnHelper::~FakeVpnHelper() {
  child_->close_stdin();
  (void)child_->wait(std::chrono::seconds(10));
}

std::vector<std::string> FakeVpnHelper::requests() const {
  std::vector<std::string> out;
  std::ifstream in(log_);
  for (std::string line; std::getline(in, line);) {
    // The prefix "request " is 8 characters long; other log lines are skipped.
    if (line.rfind("request ", 0) == 0) out.push_back(line.substr(8));
  }
  return out;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // unsigned char keeps bytes from 0x80 up from giving a negative index.
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

}  // namespace corvane_testkit
