/*
 * Opens the SSH tunnel that an RDP profile may need and parks it until a session claims it.
 * ssh_host_key probes the host and returns its key with the current generation; prepare takes that
 * generation back, opens the tunnel and parks its guard under the profile id; take_pending hands
 * the guard over. cancel_pending raises the generation, so setups begun earlier fail at their next
 * check. The pin, password and profile are saved only by persist, which runs as the tunnel's
 * first-data action.
 */
#include "corvane_desktop/rdp/tunnel.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <openssl/crypto.h>

#include "corvane_core/io/runtime.h"
#include "corvane_desktop/rdp/keyring_store.h"
#include "corvane_desktop/rdp/store.h"

namespace corvane_desktop::rdp::tunnel {

namespace openssh = corvane_ssh_tunnel::openssh;
using corvane_ssh_tunnel::SshJump;
using openssh::TunnelGuard;

namespace {

std::atomic<std::uint64_t>& cancel_generation() {
  static std::atomic<std::uint64_t> value{0};
  return value;
}

// Tunnels that are open but not yet claimed, keyed by profile id, at most one for each. Every
// access to the map holds mu.
struct Pending {
  std::mutex mu;
  std::map<std::string, TunnelGuard> tunnels;
};

Pending& pending() {
  static Pending p;
  return p;
}

// A plain copy of the password for the tunnel library, wiped when dropped.
struct PasswordText {
  std::optional<std::string> text;
  explicit PasswordText(const std::optional<secret::Secret>& s) {
    if (s) text.emplace(s->expose());
  }
  ~PasswordText() {
    // A plain memset just before the memory is freed may be optimised away; OPENSSL_cleanse is
    // not.
    if (text && !text->empty()) OPENSSL_cleanse(text->data(), text->size());
  }
  PasswordText(const PasswordText&) = delete;
  PasswordText& operator=(const PasswordText&) = delete;
};

// What the first-data action persists once the tunnel carried the RDP
// computer's first bytes.
struct FirstData {
  profile::RdpProfile profile;
  std::string fingerprint;
  std::string account;
  std::optional<secret::Secret> password;
  std::uint64_t generation = 0;
  // When false, a profile already in the store is still updated, but an unknown one is not added.
  bool save_profile = false;
};

// Runs in an order that keeps failures harmless to the store: a cancelled setup saves nothing, and
// a keyring failure returns before the profile is touched. reach_via_ssh is dereferenced unchecked
// because prepare returns early for profiles without it.
std::expected<void, std::string> persist(FirstData& d) {
  if (cancel_generation().load() != d.generation) return std::unexpected(std::string(CANCELLED));
  d.profile.reach_via_ssh->pinned_host_key_sha256 = d.fingerprint;
  if (d.profile.reach_via_ssh->remember_password && d.password) {
    keyring_store::KeyringStore keyring;
    if (!keyring.store(d.account, *d.password)) return std::unexpected(std::string(PASSWORD_NOT_SAVED));
  }
  // Held over both the load and the save, so that another edit made between them is not
  // overwritten.
  std::lock_guard lock(store::edit_lock());
  auto saved = store::load_all();
  if (!saved) return std::unexpected(saved.error());
  bool known = false;
  for (const auto& p : *saved) known = known || p.id == d.profile.id;
  // A one-off connection ends here as a success: its profile is not in the store and nobody asked
  // to save it.
  if (!d.save_profile && !known) return {};
  store::upsert(*saved, d.profile);
  if (auto written = store::save_all(*saved); !written) return std::unexpected(written.error());
  return {};
}

}  // namespace

corvane_core::json::Json HostKeyView::to_json() const {
  corvane_core::json::Json out = corvane_core::json::Json::object();
  out["fingerprint"] = fingerprint;
  out["pinned"] = pinned;
  out["generation"] = generation;
  return out;
}

PendingSession::~PendingSession() {
  if (!key_) return;
  // Declared outside the locked block so that the guard is destroyed after the mutex is released,
  // and other users of the map don't wait for ssh to stop. If take_pending has already claimed the
  // tunnel, the key isn't found and nothing is stopped.
  std::optional<TunnelGuard> removed;
  {
    std::lock_guard lock(pending().mu);
    auto it = pending().tunnels.find(*key_);
    if (it != pending().tunnels.end()) {
      removed.emplace(std::move(it->second));
      pending().tunnels.erase(it);
    }
  }
  // ssh stops here, outside the lock.
}

std::uint64_t generation() { return cancel_generation().load(); }

boost::asio::awaitable<std::expected<HostKeyView, std::string>> ssh_host_key(std::optional<std::string> profile_id,
                                                                            SshJump jump) {
  std::optional<std::string> pin;
  bool found = false;
  {
    // The block ends before the co_await below. A std::mutex must be unlocked by the thread that
    // locked it, and a coroutine may resume on another.
    std::lock_guard lock(store::edit_lock());
    auto saved = store::load_all();
    if (!saved) co_return std::unexpected(saved.error());
    if (profile_id) {
      for (const auto& p : *saved) {
        if (p.id != *profile_id || !p.reach_via_ssh) continue;
        // A pin belongs to one host and port. If the profile was pinned on port 22 and the jump
        // now says 2222, the key is shown as not pinned.
        if (p.reach_via_ssh->host == jump.host && p.reach_via_ssh->port == jump.port) {
          pin = p.reach_via_ssh->pinned_host_key_sha256;
          found = pin.has_value();
        }
      }
    }
  }
  // Replaces whatever pin the caller sent, also with none, so only the stored one counts.
  jump.pinned_host_key_sha256 = pin;
  // Read before the probe starts. A cancel during the probe then makes the returned generation
  // stale, and prepare refuses it.
  const std::uint64_t at_start = cancel_generation().load();
  // A named job, not a lambda temporary in the await (g++ 12 mishandles those).
  auto job = [jump = std::move(jump)] { return openssh::probe(jump); };
  std::expected<std::string, corvane_ssh_tunnel::TunnelError> probed;
  try {
    probed = co_await corvane_core::runtime::spawn_blocking(job);
  } catch (const std::exception&) {
    co_return std::unexpected(std::string(PROBE_FAILED));
  }
  if (!probed) co_return std::unexpected(probed.error().message());
  co_return HostKeyView{std::move(*probed), found, at_start};
}

boost::asio::awaitable<std::expected<PendingSession, std::string>> prepare(profile::RdpProfile profile,
                                                                          TunnelRequest request) {
  // With no SSH hop there is nothing to park, and the session returned carries no key.
  if (!profile.reach_via_ssh) co_return PendingSession();
  const SshJump jump = *profile.reach_via_ssh;
  if (!request.ssh_setup_generation) co_return std::unexpected(std::string(PROBE_FIRST));
  const std::uint64_t gen = *request.ssh_setup_generation;
  if (gen != cancel_generation().load()) co_return std::unexpected(std::string(CANCELLED));
  const std::string account = jump.credential_account(profile.id);

  auto password = std::make_shared<std::optional<secret::Secret>>(std::move(request.ssh_password));
  // A password in the request wins; the keyring is asked only when none was given and the profile
  // remembers one. Finding no entry there is not an error, and the tunnel is then tried without a
  // password.
  if (!*password && jump.remember_password) {
    keyring_store::KeyringStore keyring;
    auto loaded = keyring.load(account);
    if (!loaded) co_return std::unexpected(std::string(PASSWORD_UNREADABLE));
    if (*loaded) password->emplace(std::move(**loaded));
  }

  struct Opened {
    std::expected<TunnelGuard, corvane_ssh_tunnel::TunnelError> guard;
  };
  auto job = [jump, host = profile.host, port = profile.port, accept = request.ssh_accept_fingerprint, password] {
    PasswordText text(*password);
    return Opened{openssh::open(jump, host, port, accept, text.text)};
  };
  std::optional<Opened> opened;
  try {
    opened.emplace(co_await corvane_core::runtime::spawn_blocking(job));
  } catch (const std::exception&) {
    co_return std::unexpected(std::string(OPEN_FAILED));
  }
  if (!opened->guard) co_return std::unexpected(opened->guard.error().message());
  TunnelGuard guard = std::move(*opened->guard);
  // A cancel while ssh was connecting couldn't find this tunnel in the map. Returning here
  // destroys the guard instead.
  if (gen != cancel_generation().load()) co_return std::unexpected(std::string(CANCELLED));

  auto first = std::make_shared<FirstData>();
  first->profile = profile;
  first->fingerprint = guard.host_key_sha256();
  first->account = account;
  first->password = std::move(*password);
  // Moving out of an optional leaves it engaged, so it is emptied explicitly.
  password->reset();
  first->generation = gen;
  first->save_profile = request.save_profile;
  // Set before the guard is parked, so whoever takes it gets the action with it. The shared
  // pointer keeps the data alive after this coroutine has finished.
  guard.on_peer_data([first]() -> std::expected<void, std::string> {
    auto result = persist(*first);
    first->password.reset();  // zeroed whatever the outcome
    return result;
  });

  std::optional<TunnelGuard> refused;
  const char* refusal = nullptr;
  {
    std::lock_guard lock(pending().mu);
    // Checked again under the lock because cancel_pending raises the generation before it locks.
    // Either this check sees the new value, or the tunnel is parked first and cancel_pending
    // sweeps it out.
    if (gen != cancel_generation().load()) {
      refusal = CANCELLED;
    } else if (pending().tunnels.contains(profile.id)) {
      refusal = ALREADY_PARKED;
    } else {
      pending().tunnels.emplace(profile.id, std::move(guard));
    }
  }
  if (!refusal) co_return PendingSession(profile.id);
  // The guard was moved from only if it was parked, so on refusal it still owns the new tunnel. A
  // tunnel already parked for this profile stays.
  refused.emplace(std::move(guard));
  refused.reset();  // ssh stops
  co_return std::unexpected(std::string(refusal));
}

// Ownership passes to the caller, so a second call with the same key gets nothing.
std::optional<TunnelGuard> take_pending(const std::string& key) {
  std::lock_guard lock(pending().mu);
  auto it = pending().tunnels.find(key);
  if (it == pending().tunnels.end()) return std::nullopt;
  std::optional<TunnelGuard> out(std::move(it->second));
  pending().tunnels.erase(it);
  return out;
}

void cancel_pending() {
  // Must come before the map is emptied; otherwise a setup could pass its check and park a tunnel
  // after the sweep.
  cancel_generation().fetch_add(1);
  std::map<std::string, TunnelGuard> stopped;
  {
    std::lock_guard lock(pending().mu);
    stopped.swap(pending().tunnels);
  }
  // The tunnels stop here, outside the lock.
}

}  // namespace corvane_desktop::rdp::tunnel
