/*
 * Carries out the page's requests about saved RDP connections and starts sessions. A request is
 * read from JSON, merged with the saved profile of the same id by accept_connect, and then either
 * answered or taken on through the tunnel to a live session. Edits of the profile file hold the
 * store's edit lock from load to save, and a separate gate lets one session start run at a time.
 * Passwords go to the credential store and not into the reply.
 */
#include "corvane_desktop/rdp/commands.h"

#include <algorithm>
#include <functional>
#include <mutex>

#include <openssl/crypto.h>

#include "corvane_core/io/runtime.h"
#include "corvane_core/logging.h"
#include "corvane_desktop/rdp/live_session.h"
#include "corvane_desktop/rdp/tunnel.h"
#include "corvane_desktop/rdp/store.h"

namespace corvane_desktop::rdp::commands {

namespace json = corvane_core::json;

namespace {

constexpr std::string_view kTarget = "corvane_desktop::rdp::commands";

// An array request must have exactly this many elements, and the error text in from_command spells
// the number out as 16, so a new name here changes both.
constexpr std::string_view kFields[] = {
    "profile_id",       "name",          "address",        "username",
    "domain",           "security",      "desktop_size",   "display",
    "remember_password", "password",     "save_profile",   "reach_via_vpn_profile",
    "reach_via_ssh",    "ssh_password",  "ssh_accept_fingerprint", "ssh_setup_generation",
};

// A password field: a string (kept only in a Secret, the read copy wiped) or
// null.
json::Expected<void> read_secret(const Json& v, std::optional<Secret>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  std::string text;
  if (auto r = json::read_into(v, text); !r) return r;
  out.emplace(std::move(text));  // wipes `text`
  return {};
}

std::string no_profile(const std::string& id) { return "no saved connection with id " + id; }

// Loads the profiles, changes the one with `id` and writes them back, all
// under the store's edit lock. A refusal of `change` writes nothing.
Result<void> edit_profile(const std::string& id, const std::function<Result<void>(RdpProfile&)>& change) {
  // `change` runs with this lock held, so two edits cannot overwrite each other's result.
  std::lock_guard lock(store::edit_lock());
  auto list = store::load_all();
  if (!list) return std::unexpected(list.error());
  auto it = std::find_if(list->begin(), list->end(), [&](const RdpProfile& p) { return p.id == id; });
  if (it == list->end()) return std::unexpected(no_profile(id));
  if (auto r = change(*it); !r) return r;
  return store::save_all(*list);
}

}  // namespace

// Reads an object or an array into a request. The reader's own error is reported before a missing
// address or username, so a wrong type in some other field hides the missing one.
json::Expected<RdpConnectRequest> RdpConnectRequest::from_command(const Json& value) {
  const std::string what = "connect request";
  if (value.is_array() && value.size() != std::size(kFields)) {
    return std::unexpected(what + ": invalid length " + std::to_string(value.size()) +
                           ", expected struct RdpConnectRequest with 16 elements");
  }
  if (!value.is_array() && !value.is_object()) {
    return std::unexpected(what + ": invalid type: " + profile::json_type_name(value) +
                           ", expected struct RdpConnectRequest");
  }
  RdpConnectRequest req;
  bool have_address = false;
  bool have_username = false;
  json::RecordReader r(value, what, kFields);
  r.optional("profile_id", req.profile_id);
  r.optional("name", req.name);
  r.field("address", false, [&](const Json& x) {
    // Set before the value is read: an address that is present but of the wrong type is then a
    // type error and not a missing field.
    have_address = true;
    return json::read_into(x, req.address);
  });
  r.field("username", false, [&](const Json& x) {
    have_username = true;
    return json::read_into(x, req.username);
  });
  r.optional("domain", req.domain);
  r.field("security", false, [&](const Json& x) -> json::Expected<void> {
    auto s = profile::read_security(x);
    if (!s) return std::unexpected(s.error());
    req.security = *s;
    return {};
  });
  r.field("desktop_size", false, [&](const Json& x) -> json::Expected<void> {
    auto s = profile::read_desktop_size(x);
    if (!s) return std::unexpected(s.error());
    req.desktop_size = *s;
    return {};
  });
  r.field("display", false, [&](const Json& x) -> json::Expected<void> {
    // Null counts as absent, so accept_connect falls back to the saved display settings.
    if (x.is_null()) return {};
    auto d = profile::read_display(x);
    if (!d) return std::unexpected(d.error());
    req.display = std::move(*d);
    return {};
  });
  r.optional("remember_password", req.remember_password);
  r.field("password", false, [&](const Json& x) { return read_secret(x, req.password); });
  r.optional("save_profile", req.save_profile);
  r.optional("reach_via_vpn_profile", req.reach_via_vpn_profile);
  r.field("reach_via_ssh", false, [&](const Json& x) -> json::Expected<void> {
    // Two optionals tell three cases apart. An absent field leaves the outer one empty and keeps
    // the saved jump host; null sets the outer one around an empty inner one and removes the jump
    // host; an object replaces it.
    if (x.is_null()) {
      req.reach_via_ssh.emplace(std::nullopt);
      return {};
    }
    auto jump = corvane_ssh_tunnel::record::from_json(x, true);
    if (!jump) return std::unexpected(jump.error());
    req.reach_via_ssh.emplace(std::move(*jump));
    return {};
  });
  r.field("ssh_password", false, [&](const Json& x) { return read_secret(x, req.ssh_password); });
  r.optional("ssh_accept_fingerprint", req.ssh_accept_fingerprint);
  r.optional("ssh_setup_generation", req.ssh_setup_generation);
  if (!r.ok()) return std::unexpected(*r.error());
  if (!have_address) return std::unexpected(what + ": missing field `address`");
  if (!have_username) return std::unexpected(what + ": missing field `username`");
  return req;
}

json::Expected<void> read_into(const Json& value, RdpConnectRequest& out) {
  auto req = RdpConnectRequest::from_command(value);
  if (!req) return std::unexpected(req.error());
  // `out` is replaced only after the whole request was read, so a failure leaves it as it was.
  out = std::move(*req);
  return {};
}

Json RdpConnectAccepted::to_json() const {
  Json out = Json::object();
  out["profile_id"] = profile_id;
  out["host"] = host;
  out["port"] = port;
  out["username"] = username;
  out["domain"] = json::optional_text(domain);
  out["has_pinned_certificate"] = has_pinned_certificate;
  out["needs_password"] = needs_password;
  out["credential_store_note"] = json::optional_text(credential_store_note);
  return out;
}

// Checks a request and merges it with the saved profile of its id, without contacting the
// computer. Absent fields such as the display, the VPN profile and the jump host come from the
// saved profile, while the name, address and user always come from the request. With save_profile
// set, the result is also written to the file and the password to the credential store.
Result<Accepted> accept_connect(const RdpConnectRequest& req, credentials::CredentialStore& store) {
  std::optional<Secret> password;
  // A copy, because the request is const and keeps its own password.
  if (req.password) password.emplace(Secret::copy_of(req.password->expose()));

  // One edit of the file from the load to the save, when there is a save.
  std::unique_lock lock(store::edit_lock(), std::defer_lock);
  // Without a save nothing is written back, so the lock stays open.
  if (req.save_profile) lock.lock();
  auto list = store::load_all();
  if (!list) return std::unexpected(list.error());

  // An id that matches no saved profile is used as it stands, and the profile is treated as a new
  // one.
  std::string id = req.profile_id ? *req.profile_id : new_profile_id();
  profile::Sheet sheet;
  sheet.name = req.name;
  sheet.address = req.address;
  sheet.username = req.username;
  sheet.domain = req.domain;
  sheet.security = req.security;
  sheet.desktop_size = req.desktop_size;
  sheet.remember_password = req.remember_password;
  auto built = RdpProfile::from_sheet(id, sheet);
  if (!built) return std::unexpected(built.error());
  RdpProfile p = std::move(*built);

  // Points into `list`, so it must not be used after the list is changed by the upsert below.
  const RdpProfile* saved = nullptr;
  for (const auto& candidate : *list) {
    if (candidate.id == id) {
      saved = &candidate;
      break;
    }
  }

  if (req.display) {
    p.display = *req.display;
  } else if (saved) {
    p.display = saved->display;
  }
  if (auto v = p.display.validate(); !v) return std::unexpected(v.error());

  // Absent keeps the saved VPN profile, an empty string clears it, and other text replaces it.
  if (!req.reach_via_vpn_profile) {
    if (saved) p.reach_via_vpn_profile = saved->reach_via_vpn_profile;
  } else if (!req.reach_via_vpn_profile->empty()) {
    p.reach_via_vpn_profile = *req.reach_via_vpn_profile;
  }

  if (!req.reach_via_ssh) {
    if (saved) p.reach_via_ssh = saved->reach_via_ssh;
  } else {
    p.reach_via_ssh = *req.reach_via_ssh;
  }
  if (p.reach_via_ssh) {
    auto& jump = *p.reach_via_ssh;
    if (auto v = jump.validate(); !v) return std::unexpected(v.error().message());
    // An agent does the authentication, so there is no password of this program's to remember.
    if (jump.auth.kind == corvane_ssh_tunnel::SshAuthKind::Agent) jump.remember_password = false;
    // Only a pin this program verified earlier for the same host and port
    // is kept: never one the page sent.
    jump.pinned_host_key_sha256.reset();
    // A pin saved for port 22 is dropped when the request now says port 2222, since another SSH
    // server may answer there. The user then has to accept a fingerprint again.
    if (saved && saved->reach_via_ssh && saved->reach_via_ssh->host == jump.host &&
        saved->reach_via_ssh->port == jump.port) {
      jump.pinned_host_key_sha256 = saved->reach_via_ssh->pinned_host_key_sha256;
    }
  }

  if (saved) {
    p.imported_options = saved->imported_options;
    // The pin is the profile's, whatever way its address is written now
    // ("localhost" for "127.0.0.1", a name for its address): only the
    // user's accept of a certificate, or forgetting it, changes it. A
    // computer that really changed is refused by the pin, never trusted
    // anew behind the user's back.
    p.pinned_cert_sha256 = saved->pinned_cert_sha256;
  }

  RdpConnectAccepted reply;
  reply.profile_id = p.id;
  reply.host = p.host;
  reply.port = p.port;
  reply.username = p.username;
  reply.domain = p.domain;
  reply.has_pinned_certificate = p.pinned_cert_sha256.has_value();
  // Goes by the remember flag alone and does not look into the store.
  reply.needs_password = !password && !p.remember_password;
  // Without a Secret Service nothing can be remembered: the page says so.
  if (!store.available()) reply.credential_store_note = std::string(credentials::kUnavailableText);

  if (req.save_profile) {
    std::optional<RdpProfile> before;
    // Copied because the upsert may overwrite or move the entry `saved` points at, and retire
    // needs the old account names.
    if (saved) before = *saved;
    store::upsert(*list, p);
    if (auto w = store::save_all(*list); !w) return std::unexpected(w.error());
    // The file is complete here, so other edits need not wait for the credential store. Old
    // passwords are retired only after the save succeeded; a failed save leaves them in place.
    lock.unlock();
    if (before) credentials::retire(store, *before, p);
    if (p.remember_password && password) {
      // A failure here is only logged: the typed password still goes to the caller in Accepted, so
      // this connection can go on.
      if (auto s = store.store(credentials::credential_account(p), *password); !s) {
        corvane_core::logging::warn(kTarget,
                                    "remember-password unavailable; using the typed password for this connection only",
                                    {{"error", s.error().message()}});
      }
    }
  }
  return Accepted{std::move(p), std::move(password), std::move(reply)};
}

// The gate around a session start. It is a semaphore and not a mutex because the coroutine may
// resume on another thread after a co_await, and a mutex has to be unlocked by the thread that
// locked it.
std::binary_semaphore& starting() {
  static std::binary_semaphore gate(1);
  return gate;
}

Result<std::vector<RdpProfile>> rdp_list_profiles() { return store::load_all(); }

credentials::CredentialStoreStatus rdp_credential_store_status(credentials::CredentialStore& store) {
  return credentials::status_of(store);
}

// Checks the request, saves it if asked and returns the reply, but opens no session. The typed
// password is dropped with the rest of the accepted connection.
Result<RdpConnectAccepted> rdp_connect(const RdpConnectRequest& request, credentials::CredentialStore& store) {
  auto accepted = accept_connect(request, store);
  if (!accepted) return std::unexpected(accepted.error());
  return std::move(accepted->reply);
}

namespace {

// A new start is allowed before any session and after one ended.
bool start_allowed(std::string_view phase) { return phase == "idle" || phase == "failed" || phase == "disconnected"; }

}  // namespace

// Starts a session in a fixed order: take the gate, check the phase, accept the request, open the
// tunnel, start the live session. A failure at one step returns its sentence and undoes the gate
// and the parked tunnel through destructors.
boost::asio::awaitable<Result<RdpConnectAccepted>> rdp_start_session(
    RdpConnectRequest request, std::shared_ptr<credentials::CredentialStore> store, std::shared_ptr<app::App> app) {
  // Refuses at once when another start is running, and does not wait for it.
  if (!starting().try_acquire()) co_return std::unexpected(std::string(kAlreadyConnected));
  // Declared only after the gate was taken, so a refused start does not give back a permit it
  // never had, while each return below does.
  struct Release {
    ~Release() { starting().release(); }
  } release;
  // Read with the gate held, so two starts cannot both see an idle phase and go on.
  if (!start_allowed(live_session::live::snapshot().phase)) co_return std::unexpected(std::string(kAlreadyConnected));

  // The keychain and the profile file are reached on the blocking pool.
  // (Named function objects: g++ 12 destroys a temporary of a co_await
  // expression twice.)
  auto accept = [&request, &store] { return accept_connect(request, *store); };
  // The job refers to locals of this coroutine; they stay alive in its frame until the co_await is
  // over.
  auto accepted = co_await corvane_core::runtime::spawn_blocking(std::move(accept));
  // The accepted connection holds the password from here on.
  request.password.reset();
  if (!accepted) co_return std::unexpected(accepted.error());
  // Comes after accept_connect, so a profile with save_profile set has already been written when
  // this refuses.
  if (accepted->profile.reach_via_vpn_profile) co_return std::unexpected(std::string(kVpnDraft));

  tunnel::TunnelRequest tunnel_request;
  tunnel_request.ssh_setup_generation = request.ssh_setup_generation;
  tunnel_request.ssh_accept_fingerprint = request.ssh_accept_fingerprint;
  tunnel_request.ssh_password = std::move(request.ssh_password);
  tunnel_request.save_profile = request.save_profile;
  // From here `pending` owns the parked tunnel: if the start below fails, its destructor removes
  // and stops it.
  auto pending = co_await tunnel::prepare(accepted->profile, std::move(tunnel_request));
  if (!pending) co_return std::unexpected(pending.error());

  auto begin = [&accepted, &store, &app] {
    return live_session::live::start(app, accepted->profile, accepted->reply, std::move(accepted->password), *store);
  };
  auto started = co_await corvane_core::runtime::spawn_blocking(std::move(begin));
  if (!started) co_return std::unexpected(started.error());
  // The session's pump thread takes the parked tunnel.
  pending->disarm();
  // Moved out only now, because the job above still read the reply.
  co_return std::move(accepted->reply);
}

// Removes a profile together with its remembered RDP and SSH passwords. The passwords go first,
// since their account names are built from the entry that is about to disappear. A failed password
// removal does not stop the deletion, and an id that is not found is no error of its own.
Result<void> rdp_delete_profile(const std::string& id, credentials::CredentialStore& store) {
  std::lock_guard lock(store::edit_lock());
  auto list = store::load_all();
  if (!list) return std::unexpected(list.error());
  for (const auto& p : *list) {
    if (p.id != id) continue;
    (void)store.remove(credentials::credential_account(p));
    if (p.reach_via_ssh) (void)store.remove(p.reach_via_ssh->credential_account(p.id));
    break;
  }
  store::remove(*list, id);
  return store::save_all(*list);
}

Result<void> rdp_forget_password(const std::string& id, credentials::CredentialStore& store) {
  return edit_profile(id, [&](RdpProfile& p) -> Result<void> {
    // The password goes before the flag: if the store refuses, edit_profile writes nothing and the
    // profile still says that a password is remembered.
    if (auto r = store.remove(credentials::credential_account(p)); !r) return std::unexpected(r.error().message());
    p.remember_password = false;
    return {};
  });
}

Result<void> rdp_pin_certificate(const std::string& id, const std::string& fingerprint_hex) {
  return edit_profile(id, [&](RdpProfile& p) -> Result<void> {
    std::string lower = fingerprint_hex;
    for (char& c : lower) {
      // One fingerprint gets one spelling in the file: "AB1F" is saved as "ab1f".
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    p.pinned_cert_sha256 = std::move(lower);
    return {};
  });
}

Result<void> rdp_forget_certificate(const std::string& id, bool confirmed) {
  // The warning comes back as the error for the page to show; nothing is loaded or changed until
  // the call is repeated with `confirmed` set.
  if (!confirmed) return std::unexpected(std::string(kForgetCertificateWarning));
  return edit_profile(id, [](RdpProfile& p) -> Result<void> {
    p.pinned_cert_sha256.reset();
    return {};
  });
}

}  // namespace corvane_desktop::rdp::commands

namespace corvane_desktop::rdp {

profile::Result<void> pin_fingerprint(std::string profile_id, std::string fingerprint) {
  return commands::rdp_pin_certificate(profile_id, fingerprint);
}

}  // namespace corvane_desktop::rdp
