/*
 * Runs the system's ssh as a child whose standard input and output become the stream to the
 * target. open checks the client, scans the jump host's keys and settles on one, then writes it to
 * a known_hosts file in a private session folder, the only place ssh is told to look. The guard's
 * State owns the child, the stderr reader, the broker and the folder, and ends them in that order.
 * take_stream passes the pipes and the broker on to the stream; failure_message later explains a
 * failure from the hook's recorded text or from what ssh printed.
 */
#include "corvane_ssh_tunnel/io/openssh.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "corvane_core/base64.h"
#include "corvane_core/text.h"
#include "corvane_ssh_tunnel/io/policy.h"
#include "corvane_ssh_tunnel/io/random.h"
#include "corvane_ssh_tunnel/policy.h"

namespace corvane_ssh_tunnel::openssh {

using corvane_core::IoError;
using record::fail;

// ---------------------------------------------------------------- SessionDir

SessionDir::SessionDir(SessionDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}

SessionDir& SessionDir::operator=(SessionDir&& o) noexcept {
  if (this != &o) {
    // The temporary takes over the current folder and deletes it at the end of this block. Without
    // the self check, a self-assignment would delete the folder still in use.
    SessionDir old(std::move(*this));
    path_ = std::exchange(o.path_, {});
  }
  return *this;
}

SessionDir::~SessionDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code form is used because a destructor must not throw; a folder that cannot be
  // removed is left behind.
  std::filesystem::remove_all(path_, ec);
}

std::expected<SessionDir, IoError> SessionDir::create() {
  std::uint8_t bytes[32];
  if (auto r = random::fill(bytes); !r) return std::unexpected(r.error());
  std::string name = corvane_core::base64::encode(bytes);
  while (!name.empty() && name.back() == '=') name.pop_back();
  // A '/' in the name would be taken as a path separator. The 32 bytes give 43 characters once the
  // padding is gone.
  for (char& c : name) {
    if (c == '/') c = '_';
    if (c == '+') c = '-';
  }
  std::error_code ec;
  const auto tmp = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected(IoError::from_code(ec, "temporary directory"));
  SessionDir dir;
  const auto path = tmp / ("corvane-ssh-" + name);
  // mkdir fails when the name already exists, so success means a new folder that only this user
  // can enter. path_ is set after it, so a failure never deletes a folder that was already there.
  if (::mkdir(path.c_str(), 0700) != 0) return std::unexpected(IoError::from_errno(errno, "session folder"));
  dir.path_ = path;
  return dir;
}

// ---------------------------------------------------------------- the command

