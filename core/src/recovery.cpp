/*
 * Decides whether the recovery relay applies, which agent token goes with a relay URL, and runs
 * the enrollment handshake that yields a recovery token. The pinned endpoint in storage drives the
 * choice: configured reads and validates it, and the selection and token functions build on that.
 * For enrollment, begin sends a snapshot inside the first handshake message and finish reads the
 * receipt with the state begin returned. next_epoch supplies increasing numbers from storage under
 * a process-wide lock.
 */
#include "corvane_core/recovery.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <mutex>

#include <fmt/format.h>
#include "corvane_core/base64.h"
#include "corvane_core/json.h"
#include "corvane_core/settings.h"
#include "corvane_core/storage.h"
#include "corvane_core/text.h"

namespace corvane_core::recovery {
namespace {

IoError failure(std::string message) { return IoError::of_kind(ErrorKind::Other, std::move(message)); }

// Opens an existing file or directory and flushes it to the storage device.
Result<void> flush_existing(const std::filesystem::path& path, bool directory) {
  // There is no O_CREAT, so a missing file is an error and not a new empty one. O_DIRECTORY makes
  // the open fail when the path is not a directory.
  const int fd = ::open(path.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_WRONLY) | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, "open " + path.string()));
  int rc;
  while ((rc = ::fsync(fd)) != 0 && errno == EINTR) {
  }
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(IoError::from_errno(err, "fsync " + path.string()));
  return {};
}

// The decimal parser's rules (text::parse_u64), with its error texts.
Result<std::uint64_t> parse_u64(std::string_view s) {
  const auto v = text::parse_u64(s);
  if (!v) return std::unexpected(failure(std::string(text::describe(v.error()))));
  return *v;
}

// The epoch lock, and whether a holder left it by an exception.
struct EpochLock {
  std::mutex mu;
  // Read and written only while mu is held; once set, nothing here clears it.
  bool poisoned = false;
};
EpochLock g_epoch_lock;

}  // namespace

Result<Endpoint> parse_endpoint(std::string_view text) {
  // A repeated key is refused, so two readers cannot disagree about which relay or key was meant.
  auto doc = json::parse(text, json::DuplicateKeys::Refuse);
  if (!doc) return std::unexpected(failure(doc.error()));
  static constexpr std::string_view kFields[] = {"relay_url", "public_key"};
  // Only an object has keys to scan; any other JSON value skips this step and is left to the
  // RecordReader below.
  if (doc->is_object()) {
    for (const auto& [key, value] : doc->items()) {
      (void)value;
      if (key != kFields[0] && key != kFields[1]) {
        return std::unexpected(
            failure(fmt::format("recovery endpoint: unknown field `{}`, expected `relay_url` or `public_key`", key)));
      }
    }
  }
  Endpoint ep;
  json::RecordReader r(*doc, "recovery endpoint", kFields);
  r.required("relay_url", ep.relay_url);
  r.required("public_key", ep.public_key);
  if (!r.ok()) return std::unexpected(failure(*r.error()));
  return ep;
}

