// The relay's TLS identity when no --cert/--key is given: a private CA
// made on the first start and a server certificate it signs for this
// machine's names and addresses, kept in the state folder:
//
//   ca.pem, ca-key.pem           the CA (ten years), made once
//   server.pem, server-key.pem   the server certificate (two years) and the CA after it
//
// The server certificate is made again, signed by the same CA, when it is
// missing, within 30 days of its end, or no longer names every name and
// address asked for (a new address after a move). Keys are 0600.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace corvane_relay::io {

struct TlsIdentity {
  std::filesystem::path ca_file;  // what other machines trust
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
  bool ca_made = false;    // the CA was made by this call
  bool cert_made = false;  // the server certificate was made by this call
};

// What the certificate is for: host names and IP addresses (text).
struct ServerNames {
  std::vector<std::string> dns;
  std::vector<std::string> ips;
};

// This machine's names (host name, its ".local" name, its canonical name,
// "localhost") and addresses (every interface's, loopback included; IPv6
// link-local ones left out), followed by `extra` (names or addresses).
ServerNames machine_names(const std::vector<std::string>& extra);

// Makes or reuses the files in `dir` (which exists, 0700).
std::expected<TlsIdentity, std::string> ensure_private_ca(const std::filesystem::path& dir, const ServerNames& names);

}  // namespace corvane_relay::io