process::Command ssh_command(const std::string& ssh_path, const SshJump& jump, std::string_view target_host,
                             std::uint16_t target_port, const std::vector<std::string>& crypto_options,
                             const std::filesystem::path& known_hosts, const keyscan::PublicHostKey& key,
                             const askpass::AskpassBroker* broker, const std::string& self_exe) {
  // A null broker means that no secret is available: ssh then gets BatchMode and no askpass
  // variables.
  process::Command c;
  c.program = ssh_path;
  auto& a = c.args;
  const auto opt = [&](std::string value) {
    a.push_back("-o");
    a.push_back(std::move(value));
  };
  // With /dev/null as its configuration, ssh reads neither the user's nor the system's file, so
  // the options below are not mixed with foreign ones.
  a.insert(a.end(), {"-F", "/dev/null", "-T", "-p", std::to_string(jump.port), "-l", jump.username});
  // HostKeyAlias makes ssh look the key up under the name that write_known_hosts puts in the file,
  // so the two must stay equal. With strict checking, any other key ends the connection. One
  // password prompt matches the broker, which serves its secret once.
  for (const char* o : {"StrictHostKeyChecking=yes", "HostKeyAlias=corvane-jump", "CheckHostIP=no",
                        "UpdateHostKeys=no", "ControlMaster=no", "ControlPath=none", "ExitOnForwardFailure=yes",
                        "ConnectionAttempts=1", "ConnectTimeout=10", "NumberOfPasswordPrompts=1", "ForwardAgent=no",
                        "ForwardX11=no", "KbdInteractiveAuthentication=no"}) {
    opt(o);
  }
  for (const auto& o : crypto_options) opt(o);
  std::string kh = corvane_core::text::to_utf8_lossy(known_hosts.native());
  for (char& ch : kh) {
    if (ch == '\\') ch = '/';
  }
  // The quotes keep a path with spaces together as one file name.
  opt("UserKnownHostsFile=\"" + kh + "\"");
  opt("GlobalKnownHostsFile=/dev/null");
  // "ssh-rsa" names the key type, but as a signature algorithm it means SHA-1, so an RSA key is
  // requested with the SHA-2 signatures instead. Naming only the chosen key's type keeps the
  // server from presenting another of its keys, which would fail the check.
  opt("HostKeyAlgorithms=" + (key.algorithm == "ssh-rsa" ? std::string("rsa-sha2-512,rsa-sha2-256") : key.algorithm));
  switch (jump.auth.kind) {
    case SshAuthKind::Agent:
      opt("BatchMode=yes");
      opt("PreferredAuthentications=publickey");
      opt("IdentityFile=none");
      break;
    case SshAuthKind::KeyFile:
      a.push_back("-i");
      a.push_back(jump.auth.path);
      // Together with IdentityAgent=none this limits ssh to the given file, so keys held by an
      // agent are not offered.
      opt("IdentitiesOnly=yes");
      opt("IdentityAgent=none");
      opt("PreferredAuthentications=publickey");
      break;
    case SshAuthKind::Password:
      opt("PreferredAuthentications=password");
      opt("PubkeyAuthentication=no");
      break;
  }
  // Nobody could answer a prompt without a broker, so ssh has to fail instead of asking. With a
  // broker the option must stay out, because it disables the very prompts the broker answers.
  if (broker == nullptr) opt("BatchMode=yes");
  for (auto& w : policy::forwarding(target_host, target_port)) a.push_back(std::move(w));
  // Ends the options, so that the host cannot be read as one.
  a.push_back("--");
  a.push_back(jump.host);

  // Inherited askpass settings are dropped, so an ssh without a broker does not start a helper
  // chosen elsewhere.
  c.env_remove = {"CORVANE_SSH_ASKPASS", "SSH_ASKPASS", "SSH_ASKPASS_REQUIRE"};
  if (broker != nullptr) {
    // ssh starts this same executable as its helper, and CORVANE_SSH_ASKPASS=1 is what makes
    // handle_askpass take over there. "force" makes ssh use the helper even when it has a
    // terminal.
    c.env_set = {{"SSH_ASKPASS", self_exe},
                 {"SSH_ASKPASS_REQUIRE", "force"},
                 {"DISPLAY", "corvane-askpass"},
                 {"CORVANE_SSH_ASKPASS", "1"},
                 {"CORVANE_SSH_ASKPASS_ENDPOINT", broker->endpoint()},
                 {"CORVANE_SSH_ASKPASS_TOKEN", broker->token()}};
  }
  return c;
}

// The phrases are tried before the exit code and the first group that matches wins. "stdio
// forwarding failed" gives ForwardFailed even with exit code 0, while code 255 with no known
// phrase gives Unreachable. Nothing is returned only for code 0 without a phrase.
std::optional<TunnelError> classify_failure(std::string_view stderr_text, int exit_code) {
  const std::string text = corvane_core::text::lower_ascii(corvane_core::text::to_utf8_lossy(stderr_text));
  const auto has = [&](std::initializer_list<std::string_view> phrases) {
    for (auto p : phrases) {
      if (text.find(p) != std::string::npos) return true;
    }
    return false;
  };
  if (has({"host key verification failed", "remote host identification has changed"})) {
    return TunnelError{TunnelErrorKind::HostKeyChanged, {}};
  }
  if (has({"permission denied", "authentication failed", "no supported authentication methods"})) {
    return TunnelError{TunnelErrorKind::AuthFailed, {}};
  }
  if (has({"stdio forwarding failed", "open failed: connect failed"})) {
    return TunnelError{TunnelErrorKind::ForwardFailed, {}};
  }
  if (exit_code == 0) return std::nullopt;
  return TunnelError{TunnelErrorKind::Unreachable, {}};
}

