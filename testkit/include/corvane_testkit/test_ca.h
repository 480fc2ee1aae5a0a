// A certificate authority made for one test: a CA certificate and a server
// certificate it signed for 127.0.0.1 and localhost, written as PEM files.
// Clients trust it through the standard SSL_CERT_FILE variable, so the code
// under test keeps using the system's verifier unchanged.
#pragma once

#include <filesystem>
#include <string>

namespace corvane_testkit {

class TestCa {
 public:
  // Writes ca.pem, server.pem (leaf then CA) and server-key.pem into `dir`,
  // which must exist. `name` goes into the subjects.
  explicit TestCa(const std::filesystem::path& dir, const std::string& name = "Corvane Test CA");

  const std::filesystem::path& ca_file() const { return ca_file_; }
  const std::filesystem::path& cert_file() const { return cert_file_; }
  const std::filesystem::path& key_file() const { return key_file_; }

 private:
  std::filesystem::path ca_file_, cert_file_, key_file_;
};

// Sets an environment variable for the object's lifetime (restored after).
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string previous_;
};

}  // namespace corvane_testkit
