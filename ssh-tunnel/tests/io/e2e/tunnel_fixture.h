// A jump host for the tunnel tests: a TestSshd, its record and helpers that
// read what a tunnel carries.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "corvane_ssh_tunnel/io/openssh.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/test_sshd.h"

namespace tunnel_test {

using namespace corvane_ssh_tunnel;

inline SshJump jump_to(const corvane_testkit::TestSshd& sshd, SshAuth auth) {
  SshJump j;
  j.host = "127.0.0.1";
  j.port = static_cast<std::uint16_t>(sshd.port);
  j.username = sshd.user();
  j.auth = std::move(auth);
  return j;
}

// `ssh-keygen -lf` of a host key: OpenSSH's own fingerprint of it.
inline std::string keygen_fingerprint(const std::filesystem::path& pub) {
  const auto r = corvane_testkit::run_child({"/usr/bin/ssh-keygen", "-lf", pub.string()});
  const auto b = r.out.find(' ') + 1;
  return r.out.substr(b, r.out.find(' ', b) - b);
}

// Reads until `want` bytes came (or an error).
inline std::string read_n(pipe::TunnelStream& s, std::size_t want) {
  std::string got;
  std::uint8_t buf[4096];
  while (got.size() < want) {
    auto n = s.read(std::span(buf, std::min(sizeof buf, want - got.size())));
    if (!n || *n == 0) break;
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  return got;
}

inline bool write_all(pipe::TunnelStream& s, std::string_view text) {
  while (!text.empty()) {
    auto n = s.write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (!n) return false;
    text.remove_prefix(*n);
  }
  return true;
}

// One daemon for a program's cases (a case run alone starts its own).
inline corvane_testkit::TestSshd& shared_sshd() {
  static std::unique_ptr<corvane_testkit::TestSshd> d = [] {
    auto s = std::make_unique<corvane_testkit::TestSshd>();
    if (!s->start()) ADD_FAILURE() << s->error;
    return s;
  }();
  return *d;
}

// Waits up to 3 s for the tunnel's ssh to exit.
inline void wait_exited(const openssh::TunnelGuard& guard) {
  for (int i = 0; i < 300; ++i) {
    auto state = guard.child()->try_wait();
    if (!state || *state) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Live children the library started.
inline int live_children() {
  auto& active = process::ACTIVE();
  std::lock_guard lock(active.mu);
  int n = 0;
  for (const auto& w : active.children) {
    if (auto c = w.lock(); c && c->try_wait() && !*c->try_wait()) ++n;
  }
  return n;
}

}  // namespace tunnel_test
