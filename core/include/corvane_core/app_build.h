// The build this process runs and the relay URL in force: what both roles
// report and connect to, kept once per process.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvane_core::app_build {

// The build this process runs: the dotted application version and an
// optional build tag (the desktop passes its source revision).
struct AppBuild {
  std::string version;
  std::optional<std::string> tag;
  friend bool operator==(const AppBuild&, const AppBuild&) = default;
};

// The version alone when the tag is absent, empty or exactly "unknown";
// otherwise version "+" tag.
std::string format_app_version(std::string_view version, const std::optional<std::string>& tag);

// A cell that keeps the first build it is given.
class AppBuildCell {
 public:
  // Keeps `build` when the cell is empty; true when it was kept.
  bool set_once(AppBuild build);
  std::optional<AppBuild> get() const;
  // "0.1.0" while empty, else format_app_version of the kept build.
  std::string version() const;

 private:
  mutable std::mutex mu_;
  std::optional<AppBuild> build_;
};

// The build of this process, kept by the first set_once.
inline AppBuildCell APP_BUILD;

// The relay this build connects to when no override is stored.
inline constexpr std::string_view DEFAULT_RELAY_URL = "wss://relay.corvane.app/ws";
static_assert(DEFAULT_RELAY_URL.size() == 26);

// The override trimmed when that leaves text, else the default.
std::string resolve_relay_url(const std::optional<std::string>& override_url);

// resolve_relay_url of the stored "relay-url" setting, read afresh.
std::string effective_relay_url();

}  // namespace corvane_core::app_build
