// The updater: reads the update server's feed, and downloads and verifies
// a release's package.
//
//   auto updater = updater::Builder(updater::configured()).build();
//   auto release = updater->check();            // an update, none, or an error
//   auto package = updater->download(*release->value(), on_chunk, on_finish);
//
// The feed is one JSON object (a repeated key refuses it):
//   {"version": "0.0.104", "notes": "...", "pub_date": "...",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<Base64 of the .minisig text>",
//                                   "size": 1234}}}
// HTTP 204, no entry for this platform, or a release the version comparison
// does not take (by default: not above the running build) is no update.
//
// A package is streamed to a private file under the cache folder
// ($XDG_CACHE_HOME/corvane-desktop/updates) beside a record of its URL and
// ETag, so the next download of the same URL resumes (Range with If-Range);
// it is checked against the signing key once whole. A package that fails
// the check is deleted. The blocking calls (check, download) run on the
// caller's thread: callers on the async runtime use its blocking pool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_core/hash.h"
#include "corvane_core/http.h"
#include "corvane_core/minisign.h"

namespace corvane_desktop::updater {

inline constexpr std::string_view LOG_TARGET = "corvane_desktop::updater";

// The update server this build reads when no "update-server" setting is stored.
inline constexpr std::string_view DEFAULT_UPDATE_SERVER = "updates.corvane.app";
// The platform's entry in the feed.
inline constexpr std::string_view PLATFORM = "linux-x86_64";
inline constexpr std::uint64_t MAX_PACKAGE_BYTES = 536870912;
// The most of a feed that is read: a longer one ends its transfer there and
// the check fails ("the update feed is larger than 4194304 bytes").
inline constexpr std::size_t MAX_FEED_BYTES = 4 << 20;
// The longest release notes a feed or the versions list may carry; longer
// ones refuse the document they are in.
inline constexpr std::size_t MAX_RELEASE_NOTES_BYTES = 1 << 20;
inline constexpr std::string_view NO_SIGNING_KEY = "no update signing key is configured";
// A download fails after this long without a byte.
inline constexpr std::chrono::seconds DOWNLOAD_STALL_LIMIT{30};

struct Config {
  std::string server{DEFAULT_UPDATE_SERVER};  // host, or host:port
  std::string public_key;                      // Base64 of the two-line key file; empty: none
  std::vector<corvane_core::http::Header> headers;
  std::chrono::milliseconds timeout{20'000};  // of a feed request
  std::string proxy;                           // empty: the environment's
  std::uint64_t max_package_bytes = MAX_PACKAGE_BYTES;
};

// The running build's version: the host build's dotted version (set by the
// program's entry), without a build tag.
std::string build_version();

// The build's key (CORVANE_UPDATE_PUBLIC_KEY at compile time; may be empty).
std::string_view compiled_public_key();

// The configuration from the settings "update-server" and
// "update-public-key" (trimmed; missing or blank: the compiled-in values).
Config configured();

// "https://<server>/updates/latest.json".
std::string feed_url(std::string_view server);

struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;  // Base64 of the signature file
  std::optional<std::uint64_t> size;
};

// Reads a feed's body. Nothing when the feed has no entry for PLATFORM.
// Notes longer than MAX_RELEASE_NOTES_BYTES refuse the feed.
std::expected<std::optional<Release>, std::string> parse_feed(std::string_view body);

// Whether `release` counts as an update of the running `current` version.
using VersionComparison = std::function<bool(std::string_view current, const Release& release)>;

// The default comparison: the release's dotted version is above the
// current one (numbers compared in order, a missing number read as 0).
bool newer_than_current(std::string_view current, const Release& release);

// A downloaded, verified package: a file that is deleted (with its record)
// when the Package goes away.
class Package {
 public:
  Package(std::filesystem::path path, std::uint64_t size, corvane_core::hash::Sha256 sha256);
  ~Package();
  Package(Package&& other) noexcept;
  Package& operator=(Package&& other) noexcept;
  Package(const Package&) = delete;
  Package& operator=(const Package&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t size() const { return size_; }
  const corvane_core::hash::Sha256& sha256() const { return sha256_; }

 private:
  std::filesystem::path path_;
  std::uint64_t size_ = 0;
  corvane_core::hash::Sha256 sha256_{};
};

// (bytes received in this piece, the whole package's size when known)
using OnChunk = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;
using OnFinish = std::function<void()>;

class Updater {
 public:
  // The feed's offer: an update, none, or the error text.
  std::expected<std::optional<Release>, std::string> check() const;
  // Downloads `release`'s package (resuming an earlier part of the same
  // URL) and verifies it.
  std::expected<Package, std::string> download(const Release& release, const OnChunk& on_chunk = {},
                                               const OnFinish& on_finish = {}) const;

  const Config& config() const { return config_; }
  const std::vector<std::string>& endpoints() const { return endpoints_; }
  const std::string& current_version() const { return current_; }

  // Where packages are kept ($XDG_CACHE_HOME/corvane-desktop/updates).
  static std::filesystem::path package_dir();

 private:
  friend class Builder;
  Updater() = default;
  Config config_;
  std::vector<std::string> endpoints_;
  std::string current_;
  VersionComparison comparison_;
  corvane_core::minisign::PublicKey key_;
};

class Builder {
 public:
  // Endpoints: the configured server's feed; the current version: the
  // build's.
  explicit Builder(Config config);
  // Replaces the feed endpoints; every URL must be https.
  std::expected<void, std::string> endpoints(std::vector<std::string> urls);
  Builder& version_comparator(VersionComparison comparison);
  Builder& current_version(std::string version);
  // Fails without a usable signing key.
  std::expected<Updater, std::string> build() const;

 private:
  Config config_;
  std::vector<std::string> endpoints_;
  std::string current_;
  VersionComparison comparison_;
};

}  // namespace corvane_desktop::updater
