/*
 * Hands an SSH password to the ssh process through a one-shot local socket, so that the secret
 * itself stays out of its arguments and environment. AskpassBroker::create copies the secret and
 * starts a thread that serves it from a socket in a private folder; handle_askpass is the other
 * end, run when ssh starts this program as its askpass helper. Both ends must keep the same order:
 * 32 token bytes from the helper, a 4-byte length and the secret from the broker, one
 * acknowledging byte back. The stop flag links the broker to its thread, and the destructor sets
 * it before joining.
 */
#include "corvane_ssh_tunnel/io/askpass.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <vector>

#include <openssl/crypto.h>

#include "corvane_core/base64.h"
#include "corvane_core/env.h"
#include "corvane_core/thread.h"
#include "corvane_ssh_tunnel/io/random.h"

namespace corvane_ssh_tunnel::ipc {

using corvane_core::IoError;

namespace {

// sockaddr_un's sun_path holds 108 bytes here; the bound is the one every
// platform keeps (104 with the terminating NUL).
constexpr std::size_t kMaxSocketPath = 103;

// The path must fit kMaxSocketPath, since the copy has no bound of its own; both callers check
// that first. The zeroed structure supplies the terminating NUL.
sockaddr_un address_of(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

}  // namespace

// The source's paths are emptied explicitly, so its destructor has nothing to unlink while the new
// owner still uses the socket.
Listener::Listener(Listener&& o) noexcept
    : fd_(std::move(o.fd_)), dir_(std::exchange(o.dir_, {})), path_(std::exchange(o.path_, {})) {}

Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    // This listener's own socket and folder go first, or they would stay on disk once the paths
    // are overwritten. Without the self check, a self-assignment would delete the files still in
    // use.
    remove();
    fd_ = std::move(o.fd_);
    dir_ = std::exchange(o.dir_, {});
    path_ = std::exchange(o.path_, {});
  }
  return *this;
}

Listener::~Listener() { remove(); }

// The socket file goes before the folder because rmdir removes only empty folders. Empty paths are
// skipped, so this also works for a half-built or moved-from listener and may run twice.
void Listener::remove() {
  fd_.reset();
  if (!path_.empty()) ::unlink(path_.c_str());
  if (!dir_.empty()) ::rmdir(dir_.c_str());
  path_.clear();
  dir_.clear();
}

std::expected<Listener, IoError> Listener::create() {
  std::uint8_t name[4];
  if (auto r = random::fill(name); !r) return std::unexpected(r.error());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string file = "a";
  for (auto b : name) {
    file += kHex[b >> 4];
    file += kHex[b & 15];
  }
  std::error_code ec;
  const auto tmp = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected(IoError::from_code(ec, "temporary directory"));
  // The socket lives in a folder of its own that only this user can enter:
  // between the bind and the chmod a socket directly in a shared temporary
  // directory could be connected to by anyone.
  std::string dir_template = (tmp / "cvask-XXXXXX").string();
  // The length is checked before anything is created. mkdtemp replaces the six X in place, so the
  // final path is as long as this one: under /tmp it is 17 bytes of folder, a slash and 9 of file
  // name, 27 in all.
  const std::string planned = dir_template + "/" + file;
  if (planned.size() > kMaxSocketPath) return std::unexpected(IoError::of_kind(corvane_core::ErrorKind::InvalidInput,
                                                                               "askpass socket path is too long"));
  if (::mkdtemp(dir_template.data()) == nullptr) return std::unexpected(IoError::from_errno(errno, "askpass folder"));
  Listener l;
  // Recorded at once, so that each early return below removes the folder through the destructor of
  // l.
  l.dir_ = dir_template;
  const std::string path = dir_template + "/" + file;
  l.fd_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!l.fd_) return std::unexpected(IoError::from_errno(errno, "askpass socket"));
  const auto addr = address_of(path);
  if (::bind(l.fd_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return std::unexpected(IoError::from_errno(errno, "askpass bind"));
  }
  // Set only after the bind, when the socket file exists and has to be unlinked.
  l.path_ = path;
  // The listener is non-blocking so that serve can look at its stop flag between attempts to
  // accept.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(l.fd_.get(), 8) != 0 ||
      ::fcntl(l.fd_.get(), F_SETFL, ::fcntl(l.fd_.get(), F_GETFL) | O_NONBLOCK) != 0) {
    return std::unexpected(IoError::from_errno(errno, "askpass listen"));
  }
  return l;
}

