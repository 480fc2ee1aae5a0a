// An sshd of the benchmark's own on 127.0.0.1 (throwaway host and client
// keys, its own config and pid file) and the client options that reach it,
// for the benchmarks that measure against OpenSSH.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corvane_testkit/child_process.h"
#include "corvane_testkit/temp_dir.h"

namespace bench {

// A free TCP port on 127.0.0.1 at the time of asking (sshd takes no port 0).
inline int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

inline bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

inline std::string user_name() {
  if (const auto* pw = ::getpwuid(::geteuid())) return pw->pw_name;
  return "root";
}

struct LocalSshd {
  corvane_testkit::TempDir dir;
  std::unique_ptr<corvane_testkit::BackgroundChild> sshd;
  int port = 0;
  std::string error;

  // Keys, config and the daemon, waited for until it accepts (5 s).
  bool start() {
    using namespace std::chrono_literals;
    const auto d = dir.path();
    for (const char* key : {"host_key", "client_key"}) {
      if (corvane_testkit::run_child({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (d / key).string()})
              .exit_code != 0) {
        error = "ssh-keygen failed";
        return false;
      }
    }
    std::filesystem::copy_file(d / "client_key.pub", d / "authorized_keys");
    // Privilege separation wants its empty folder.
    std::error_code ec;
    std::filesystem::create_directories("/run/sshd", ec);
    port = free_port();
    std::ofstream(d / "sshd_config") << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << (d / "host_key").string()
                                     << "\nAuthorizedKeysFile " << (d / "authorized_keys").string()
                                     << "\nPidFile " << (d / "sshd.pid").string()
                                     << "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                                        "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
                                        "Subsystem sftp internal-sftp\n";
    corvane_testkit::ChildOptions o;
    o.timeout = 3600s;
    sshd = std::make_unique<corvane_testkit::BackgroundChild>(
        std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", (d / "sshd_config").string()}, o);
    for (int i = 0; i < 200 && !accepts(port); ++i) std::this_thread::sleep_for(25ms);
    if (!accepts(port)) {
      error = "sshd did not start";
      return false;
    }
    return true;
  }

  // What ssh and scp need to log in with the client key, unasked.
  std::vector<std::string> client_options() const {
    return {"-i", (dir.path() / "client_key").string(), "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
            "-o", "UserKnownHostsFile=" + (dir.path() / "known_hosts").string()};
  }
  std::string login() const { return user_name() + "@127.0.0.1"; }
};

}  // namespace bench
