// The build's version text and the relay URL in force.
#include "corvane_core/app_build.h"

#include "corvane_core/settings.h"
#include "corvane_core/text.h"

namespace corvane_core::app_build {

// Version "1.4.0" with tag "beta" gives "1.4.0+beta"; a missing, empty or "unknown" tag leaves the
// version bare.
std::string format_app_version(std::string_view version, const std::optional<std::string>& tag) {
  if (!tag || tag->empty() || *tag == "unknown") return std::string(version);
  std::string out(version);
  out += '+';
  out += *tag;
  return out;
}

// The check and the store share one lock, so of several racing callers exactly one gets true and
// later builds are discarded.
bool AppBuildCell::set_once(AppBuild build) {
  std::lock_guard lock(mu_);
  if (build_) return false;
  build_ = std::move(build);
  return true;
}

std::optional<AppBuild> AppBuildCell::get() const {
  std::lock_guard lock(mu_);
  return build_;
}

// Falls back to a fixed version until set_once has stored a build.
std::string AppBuildCell::version() const {
  std::lock_guard lock(mu_);
  if (!build_) return "0.1.0";
  return format_app_version(build_->version, build_->tag);
}

// An override of nothing but white space counts as unset; otherwise its trimmed text is used
// unchecked.
std::string resolve_relay_url(const std::optional<std::string>& override_url) {
  if (override_url) {
    const auto trimmed = corvane_core::text::trim_unicode_whitespace(*override_url);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string(DEFAULT_RELAY_URL);
}

std::string effective_relay_url() { return resolve_relay_url(corvane_core::storage::load_relay_url()); }

}  // namespace corvane_core::app_build