std::expected<UniqueFd, IoError> connect(std::string_view endpoint) {
  constexpr std::string_view kScheme = "unix:";
  if (!endpoint.starts_with(kScheme)) return std::unexpected(IoError::invalid_input("invalid local IPC"));
  const std::string path(endpoint.substr(kScheme.size()));
  // A NUL inside the path would cut the address short, and a leading one would select Linux's
  // abstract namespace instead of a file.
  if (path.empty() || path.size() > kMaxSocketPath || path.find('\0') != std::string::npos) {
    return std::unexpected(IoError::invalid_input("invalid local IPC"));
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(IoError::from_errno(errno, "askpass socket"));
  const auto addr = address_of(path);
  int rc;
  while ((rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr)) != 0 && errno == EINTR) {
  }
  if (rc != 0) return std::unexpected(IoError::from_errno(errno, "askpass connect"));
  return fd;
}

}  // namespace corvane_ssh_tunnel::ipc

namespace corvane_ssh_tunnel::askpass {

using record::fail;

namespace {

// Held at both ends: create refuses a longer secret, and handle_askpass refuses a longer announced
// length before it allocates.
constexpr std::size_t kMaxSecret = 4096;
constexpr std::size_t kTokenBytes = 32;

// Bytes wiped when released.
struct Wiped {
  std::vector<std::uint8_t> bytes;
  // The size is fixed here. Growing the vector later would release the old buffer without wiping
  // it.
  explicit Wiped(std::size_t n) : bytes(n) {}
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() {
    // A plain memset could be dropped by the compiler, as the memory is about to be freed.
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

// The limit applies to each single receive or send, not to the whole exchange: 300000 gives 0 s
// and 300000 µs, 2000000 gives 2 s and 0 µs.
void set_timeouts(int fd, long micros) {
  timeval tv{micros / 1000000, micros % 1000000};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A stream socket may deliver the bytes in pieces, hence the loop. An early end, a timeout and an
// error all give false, with out possibly filled in part.
bool read_exact(int fd, std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, out, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    out += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE. send works on sockets only,
// so standard output has to go through write.
bool write_all(int fd, const std::uint8_t* data, std::size_t n, bool socket) {
  while (n > 0) {
    const ssize_t w = socket ? ::send(fd, data, n, MSG_NOSIGNAL) : ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

std::string unpadded_base64(std::span<const std::uint8_t> bytes) {
  std::string s = corvane_core::base64::encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// Standard base64 without padding, strictly.
std::optional<std::vector<std::uint8_t>> decode_unpadded(std::string_view text) {
  // No byte count encodes to a length of 4k+1. A 32-byte token has 43 characters, so one '=' is
  // put back before decoding.
  if (text.find('=') != std::string_view::npos || text.size() % 4 == 1) return std::nullopt;
  std::string padded(text);
  while (padded.size() % 4 != 0) padded += '=';
  auto bytes = corvane_core::base64::decode(padded);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Serves one connection at a time. A short or wrong token closes that connection and the loop goes
// on; the right token ends the thread, even when sending the secret fails.
void serve(ipc::Listener listener, std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<Wiped> token,
           std::shared_ptr<Wiped> secret) {
  while (!stop->load()) {
    const int conn = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        // This pause is also about how long an idle thread takes to notice the stop flag.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      return;
    }
    UniqueFd c(conn);
    (void)::fcntl(conn, F_SETFL, ::fcntl(conn, F_GETFL) & ~O_NONBLOCK);
    set_timeouts(conn, 300000);
    std::uint8_t got[kTokenBytes];
    if (!read_exact(conn, got, sizeof got)) continue;
    // The comparison takes equally long wherever the bytes differ, so its timing does not tell how
    // much of a guess was right.
    const bool match = CRYPTO_memcmp(got, token->bytes.data(), kTokenBytes) == 0;
    OPENSSL_cleanse(got, sizeof got);
    if (!match) continue;
    const auto n = static_cast<std::uint32_t>(secret->bytes.size());
    // Big-endian, as handle_askpass reads it: 300 is sent as 00 00 01 2C.
    const std::uint8_t len[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                 static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    if (write_all(conn, len, 4, true) && write_all(conn, secret->bytes.data(), secret->bytes.size(), true)) {
      std::uint8_t ack = 0;
      (void)read_exact(conn, &ack, 1);
    }
    return;  // served once; the listener (and its socket file) goes with the thread
  }
}

}  // namespace

std::expected<std::unique_ptr<AskpassBroker>, TunnelError> AskpassBroker::create(std::string_view secret) {
  // Line breaks are refused because the helper prints the secret as one line. The explicit length
  // 3 is needed: the literal begins with a NUL and would otherwise convert to an empty view.
  if (secret.size() > kMaxSecret || secret.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
    return fail(TunnelErrorKind::AuthFailed);
  }
  auto listener = ipc::Listener::create();
  if (!listener) return fail(TunnelErrorKind::AuthFailed);
  auto token = std::make_shared<Wiped>(kTokenBytes);
  if (!random::fill(token->bytes)) return fail(TunnelErrorKind::Unreachable);
  auto copy = std::make_shared<Wiped>(secret.size());
  std::memcpy(copy->bytes.data(), secret.data(), secret.size());
  std::unique_ptr<AskpassBroker> broker(new AskpassBroker);
  broker->endpoint_ = "unix:" + listener->path().string();
  broker->token_ = unpadded_base64(token->bytes);
  broker->stop_ = std::make_shared<std::atomic<bool>>(false);
  auto thread = corvane_core::thread::spawn(
      "cv-ssh-askpass", [listener = std::move(*listener), stop = broker->stop_, token = std::move(token),
                         copy = std::move(copy)]() mutable {
        serve(std::move(listener), std::move(stop), std::move(token), std::move(copy));
      });
  if (!thread) return fail(TunnelErrorKind::Unreachable);
  broker->thread_ = std::move(*thread);
  return broker;
}

AskpassBroker::~AskpassBroker() {
  // Without the flag the join would wait until a helper had collected the secret.
  if (stop_) stop_->store(true);
  if (thread_.joinable()) thread_.join();
}

// Returns nothing when the process was not started as a helper, so the caller can go on with its
// normal start; otherwise the exit code, 0 once the secret is printed and 1 for any failure.
std::optional<int> handle_askpass() {
  const auto mode = corvane_core::env::text("CORVANE_SSH_ASKPASS");
  if (!mode || *mode != "1") return std::nullopt;
  const auto endpoint = corvane_core::env::text("CORVANE_SSH_ASKPASS_ENDPOINT");
  const auto token_text = corvane_core::env::text("CORVANE_SSH_ASKPASS_TOKEN");
  if (!endpoint || !token_text) return 1;
  auto token = decode_unpadded(*token_text);
  if (!token || token->size() != kTokenBytes) return 1;
  auto conn = ipc::connect(*endpoint);
  if (!conn) return 1;
  set_timeouts(conn->get(), 2000000);
  if (!write_all(conn->get(), token->data(), token->size(), true)) return 1;
  std::uint8_t len[4];
  if (!read_exact(conn->get(), len, 4)) return 1;
  const std::uint32_t n = (std::uint32_t{len[0]} << 24) | (std::uint32_t{len[1]} << 16) |
                          (std::uint32_t{len[2]} << 8) | std::uint32_t{len[3]};
  if (n > kMaxSecret) return 1;
  // The extra byte holds the newline, so secret and line end leave from one buffer that is wiped.
  Wiped secret(n + 1);
  if (!read_exact(conn->get(), secret.bytes.data(), n)) return 1;
  // Sent before printing: it confirms that the secret arrived here, not that ssh has read it.
  const std::uint8_t ack = 0x01;
  if (!write_all(conn->get(), &ack, 1, true)) return 1;
  secret.bytes[n] = '\n';
  if (!write_all(STDOUT_FILENO, secret.bytes.data(), secret.bytes.size(), false)) return 1;
  return 0;
}

}  // namespace corvane_ssh_tunnel::askpass
