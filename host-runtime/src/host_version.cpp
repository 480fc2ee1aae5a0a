// The build's version handed to the engine and the dotted-version parser.
#include "corvane_core/text.h"
#include "corvane_host_core/control.h"
#include "corvane_host_runtime/host_runtime.h"

namespace corvane_host_runtime::host_runtime {

void set_host_build(HostBuild build) {
  // Formatting reads build.version and build.tag, so it has to come before the move on the next
  // line, which may leave both emptied.
  corvane_host_core::control::set_advertised_host_version(format_host_version(build.version, build.tag));
  HOST_BUILD.set_once(std::move(build));
}

std::string host_version() { return HOST_BUILD.version(); }

namespace dotted_version_ordering {

// Splits on dots after dropping everything from the first '+' and trimming, so "1.20.3+7" gives
// {1, 20, 3}. One piece that parse_u64 refuses fails the whole text rather than yielding a partial
// list.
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

}  // namespace corvane_host_runtime::host_runtime
