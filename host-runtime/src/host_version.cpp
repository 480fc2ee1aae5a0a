// The build's version text, the dotted-version parser and the relay URL in
// force.
#include "corvane_core/settings.h"
#include "corvane_core/text.h"
#include "corvane_host_core/control.h"
#include "corvane_host_runtime/host_runtime.h"

namespace corvane_host_runtime::host_runtime {

std::string format_host_version(std::string_view version, const std::optional<std::string>& tag) {
  if (!tag || tag->empty() || *tag == "unknown") return std::string(version);
  std::string out(version);
  out += '+';
  out += *tag;
  return out;
}

bool HostBuildCell::set_once(HostBuild build) {
  std::lock_guard lock(mu_);
  if (build_) return false;
  build_ = std::move(build);
  return true;
}

std::optional<HostBuild> HostBuildCell::get() const {
  std::lock_guard lock(mu_);
  return build_;
}

std::string HostBuildCell::version() const {
  std::lock_guard lock(mu_);
  if (!build_) return "0.1.0";
  return format_host_version(build_->version, build_->tag);
}

void set_host_build(HostBuild build) {
  corvane_host_core::control::set_advertised_host_version(format_host_version(build.version, build.tag));
  HOST_BUILD.set_once(std::move(build));
}

std::string host_version() { return HOST_BUILD.version(); }

namespace dotted_version_ordering {

std::optional<std::vector<std::uint64_t>> parts(std::string_view text) {
  if (const auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  text = corvane_core::text::trim_unicode_whitespace(text);
  if (text.empty()) return std::nullopt;
  std::vector<std::uint64_t> out;
  for (;;) {
    const auto dot = text.find('.');
    const auto piece = text.substr(0, dot);
    auto number = corvane_core::text::parse_u64(piece);
    if (!number) return std::nullopt;
    out.push_back(*number);
    if (dot == std::string_view::npos) break;
    text = text.substr(dot + 1);
  }
  return out;
}

}  // namespace dotted_version_ordering

std::string resolve_relay_url(const std::optional<std::string>& override_url) {
  if (override_url) {
    const auto trimmed = corvane_core::text::trim_unicode_whitespace(*override_url);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string(DEFAULT_RELAY_URL);
}

std::string effective_relay_url() { return resolve_relay_url(corvane_core::storage::load_relay_url()); }

}  // namespace corvane_host_runtime::host_runtime
