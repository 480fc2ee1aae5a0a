/*
 * Keeps the RDP profiles as one JSON document under a single state key. Loading runs from the
 * stored text through parse_document to a vector, and saving turns the whole vector back into
 * text. An edit is therefore load_all, a change to the vector, then save_all, and the caller must
 * hold edit_lock across all three, since none of these functions takes it.
 */
#include "corvane_desktop/rdp/store.h"

#include "corvane_core/json_indented.h"
#include "corvane_core/storage.h"
#include "corvane_core/text.h"

namespace corvane_desktop::rdp::store {

namespace json = corvane_core::json;
using profile::Json;

namespace {
constexpr std::uint32_t kVersion = 1;
}

profile::Result<std::vector<RdpProfile>> parse_document(std::string_view text) {
  text = corvane_core::text::trim_unicode_whitespace(text);
  if (text.empty()) return std::vector<RdpProfile>{};
  const auto unreadable = [](const std::string& why) {
    return std::unexpected(std::string(kKey) + " is not readable: " + why);
  };
  auto doc = json::parse(text, json::DuplicateKeys::Keep);
  if (!doc) return unreadable(doc.error());
  json::RecordReader r(*doc, "profile document");
  std::uint32_t version = 0;
  std::vector<RdpProfile> profiles;
  // Without a version the value stays 0, which passes the check further down.
  r.optional("version", version);
  r.field("profiles", false, [&](const Json& v) -> json::Expected<void> {
    if (!v.is_array()) return std::unexpected(std::string("profiles: expected an array"));
    std::size_t index = 0;
    for (const auto& element : v) {
      auto p = profile::read_profile(element);
      // One bad element fails the whole load, so a shortened list can't later be saved over the
      // full one. A bad second element is reported as profiles[1].
      if (!p) return std::unexpected("profiles[" + std::to_string(index) + "]: " + p.error());
      profiles.push_back(std::move(*p));
      ++index;
    }
    return {};
  });
  if (!r.ok()) return unreadable(*r.error());
  // Schemas 0 and 1 are accepted. Schema 2 is an error, which stops a load, edit and save from
  // rewriting it.
  if (version > kVersion) {
    return std::unexpected(std::string(kKey) + " was written by a newer version of Corvane (schema " +
                           std::to_string(version) + " > " + std::to_string(kVersion) +
                           "); this build will not modify it");
  }
  return profiles;
}

profile::Result<std::string> document_text(const std::vector<RdpProfile>& profiles) {
  Json doc = Json::object();
  doc["version"] = kVersion;
  doc["profiles"] = Json::array();
  for (const auto& p : profiles) doc["profiles"].push_back(profile::to_json(p));
  return json::dump_indented(doc);
}

profile::Result<std::vector<RdpProfile>> load_all() {
  auto text = corvane_core::storage::read_state(kKey);
  if (!text) {
    // Only a missing entry counts as an empty list. Other read failures stay errors, or the next
    // save would replace profiles that merely couldn't be read.
    if (text.error().not_found()) return std::vector<RdpProfile>{};
    return std::unexpected("could not read " + std::string(kKey) + ": " + text.error().to_string());
  }
  return parse_document(*text);
}

profile::Result<void> save_all(const std::vector<RdpProfile>& profiles) {
  auto text = document_text(profiles);
  if (!text) return std::unexpected(text.error());
  if (auto w = corvane_core::storage::write_state(kKey, *text); !w) {
    return std::unexpected("could not write " + std::string(kKey) + ": " + w.error().to_string());
  }
  return {};
}

// A profile with the same id is replaced where it stands, so the order of the list is kept; a new
// id goes to the end.
void upsert(std::vector<RdpProfile>& list, RdpProfile p) {
  for (auto& existing : list) {
    if (existing.id == p.id) {
      existing = std::move(p);
      return;
    }
  }
  list.push_back(std::move(p));
}

void remove(std::vector<RdpProfile>& list, const std::string& id) {
  std::erase_if(list, [&](const RdpProfile& p) { return p.id == id; });
}

// One mutex for the whole process, created on first use. It is not recursive, so code that already
// holds it must not lock it again.
std::mutex& edit_lock() {
  static std::mutex mu;
  return mu;
}

}  // namespace corvane_desktop::rdp::store