Result<std::array<std::uint8_t, 32>> decode_key(std::string_view text) {
  auto bytes = base64::decode(text);
  if (!bytes) return std::unexpected(failure(bytes.error()));
  // Must come before the copy, which writes as many bytes as were decoded into an array of exactly
  // 32.
  if (bytes->size() != 32) return std::unexpected(failure("invalid public key length"));
  std::array<std::uint8_t, 32> key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

Result<std::string> Endpoint::enrollment_url() const {
  constexpr std::string_view scheme = "wss://";
  constexpr std::string_view path = "/ws";
  // The scheme takes 6 characters and the path 3, and below 9 they could share a slash. The scheme
  // followed by just "ws" passes both text tests with 8 characters, and 8 - 6 - 3 would then wrap
  // around in the length below.
  if (relay_url.size() < 9 || !relay_url.starts_with(scheme) || !relay_url.ends_with(path)) {
    return std::unexpected(failure("recovery requires WSS /ws"));
  }
  const std::string_view authority =
      std::string_view(relay_url).substr(scheme.size(), relay_url.size() - scheme.size() - path.size());
  // These characters would end the authority early or add user information, so the URL built at
  // the end would name another place. A colon is allowed, which leaves room for a port.
  const bool forbidden_char = authority.find_first_of("/?#@\\") != std::string_view::npos;
  // Any Unicode white space: trimming every one-code-point window finds it.
  bool white_space = false;
  if (text::is_valid_utf8(authority)) {
    for (std::size_t i = 0; i < authority.size() && !white_space; ++i) {
      const auto c = static_cast<unsigned char>(authority[i]);
      // Continuation bytes are skipped so that each window starts at a lead byte. Valid UTF-8 is
      // checked first, so the length taken from the lead byte stays inside the text.
      if ((c & 0xc0) == 0x80) continue;
      // For example, the ideographic space is e3 80 80: e3 is below f0, so the window is 3 bytes
      // and trims to nothing.
      std::size_t len = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
      white_space = text::trim_unicode_whitespace(authority.substr(i, len)).empty();
    }
  }
  if (authority.empty() || forbidden_char || white_space || !text::is_valid_utf8(authority)) {
    return std::unexpected(failure("invalid relay authority"));
  }
  // The decoded key is dropped; decoding only proves that the text holds 32 bytes.
  if (auto k = decode_key(public_key); !k) return std::unexpected(k.error());
  return "https://" + std::string(authority) + "/api/v1/recovery";
}

Result<std::optional<Endpoint>> configured() {
  auto text = storage::read_state(ENDPOINT_KEY);
  if (!text) {
    // Only a missing value means that no endpoint is pinned. Other read errors go to the caller,
    // so a storage fault is not mistaken for an unpinned device.
    if (text.error().not_found()) return std::optional<Endpoint>{};
    return std::unexpected(text.error());
  }
  auto ep = parse_endpoint(*text);
  if (!ep) return std::unexpected(ep.error());
  // The URL is built only for its checks, so an endpoint returned from here has passed them.
  if (auto url = ep->enrollment_url(); !url) return std::unexpected(url.error());
  return std::optional<Endpoint>(std::move(*ep));
}

// Hands out an epoch only after the new value is written and flushed. With 41 stored, 42 is
// written, flushed and returned. If a flush fails, the caller gets an error while 42 may already
// be stored, so a later call can skip a number. An ordinary error return does not poison the lock.
Result<std::uint64_t> next_epoch() {
  std::unique_lock lock(g_epoch_lock.mu);
  if (g_epoch_lock.poisoned) return std::unexpected(failure("authority lock poisoned"));
  // An exception thrown while the lock is held leaves it poisoned: no later
  // call may hand out an epoch whose predecessor's fate is unknown.
  struct PoisonOnThrow {
    // Compared with the count on entry, so a call made while another exception is already
    // unwinding does not poison the lock by itself. The guard is declared after the lock and
    // destroyed before it, so the flag is set with the mutex still held.
    int entry = std::uncaught_exceptions();
    ~PoisonOnThrow() {
      if (std::uncaught_exceptions() > entry) g_epoch_lock.poisoned = true;
    }
  } poison_guard;

  auto text = storage::read_state(EPOCH_KEY);
  // A missing epoch is an error as well; counting does not silently start again from zero.
  if (!text) return std::unexpected(text.error());
  auto value = parse_u64(*text);
  if (!value) return std::unexpected(value.error());
  // Values below the limit pass, so the highest epoch returned is EPOCH_LIMIT itself and the
  // addition cannot wrap.
  if (*value >= EPOCH_LIMIT) return std::unexpected(failure("authority epoch exhausted"));
  const std::uint64_t next = *value + 1;
  if (auto w = storage::write_state(EPOCH_KEY, std::to_string(next)); !w) return std::unexpected(w.error());
  auto dir = storage::state_dir();
  if (!dir) return std::unexpected(dir.error());
  // The file's contents are flushed first and then the directory, because a new or replaced
  // directory entry needs its own fsync to survive a power loss.
  if (auto f = flush_existing(*dir / std::string(EPOCH_KEY), false); !f) return std::unexpected(f.error());
  if (auto f = flush_existing(*dir, true); !f) return std::unexpected(f.error());
  return next;
}

// Compares only the host: the text after the scheme is cut at the first slash, then at the first
// colon, and trailing dots are dropped. Upper case, a port or a final dot therefore does not hide
// the recovery host. Text without a scheme is not matched.
bool is_recovery_name(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view host = url.substr(sep + 3);
  host = host.substr(0, host.find('/'));
  host = host.substr(0, host.find(':'));
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return text::eq_ignore_ascii_case(host, RECOVERY_RELAY_HOST);
}

bool is_selected(std::string_view url) {
  if (is_recovery_name(url)) return true;
  auto pin = configured();
  // A pin that cannot be read or fails validation counts as selected, so a damaged pin does not
  // switch the device back to the ordinary relay.
  return !pin || pin->has_value();
}

Result<std::optional<std::string>> registration_token(std::string_view url, bool selected) {
  auto pin = configured();
  if (!pin) return std::unexpected(pin.error());
  if (!*pin) {
    // Without a pin, recovery is refused here, before the ordinary token is read, so that token is
    // not returned for a recovery relay.
    if (selected || is_recovery_name(url)) return std::unexpected(failure("recovery endpoint not pinned"));
    auto token = storage::read_state(storage::AGENT_TOKEN_KEY);
    // A missing, unreadable or empty ordinary token means none and is no error, unlike the
    // recovery token below, whose read errors are returned.
    if (!token || token->empty()) return std::optional<std::string>{};
    return std::optional<std::string>(std::move(*token));
  }
  // The whole URL must equal the pinned one byte for byte; the looser host comparison of
  // is_recovery_name is not enough here.
  if (url != (*pin)->relay_url) return std::unexpected(failure("recovery endpoint mismatch"));
  auto token = storage::read_state(RECOVERY_AGENT_TOKEN_KEY);
  if (!token) return std::unexpected(token.error());
  return std::optional<std::string>(std::move(*token));
}

Result<void> save_received_agent_token(std::string_view token) {
  // Goes from the cheapest test to the dearest and stops at the first that says recovery. As in
  // is_selected, an unreadable pin chooses the recovery key, which keeps the ordinary token from
  // being overwritten.
  bool recovery_key = ACTIVE_RECOVERY_RELAYS.load() != 0;
  if (!recovery_key) recovery_key = is_recovery_name(storage::load_relay_url().value_or(""));
  if (!recovery_key) {
    auto pin = configured();
    recovery_key = !pin || pin->has_value();
  }
  return storage::write_state(recovery_key ? RECOVERY_AGENT_TOKEN_KEY : storage::AGENT_TOKEN_KEY, token);
}

Result<std::string> snapshot_json(const Snapshot& s) {
  // Created as an array so that a snapshot without grants is written as [] and not as null.
  json::Json grants = json::Json::array();
  for (const auto& g : s.grants) {
    json::Json grant;
    grant["client_id"] = g.client_id;
    grant["public_key"] = g.public_key;
    grant["active"] = g.active;
    grants.push_back(std::move(grant));
  }
  json::Json doc;
  doc["version"] = s.version;
  doc["host_id"] = s.host_id;
  doc["epoch"] = s.epoch;
  doc["observed_at"] = s.observed_at;
  doc["challenge"] = s.challenge;
  doc["retired"] = s.retired;
  doc["grants"] = std::move(grants);
  auto text = json::dump_compact(doc);
  if (!text) return std::unexpected(IoError::invalid_data(text.error()));
  return std::move(*text);
}

Result<Enrollment> begin(std::span<const std::uint8_t> host_private_key,
                         std::span<const std::uint8_t> authority_public_key, const Snapshot& snapshot) {
  auto pattern = noise::parse_protocol_name(ENROLLMENT_PROTOCOL);
  if (!pattern) return std::unexpected(failure(pattern.error()));
  // The Noise prologue is not sent but mixed into the handshake hash, so the handshake fails
  // unless the other side uses the same bytes.
  const std::span<const std::uint8_t> prologue(reinterpret_cast<const std::uint8_t*>(ENROLLMENT_PROLOGUE.data()),
                                               ENROLLMENT_PROLOGUE.size());
  auto hs = noise::HandshakeState::create(*pattern, noise::Role::Initiator, prologue, host_private_key,
                                          authority_public_key);
  if (!hs) return std::unexpected(failure(hs.error()));
  auto json = snapshot_json(snapshot);
  if (!json) return std::unexpected(json.error());
  if (json->size() > MAX_SNAPSHOT_LEN) return std::unexpected(failure("snapshot too large"));
  // Allocated at the full message size and cut to the written length afterwards.
  std::vector<std::uint8_t> message(ENROLLMENT_BUFFER_LEN);
  auto n = hs->write_message(std::span(reinterpret_cast<const std::uint8_t*>(json->data()), json->size()), message);
  if (!n) return std::unexpected(failure(n.error()));
  message.resize(*n);
  return Enrollment{std::move(*hs), std::move(message)};
}

// Takes the state over by value, so it ends with this call whether or not the response is
// accepted.
Result<Receipt> finish(noise::HandshakeState state, std::span<const std::uint8_t> response, std::uint64_t expected) {
  if (response.size() > ENROLLMENT_BUFFER_LEN) return std::unexpected(failure("response too large"));
  std::vector<std::uint8_t> payload(ENROLLMENT_BUFFER_LEN);
  auto n = state.read_message(response, payload);
  if (!n) return std::unexpected(failure(n.error()));
  auto receipt = parse_receipt(std::string_view(reinterpret_cast<const char*>(payload.data()), *n));
  if (!receipt) return receipt;
  // Decryption alone is not enough: the receipt must also name the epoch the caller expects, so a
  // receipt for another epoch is refused even if it decrypts.
  if (!state.is_handshake_finished() || receipt->epoch != expected || receipt->token.empty()) {
    return std::unexpected(failure("invalid receipt"));
  }
  return receipt;
}

Result<Receipt> parse_receipt(std::string_view text) {
  auto doc = json::parse(text, json::DuplicateKeys::Refuse);
  if (!doc) return std::unexpected(failure(doc.error()));
  Receipt receipt;
  json::RecordReader r(*doc, "receipt");
  r.required("epoch", receipt.epoch);
  r.required("token", receipt.token);
  if (!r.ok()) return std::unexpected(failure(*r.error()));
  return receipt;
}

}  // namespace corvane_core::recovery