// ---------------------------------------------------------------- TunnelGuard

struct TunnelGuard::State {
  std::shared_ptr<process::OwnedChild> child;
  std::thread stderr_drain;
  std::unique_ptr<askpass::AskpassBroker> broker;
  SessionDir dir;
  std::shared_ptr<process::DrainBuffer> stderr_log;
  PeerHook peer_hook;
  // The mutex and the text are shared because the hook wrapper inside the stream holds them too
  // and may outlive this State.
  std::shared_ptr<std::mutex> failure_mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::optional<std::string>> failure_text = std::make_shared<std::optional<std::string>>();
  std::string host_key_sha256;

  explicit State(SessionDir d) : dir(std::move(d)) {}
  ~State() {
    // ssh must end first: its stderr pipe then closes, the drain thread finishes and the join can
    // return.
    if (child) child->terminate();
    if (stderr_drain.joinable()) stderr_drain.join();
    broker.reset();
    // The session folder goes last, with the members.
  }
};

TunnelGuard::TunnelGuard(std::unique_ptr<State> state) : s_(std::move(state)) {}
TunnelGuard::TunnelGuard(TunnelGuard&&) noexcept = default;
TunnelGuard& TunnelGuard::operator=(TunnelGuard&&) noexcept = default;
TunnelGuard::~TunnelGuard() = default;

// Has to be called before take_stream, which moves the hook into the stream; a hook set afterwards
// is not attached to that stream.
void TunnelGuard::on_peer_data(PeerHook hook) { s_->peer_hook = std::move(hook); }

const std::string& TunnelGuard::host_key_sha256() const { return s_->host_key_sha256; }

const std::shared_ptr<process::OwnedChild>& TunnelGuard::child() const { return s_->child; }

// Works once: a second call gets ForwardFailed from take_io, since the pipes are gone. The broker
// moves along, so the secret remains available while the stream lives.
std::expected<pipe::TunnelStream, TunnelError> TunnelGuard::take_stream() {
  auto io = s_->child->take_io();
  if (!io) return std::unexpected(io.error());
  pipe::TunnelStream stream(s_->child, std::move(io->first), std::move(io->second), std::move(s_->broker));
  if (s_->peer_hook) {
    stream.on_peer_data([hook = std::move(s_->peer_hook), mu = s_->failure_mu,
                         text = s_->failure_text]() -> std::expected<void, pipe::StreamError> {
      // The hook's own text is kept for failure_message, while the stream itself reports just a
      // general error.
      auto ok = hook();
      if (ok) return {};
      {
        std::lock_guard lock(*mu);
        *text = ok.error();
      }
      return std::unexpected(pipe::StreamError{pipe::StreamErrorKind::Other, "Could not complete SSH connection setup.", 0});
    });
    s_->peer_hook = nullptr;
  }
  return stream;
}

std::optional<std::string> TunnelGuard::failure_message() {
  {
    std::lock_guard lock(*s_->failure_mu);
    // The hook's failure comes before anything ssh printed.
    if (*s_->failure_text) return **s_->failure_text;
  }
  auto state = s_->child->try_wait();
  // While ssh still runs, or when its state cannot be read, there is nothing to explain yet.
  if (!state || !*state) return std::nullopt;
  // Joined before the text is read, so that ssh's last lines are in the buffer.
  if (s_->stderr_drain.joinable()) s_->stderr_drain.join();
  const auto error = classify_failure(s_->stderr_log->text(), **state);
  if (!error) return std::nullopt;
  return error->message();
}

// ---------------------------------------------------------------- open

namespace {

std::expected<std::string, TunnelError> own_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return fail(TunnelErrorKind::AuthFailed);
  return path.string();
}

