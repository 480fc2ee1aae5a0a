// The UI files compiled into the program (tools/embed_ui writes the table
// from frontend/manifest.txt) and how a request for one is answered: the
// file looked up with its fall-backs, its content type and, for a page, its
// content-security policy.
//
// Nothing is cached: every get() decompresses into a buffer of its own, so
// any thread may read at any time. The free functions read the program's
// table; `Assets` reads any table (tests build small ones).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_desktop/ui_asset_table.h"

namespace corvane_desktop::ui_assets {

inline constexpr std::string_view LOG_TARGET = "corvane_desktop::ui_assets";

// The policy's directives before the script hashes are added.
inline constexpr std::string_view DEFAULT_SRC = "'self'";
inline constexpr std::string_view SCRIPT_SRC = "'self'";
inline constexpr std::string_view STYLE_SRC = "'self' 'unsafe-inline'";
inline constexpr std::string_view IMG_SRC = "'self' data:";
inline constexpr std::string_view CONNECT_SRC = "'self' ipc:";

// One answered request.
struct Served {
  std::string key;           // the entry served, e.g. "/index.html"
  std::string content_type;  // "text/html", "text/javascript", "text/css", ...
  std::vector<std::uint8_t> body;
  std::optional<std::string> csp;  // the Content-Security-Policy of a page; none for other files
};

class Assets {
 public:
  explicit Assets(const Table& table) : table_(&table) {}

  // The decompressed bytes of `key`; nothing when the key is not in the
  // table or its bytes do not decompress.
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;
  std::span<const Entry> entries() const { return table_->entries; }
  // The table's script sources followed by the page's own ones.
  std::vector<std::string> hashes_for(std::string_view page) const;
  // The answer to a request path of the UI scheme; the error names the path
  // when not even "/index.html" can be served.
  std::expected<Served, std::string> serve(std::string_view path) const;
  // The policy header of a page.
  std::string csp_for(std::string_view page) const;

 private:
  const Table* table_;
};

// The program's table, written at build time.
const Table& product_table();

std::optional<std::vector<std::uint8_t>> get(std::string_view key);
std::span<const Entry> entries();
std::vector<std::string> hashes_for(std::string_view page);
std::expected<Served, std::string> serve(std::string_view path);

// The content type of a key by its extension.
std::string_view content_type_for(std::string_view key);

}  // namespace corvane_desktop::ui_assets
