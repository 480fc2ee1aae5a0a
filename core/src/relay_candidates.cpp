/*
 * Builds the list of candidate relay URLs from one of three sources. load reads the stored values,
 * and plan, which reads no storage, takes the first source that applies and then trims, filters
 * and deduplicates its entries in order. The sources are not merged.
 */
#include "corvane_core/relay_candidates.h"

#include <algorithm>

#include "corvane_core/json.h"
#include "corvane_core/recovery.h"
#include "corvane_core/storage.h"
#include "corvane_core/text.h"

namespace corvane_core::relay_candidates {
namespace {

// The relay URL setting: the trimmed "relay-url" value, none when it is
// missing, unreadable or blank.
std::optional<std::string> relay_url_setting() {
  auto value = storage::read_state("relay-url");
  if (!value || value->empty()) return std::nullopt;
  return std::move(*value);
}

std::vector<std::string> provisioned_from(const std::string& text) {
  auto doc = json::parse(text);
  std::vector<std::string> urls;
  if (!doc || !json::read_into(*doc, urls)) return {};
  return urls;
}

}  // namespace

std::vector<std::string> plan(const std::optional<std::string>& setting,
                              const std::optional<std::vector<std::string>>& provisioned, std::string_view fallback) {
  std::vector<std::string> source;
  if (setting && !text::trim_unicode_whitespace(*setting).empty()) {
    source.push_back(*setting);
  } else if (provisioned) {
    // An empty provisioned list still counts as present, so it gives no candidates instead of the
    // fallback.
    source = *provisioned;
  } else if (!recovery::is_recovery_name(fallback)) {
    source.emplace_back(fallback);
  }

  std::vector<std::string> kept;
  for (const auto& entry : source) {
    // The cap counts kept URLs, so refused and repeated entries use up no place.
    if (kept.size() == MAX_CANDIDATES) break;
    std::string url(text::trim_unicode_whitespace(entry));
    if (!url.starts_with("ws://") && !url.starts_with("wss://")) continue;
    if (std::ranges::find(kept, url) != kept.end()) continue;
    kept.push_back(std::move(url));
  }
  return kept;
}

std::vector<std::string> load(std::string_view fallback) {
  std::optional<std::vector<std::string>> provisioned;
  auto text = storage::read_state("relay-candidates");
  if (text) {
    provisioned = provisioned_from(*text);
  } else if (!text.error().not_found()) {
    // A stored list that cannot be read becomes an empty one, which keeps plan from using the
    // fallback.
    provisioned.emplace();
  }
  return plan(relay_url_setting(), provisioned, fallback);
}

}  // namespace corvane_core::relay_candidates
