// A signed update feed for the update tests: the HTTPS test server, a
// minisign key of the test's, and packages made with Python's tarfile.
//
//   UpdateFeed feed(temp.path());               // clients trust feed.server().ca_file()
//   feed.offer("0.0.104");                      // feed + signed package
//   auto factory = feed.updater_factory();      // updaters that read it
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "corvane_desktop/update_commands.h"
#include "corvane_testkit/minisign_signer.h"
#include "corvane_testkit/update_server.h"

namespace corvane_testkit {

// A program that prints `printed` (default: `version`) for --version and
// exits `code`; otherwise appends "started <version> <args>" to
// $CORVANE_STARTED_LOG.
std::string program_script(const std::string& version, const std::string& printed = {}, int code = 0);

// A tar.gz of `members` (JSON: name, type file|dir|link, data, mode,
// target), cut to `cut` bytes when given.
void make_package(const std::filesystem::path& out, const nlohmann::json& members,
                  std::optional<std::size_t> cut = std::nullopt);

// VERSION, bin/ and bin/corvane-desktop (program_script).
nlohmann::json good_members(const std::string& version, const std::string& printed = {}, int code = 0);

// An install root at `dir` (created) whose current version, 0.0.103 unless
// told otherwise, is program_script's program.
struct TestInstallRoot {
  explicit TestInstallRoot(const std::filesystem::path& dir, const std::string& version = "0.0.103");
  corvane_desktop::install_root::InstallRoot root;
  // What the current program prints for --version ("(none)" when it fails).
  std::string current_version() const;
  // Whether an unpacking's staging tree is left under versions/.
  bool staging_left() const;
};

class UpdateFeed {
 public:
  // Serves and signs from folders under `dir` (which must exist).
  explicit UpdateFeed(const std::filesystem::path& dir);

  // Serves a signed package of `version` at /pkg/<version> and the feed
  // offering it at `feed_path`.
  void offer(const std::string& version, const std::string& feed_path = "/updates/latest.json",
             bool serve_package = true);
  // The feed answers 204 (no update).
  void offer_nothing(const std::string& feed_path = "/updates/latest.json");

  // Updaters reading this feed with this signer's key (running 0.0.103
  // unless told otherwise).
  corvane_desktop::update_commands::UpdaterFactory updater_factory(std::string current = "0.0.103") const;

  UpdateServer& server() { return server_; }
  const MinisignSigner& signer() const { return signer_; }

 private:
  std::filesystem::path dir_;
  UpdateServer server_;
  MinisignSigner signer_;
};

}  // namespace corvane_testkit
