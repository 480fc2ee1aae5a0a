/*
 * Names the credential store entries of a profile and removes those a changed profile no longer
 * uses. An entry's name is built from the profile's content, so editing the user or address makes
 * a new name and leaves the old entry for retire.
 */
#include "corvane_desktop/rdp/credentials.h"

namespace corvane_desktop::rdp::credentials {


std::string CredentialError::message() const {
  return kind == CredentialErrorKind::Unavailable ? std::string(kUnavailableText) : text;
}

profile::Json CredentialStoreStatus::to_json() const {
  profile::Json out = profile::Json::object();
  out["available"] = available;
  out["unavailable_reason"] = unavailable_reason ? profile::Json(*unavailable_reason) : profile::Json(nullptr);
  return out;
}

CredentialStoreStatus status_of(CredentialStore& store) {
  if (store.available()) return {true, std::nullopt};
  return {false, std::string(kUnavailableText)};
}

// Profile p1 with domain CORP, user admin, host ::1 and port 3389 gives
// "p1|CORP\admin@[::1]:3389". The brackets keep an IPv6 host apart from the port.
std::string credential_account(const profile::RdpProfile& p) {
  const std::string host_port = p.host.find(':') != std::string::npos
                                    ? "[" + p.host + "]:" + std::to_string(p.port)
                                    : p.host + ":" + std::to_string(p.port);
  std::string out = p.id + "|";
  if (p.domain) out += *p.domain + "\\";
  out += p.username + "@" + host_port;
  return out;
}

// Called with the profile before and after an edit. An entry goes when its name changed or its
// password is no longer to be remembered.
void retire(CredentialStore& store, const profile::RdpProfile& saved, const profile::RdpProfile& accepted) {
  if (credential_account(saved) != credential_account(accepted) || !accepted.remember_password) {
    (void)store.remove(credential_account(saved));
  }
  if (saved.reach_via_ssh) {
    const auto old_account = saved.reach_via_ssh->credential_account(saved.id);
    if (!accepted.reach_via_ssh || !accepted.reach_via_ssh->remember_password ||
        accepted.reach_via_ssh->credential_account(accepted.id) != old_account) {
      (void)store.remove(old_account);
    }
  }
}

}  // namespace corvane_desktop::rdp::credentials
