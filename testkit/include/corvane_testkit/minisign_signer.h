// Signs files with the minisign tool (the independent signer of the update
// tests): a key pair made without a password in a folder of the test's.
#pragma once

#include <filesystem>
#include <string>

namespace corvane_testkit {

class MinisignSigner {
 public:
  // Makes the key pair under `dir` (which must exist), in a folder named
  // `name`.
  explicit MinisignSigner(const std::filesystem::path& dir, const std::string& name = "signer");

  // The public key file's text, and its Base64 (the "update-public-key"
  // setting's form).
  std::string public_key_file() const;
  std::string public_key_setting() const;

  // The signature file minisign writes for `file` (prehashed "ED", or
  // legacy "Ed"), with `trusted_comment` when given, and its Base64 (the
  // feed's form).
  std::string signature_file(const std::filesystem::path& file, bool legacy = false,
                             const std::string& trusted_comment = {}) const;
  std::string signature(const std::filesystem::path& file, bool legacy = false,
                        const std::string& trusted_comment = {}) const;

 private:
  std::filesystem::path folder_;
};

}  // namespace corvane_testkit
