/*
 * Makes a minisign key pair for tests and signs files with it by running the minisign program. The
 * constructor writes both keys into a folder below the given directory, and the other methods read
 * them from there, so that folder has to stay for as long as the signer is used. What the program
 * writes is available as plain file text or as the base64 of that whole text.
 */
#include "corvane_testkit/minisign_signer.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "corvane_core/base64.h"
#include "corvane_core/process.h"

namespace corvane_testkit {

namespace fs = std::filesystem;

namespace {

std::string minisign_file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string base64_of(const std::string& text) {
  return corvane_core::base64::encode(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void run_minisign(const std::vector<std::string>& argv) {
  auto out = corvane_core::process::run(argv, {.stdin_data = "", .env = {}, .timeout = std::chrono::seconds(30)});
  if (!out || out->exit_code != 0) {
    throw std::runtime_error("minisign failed: " + (out ? out->err : out.error().to_string()));
  }
}

}  // namespace

MinisignSigner::MinisignSigner(const fs::path& dir, const std::string& name) : folder_(dir / name) {
  fs::create_directories(folder_);
  // -W makes a key without a password, so signing does not ask for one; -f replaces a pair already
  // in the folder.
  run_minisign({"/usr/bin/minisign", "-G", "-W", "-f", "-p", (folder_ / "key.pub").string(), "-s",
                (folder_ / "key.sec").string()});
}

std::string MinisignSigner::public_key_file() const { return minisign_file_text(folder_ / "key.pub"); }

std::string MinisignSigner::public_key_setting() const { return base64_of(public_key_file()); }

std::string MinisignSigner::signature_file(const fs::path& file, bool legacy, const std::string& trusted_comment) const {
  // Each call writes to this same path and reads it back before returning, so calls on one signer
  // must not overlap.
  const fs::path out = folder_ / "last.minisig";
  std::vector<std::string> argv{"/usr/bin/minisign", "-S", "-s", (folder_ / "key.sec").string(), "-m", file.string(),
                                "-x", out.string()};
  if (legacy) argv.push_back("-l");
  // Without -t minisign writes a default trusted comment of its own.
  if (!trusted_comment.empty()) {
    argv.push_back("-t");
    argv.push_back(trusted_comment);
  }
  run_minisign(argv);
  return minisign_file_text(out);
}

std::string MinisignSigner::signature(const fs::path& file, bool legacy, const std::string& trusted_comment) const {
  return base64_of(signature_file(file, legacy, trusted_comment));
}

}  // namespace corvane_testkit