bool write_known_hosts(const std::filesystem::path& path, const keyscan::PublicHostKey& key) {
  const std::string line = "corvane-jump " + key.algorithm + " " + key.key + "\n";
  // O_EXCL and O_NOFOLLOW refuse a file or link already present under that name, so the key goes
  // into a new file.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return false;
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::expected<TunnelGuard, TunnelError> open(const SshJump& jump, std::string_view target_host,
                                             std::uint16_t target_port,
                                             const std::optional<std::string>& accept_fingerprint,
                                             const std::optional<std::string>& password) {
  auto ssh = process::tool("ssh");
  if (!ssh) return std::unexpected(ssh.error());
  if (!policy::valid_host(target_host) || target_port == 0) return fail(TunnelErrorKind::IncompleteSettings);
  if (auto v = policy::client_version(); !v) return std::unexpected(v.error());
  auto kex = process::capture(process::Command::of(*ssh, {"-Q", "kex"}), false);
  if (!kex) return std::unexpected(kex.error());
  auto crypto = policy::crypto_options(*kex);
  if (!crypto) return std::unexpected(crypto.error());
  auto keys = keyscan::scan(jump);
  if (!keys) return std::unexpected(keys.error());
  // A pin saved in the record wins over the fingerprint the user has just accepted.
  const std::optional<std::string> pin = jump.pinned_host_key_sha256 ? jump.pinned_host_key_sha256 : accept_fingerprint;
  auto key = keyscan::select_key(*keys, pin);
  if (!key) return std::unexpected(key.error());
  // Without any pin, select_key returns the preferred key and this call then stops with
  // UnknownHostKey and its fingerprint. After the user confirms it, a second call can pass it as
  // accept_fingerprint. No ssh connection is started before this check succeeds.
  if (auto ok = keyscan::verify_pin(pin, key->fingerprint); !ok) return std::unexpected(ok.error());

  auto dir = SessionDir::create();
  if (!dir) return fail(TunnelErrorKind::Unreachable);
  const auto known_hosts = dir->path() / "known_hosts";
  if (!write_known_hosts(known_hosts, *key)) return fail(TunnelErrorKind::Unreachable);

  std::unique_ptr<askpass::AskpassBroker> broker;
  switch (jump.auth.kind) {
    case SshAuthKind::Agent:
      break;
    case SshAuthKind::KeyFile:
      // For a key file the password is optional and answers ssh's passphrase prompt; a password
      // login cannot start without one.
      if (password) {
        auto b = askpass::AskpassBroker::create(*password);
        if (!b) return std::unexpected(b.error());
        broker = std::move(*b);
      }
      break;
    case SshAuthKind::Password: {
      if (!password) return fail(TunnelErrorKind::AuthFailed);
      auto b = askpass::AskpassBroker::create(*password);
      if (!b) return std::unexpected(b.error());
      broker = std::move(*b);
      break;
    }
  }
  std::string self_exe;
  if (broker) {
    auto exe = own_executable();
    if (!exe) return std::unexpected(exe.error());
    self_exe = std::move(*exe);
  }
  const auto command =
      ssh_command(*ssh, jump, target_host, target_port, *crypto, known_hosts, *key, broker.get(), self_exe);
  auto child = process::OwnedChild::spawn(command);
  if (!child) return std::unexpected(child.error());
  // From here the State owns the folder and the child, and an early return ends both. Before this
  // point the local variables clean up after themselves.
  auto state = std::make_unique<TunnelGuard::State>(std::move(*dir));
  state->child = std::move(*child);
  state->broker = std::move(broker);
  state->host_key_sha256 = key->fingerprint;
  auto err = state->child->take_stderr();
  if (!err) return fail(TunnelErrorKind::Unreachable);  // the state's drop ends ssh
  // Reading starts at once, so ssh cannot block on a full stderr pipe while the tunnel is in use.
  auto [log, drain] = process::drain(std::move(*err));
  state->stderr_log = std::move(log);
  state->stderr_drain = std::move(drain);
  return TunnelGuard(std::move(state));
}

}  // namespace corvane_ssh_tunnel::openssh
