/*
 * Runs a real OpenSSH daemon on a loopback port, with keys and configuration made in a temporary
 * directory, and also offers a small TCP echo server. start writes the keys, authorized_keys and
 * config first, then launches sshd and polls until the port accepts. In password mode it also
 * builds extended copies of the account files and mounts them over the real ones for the daemon
 * alone. start_agent loads the client key, so it has to come after start. EchoTarget stands apart:
 * one thread accepts, one more serves each connection, and stop_ ends them all.
 */
#include "corvane_testkit/test_sshd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "corvane_testkit/eventually.h"

namespace corvane_testkit {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Goes by the effective uid and falls back to root when that uid has no account entry.
std::string current_user_name() {
  if (const auto* pw = ::getpwuid(::geteuid())) return pw->pw_name;
  return "root";
}

TestSshd::TestSshd(Mode mode) : mode_(mode) {}

TestSshd::~TestSshd() {
  // Both children end before the members are destroyed, so the temporary directory holding their
  // files still exists at that point.
  sshd_.reset();
  agent_.reset();
}

std::string TestSshd::user() const { return mode_ == Mode::Password ? kPasswordUser : current_user_name(); }

bool TestSshd::write_password_files() {
  const auto d = dir.path();
  // A uid and gid no account of the machine has.
  std::set<std::string> taken;
  {
    std::ifstream in("/etc/passwd");
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      std::string name, x, uid;
      std::getline(fields, name, ':');
      std::getline(fields, x, ':');
      // The uid is the third field: root:x:0:0 gives 0. It is kept as text and compared as text
      // below.
      std::getline(fields, uid, ':');
      taken.insert(uid);
    }
  }
  int uid = 61234;
  while (taken.count(std::to_string(uid)) != 0) ++uid;
  fs::create_directories(d / "home");
  ChildOptions o;
  // Passing the password through stdin keeps it out of the argument list, which other processes
  // can read.
  o.stdin_data = std::string(kPassword) + "\n";
  const auto hashed = run_child({"/usr/bin/openssl", "passwd", "-6", "-stdin"}, o);
  if (hashed.exit_code != 0 || hashed.out.size() < 10) {
    error = "openssl passwd failed";
    return false;
  }
  // The trailing newline is cut off, since it would split the shadow entry into two lines.
  const std::string hash = hashed.out.substr(0, hashed.out.find('\n'));
  const auto copy_with = [&](const char* from, const fs::path& to, const std::string& line) {
    std::ifstream in(from);
    std::ostringstream all;
    all << in.rdbuf();
    std::string text = all.str();
    // Without this, a source file lacking a final newline would have the new entry joined to its
    // last line.
    if (!text.empty() && text.back() != '\n') text += '\n';
    // The stream is a temporary, so the file is flushed and closed when this statement ends,
    // before its permissions are changed.
    std::ofstream(to) << text << line << "\n";
  };
  // The x in the password field refers the lookup to the shadow copy, which holds the hash under
  // the same name. The one number serves as both uid and gid.
  copy_with("/etc/passwd", d / "passwd",
            std::string(kPasswordUser) + ":x:" + std::to_string(uid) + ":" + std::to_string(uid) + "::" +
                (d / "home").string() + ":/bin/sh");
  copy_with("/etc/shadow", d / "shadow", std::string(kPasswordUser) + ":" + hash + ":19000:0:99999:7:::");
  fs::permissions(d / "shadow", fs::perms::owner_read | fs::perms::owner_write);
  // The daemon's privilege-separated child runs as the new user: let it in.
  fs::permissions(d, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  return true;
}

bool TestSshd::start() {
  const auto d = dir.path();
  for (const auto& [type, bits] : {std::pair<std::string, std::string>{"ed25519", ""}, {"ecdsa", "256"}, {"rsa", "2048"}}) {
    std::vector<std::string> argv{"/usr/bin/ssh-keygen", "-q", "-t", type, "-N", "", "-f", host_key(type).string()};
    // Position 4 is just after the type, giving "-q -t rsa -b 2048 -N". Ed25519 keys have a fixed
    // size, so their bits stay empty and no option is added.
    if (!bits.empty()) argv.insert(argv.begin() + 4, {"-b", bits});
    if (run_child(argv).exit_code != 0) {
      error = "ssh-keygen failed for " + type;
      return false;
    }
  }
  if (run_child({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", client_key().string()}).exit_code != 0 ||
      run_child({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", kKeyPassphrase, "-f", protected_key().string()})
              .exit_code != 0) {
    error = "ssh-keygen failed for the client keys";
    return false;
  }
  {
    // The surrounding block closes the stream, so the key lines are flushed before the daemon can
    // read them.
    std::ofstream keys(d / "authorized_keys");
    for (const auto& k : {client_key(), protected_key()}) {
      std::ifstream in(k.string() + ".pub");
      keys << in.rdbuf();
    }
  }
  fs::permissions(d / "authorized_keys", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                             fs::perms::others_read);
  std::error_code ec;
  // A failure is ignored, as it is to be expected without root rights; if sshd cannot run without
  // the folder, the start check below reports it.
  fs::create_directories("/run/sshd", ec);  // privilege separation wants its empty folder
  port = free_tcp_port();
  {
    std::ofstream cfg(d / "sshd_config");
    cfg << "Port " << port << "\nListenAddress 127.0.0.1\n";
    for (const char* type : {"ed25519", "ecdsa", "rsa"}) cfg << "HostKey " << host_key(type).string() << "\n";
    // StrictModes off stops sshd from refusing keys because of the modes of the folders above
    // them. With PAM off, passwords are checked against the shadow entry directly.
    cfg << "AuthorizedKeysFile " << (d / "authorized_keys").string() << "\nPidFile " << (d / "sshd.pid").string()
        << "\nStrictModes no\nUsePAM no\nKbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
        << "AllowTcpForwarding yes\nSubsystem sftp internal-sftp\nLogLevel VERBOSE\n"
        << (mode_ == Mode::Password ? "PasswordAuthentication yes\nPubkeyAuthentication no\n"
                                    : "PasswordAuthentication no\n");
  }
  // -D keeps sshd in the foreground, so the child handle stays attached to the daemon instead of a
  // parent that exits at once. -E writes the file that log() reads.
  std::vector<std::string> argv{"/usr/sbin/sshd", "-D", "-E", (d / "sshd.log").string(), "-f",
                                (d / "sshd_config").string()};
  // The daemon command gets wrapped: the shell sees the passwd copy as $1, the shadow copy as $2
  // and sshd with its options after them, while the word sh fills $0. After the shift, exec puts
  // sshd in the shell's place, so the handle still refers to the daemon. Creating the mount
  // namespace takes root rights or the matching capability.
  if (mode_ == Mode::Password) {
    if (!write_password_files()) return false;
    // The copies replace the real files only inside the daemon's own mount
    // namespace; the paths reach the script as arguments.
    argv.insert(argv.begin(),
                {"/usr/bin/unshare", "-m", "--propagation", "private", "--", "/bin/sh", "-c",
                 "mount --bind \"$1\" /etc/passwd && mount --bind \"$2\" /etc/shadow && shift 2 && exec \"$@\"", "sh",
                 (d / "passwd").string(), (d / "shadow").string()});
  }
  ChildOptions o;
  o.timeout = 3600s;
  sshd_ = std::make_unique<BackgroundChild>(argv, o);
  if (!eventually([this] { return tcp_accepts(port); }, 5s)) {
    error = "sshd did not start: " + log();
    return false;
  }
  return true;
}

// Returns the socket path for SSH_AUTH_SOCK, or an empty string if the socket does not appear
// within 5 seconds or ssh-add fails. The client key has no passphrase, so adding it asks for
// nothing.
std::string TestSshd::start_agent() {
  const auto sock = dir.path() / "agent.sock";
  ChildOptions o;
  o.timeout = 3600s;
  agent_ = std::make_unique<BackgroundChild>(std::vector<std::string>{"/usr/bin/ssh-agent", "-D", "-a", sock.string()}, o);
  // Adding the key before the socket exists would fail, hence the wait.
  if (!eventually([&] { return fs::exists(sock); }, 5s)) return {};
  ChildOptions add;
  add.env = {{"SSH_AUTH_SOCK", sock.string()}};
  if (run_child({"/usr/bin/ssh-add", client_key().string()}, add).exit_code != 0) return {};
  return sock.string();
}

// BatchMode makes ssh fail instead of prompting, which would hang a test. The separate known_hosts
// file leaves the user's own one untouched.
std::vector<std::string> TestSshd::client_options() const {
  return {"-i", client_key().string(), "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
          "-o", "UserKnownHostsFile=" + (dir.path() / "known_hosts").string()};
}

std::string TestSshd::log() const {
  std::ifstream in(dir.path() / "sshd.log");
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// ---------------------------------------------------------------- EchoTarget

EchoTarget::EchoTarget(std::string greeting, std::chrono::milliseconds greeting_delay, std::size_t big_size)
    : greeting_(std::move(greeting)), delay_(greeting_delay), big_size_(big_size) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  (void)::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  (void)::listen(listen_fd_, 16);
  (void)::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, because serve uses the socket and the settings stored above. The socket is
  // already listening by then, so clients may connect as soon as the constructor returns.
  thread_ = std::thread([this] { serve(); });
}

EchoTarget::~EchoTarget() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
}

void EchoTarget::serve() {
  std::vector<std::thread> conns;
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit bounds how long a stop request goes unnoticed while no client connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    ++connections_;
    conns.emplace_back([this, c] {
      // send may take only part of a large reply, so this loops from the offset reached.
      // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE, which would
      // end the test process.
      const auto send_all = [c](const std::string& s) {
        std::size_t off = 0;
        while (off < s.size()) {
          const ssize_t n = ::send(c, s.data() + off, s.size() - off, MSG_NOSIGNAL);
          if (n <= 0) return false;
          off += static_cast<std::size_t>(n);
        }
        return true;
      };
      // The delay is slept in slices of 10 ms, so a stop cuts a long one short.
      const auto until = std::chrono::steady_clock::now() + delay_;
      while (!stop_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
      if (!stop_ && send_all(greeting_)) {
        char buf[65536];
        while (!stop_) {
          pollfd q{c, POLLIN, 0};
          if (::poll(&q, 1, 50) <= 0) continue;
          const ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          const std::string got(buf, static_cast<std::size_t>(n));
          // A command counts only if it makes up the whole of one recv: "BYE\n" ends the
          // connection, while "BYE\nx" is echoed back.
          if (got == "BYE\n") break;
          if (!send_all(got == "BIG\n" ? std::string(big_size_, 'x') : got)) break;
        }
      }
      ::close(c);
    });
  }
  // The connection threads use this object's members, so serve waits for them; the destructor in
  // turn joins serve.
  for (auto& t : conns) t.join();
}

}  // namespace corvane_testkit
