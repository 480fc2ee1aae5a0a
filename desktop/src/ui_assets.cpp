/*
 * Answers UI requests from a table of brotli-compressed files. Assets::serve decodes the path,
 * tries a fixed list of keys through get, and returns the first hit with its content type and, for
 * HTML, a content security policy built from the script hashes. Every get decompresses the entry
 * again, as nothing is cached here. The free functions at the end do the same on the product
 * table.
 */
#include "corvane_desktop/ui_assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>

#include "corvane_core/logging.h"
#include "corvane_core/text.h"

namespace corvane_desktop::ui_assets {

namespace logging = corvane_core::logging;

namespace {

constexpr std::size_t CHUNK = 4096;

// Streams the entry through the decoder in 4,096-byte pieces, the output
// first sized to the compressed length.
std::optional<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> compressed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(compressed.size());
  std::array<std::uint8_t, CHUNK> in_buf{};
  std::array<std::uint8_t, CHUNK> out_buf{};
  std::size_t offset = 0;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  std::size_t avail_in = 0;
  const std::uint8_t* next_in = in_buf.data();
  while (true) {
    // New input is loaded only when the decoder asks for it. When it asks for more output room
    // instead, avail_in and next_in keep their place in in_buf, and overwriting the buffer then
    // would lose unread bytes.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      // An empty entry also ends here, on the first round; result still says more input is needed,
      // so whole comes out false.
      if (offset >= compressed.size()) break;  // truncated
      avail_in = std::min(CHUNK, compressed.size() - offset);
      std::copy_n(compressed.begin() + static_cast<std::ptrdiff_t>(offset), avail_in, in_buf.begin());
      offset += avail_in;
      next_in = in_buf.data();
    }
    std::size_t avail_out = out_buf.size();
    std::uint8_t* next_out = out_buf.data();
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // The decoder has moved next_out forward, so this range is exactly what the round produced.
    out.insert(out.end(), out_buf.data(), next_out);
    if (result == BROTLI_DECODER_RESULT_ERROR || result == BROTLI_DECODER_RESULT_SUCCESS) break;
  }
  // Bytes after the end of the stream count as failure. If a 5,000-byte entry's stream ends at
  // byte 4,990, offset is 5,000 but avail_in is 10, and the entry is refused.
  const bool whole = result == BROTLI_DECODER_RESULT_SUCCESS && avail_in == 0 && offset == compressed.size();
  BrotliDecoderDestroyInstance(state);
  if (!whole) return std::nullopt;
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes its byte; a "%" not followed by two hex digits stays.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The bound keeps both digits inside the text. Decoding is a single pass: "%41" gives 4 * 16 +
    // 1 = 65, "A", while "%2541" gives "%41" and is not decoded again.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

// The suffix match is case-sensitive, so a key ending in ".HTML" gets the fallback type.
std::string_view content_type_for(std::string_view key) {
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type TYPES[] = {
      {".html", "text/html"},       {".js", "text/javascript"},  {".css", "text/css"},
      {".svg", "image/svg+xml"},    {".png", "image/png"},       {".json", "application/json"},
      {".ico", "image/x-icon"},     {".woff2", "font/woff2"},
  };
  for (const auto& t : TYPES)
    if (key.ends_with(t.ext)) return t.type;
  return "application/octet-stream";
}

// An unknown key and an entry that does not decompress both give nullopt, so serve treats them
// alike and tries its next candidate.
std::optional<std::vector<std::uint8_t>> Assets::get(std::string_view key) const {
  const auto index = find_entry(*table_, key);
  if (!index) return std::nullopt;
  return decompress(table_->entries[*index].brotli);
}

// The table-wide hashes come first, then those of the matching page. The page is compared as a
// full key, leading slash included, because csp_for passes it on from serve.
std::vector<std::string> Assets::hashes_for(std::string_view page) const {
  std::vector<std::string> out(table_->script_hashes.begin(), table_->script_hashes.end());
  for (const auto& p : table_->pages)
    if (p.page == page) out.insert(out.end(), p.hashes.begin(), p.hashes.end());
  return out;
}

// Hashes are joined as they stand, so the table must hold them in the form a script-src list
// expects, quotes included.
std::string Assets::csp_for(std::string_view page) const {
  std::string script = std::string(SCRIPT_SRC);
  for (const auto& h : hashes_for(page)) script += " " + h;
  return "default-src " + std::string(DEFAULT_SRC) + "; script-src " + script + "; style-src " +
         std::string(STYLE_SRC) + "; img-src " + std::string(IMG_SRC) + "; connect-src " + std::string(CONNECT_SRC);
}

std::expected<Served, std::string> Assets::serve(std::string_view path) const {
  std::string_view raw = path;
  // One trailing slash goes before decoding and one leading slash after it: "/settings/" becomes
  // "settings", and "/" becomes empty and then "index.html".
  if (raw.ends_with('/')) raw.remove_suffix(1);
  std::string name = corvane_core::text::to_utf8_lossy(percent_decode(raw));
  if (name.empty()) name = "index.html";
  else if (name.front() == '/') name.erase(0, 1);
  // An exact file wins over a page of that name, then a folder's index. The last key means an
  // unknown path is answered with the start page, so served.key can differ from the request.
  const std::string candidates[] = {"/" + name, "/" + name + ".html", "/" + name + "/index.html", "/index.html"};
  for (const auto& key : candidates) {
    auto body = get(key);
    if (!body) {
      logging::debug(LOG_TARGET, "asset not found", {{"key", key}});
      continue;
    }
    Served served;
    served.key = key;
    served.content_type = std::string(content_type_for(key));
    served.body = std::move(*body);
    // The policy is looked up under the key that matched, not the requested path, so the start
    // page served for an unknown path still gets its own hashes.
    if (key.ends_with(".html")) served.csp = csp_for(key);
    return served;
  }
  // Reached only when even /index.html is absent or does not decompress.
  logging::error(LOG_TARGET, "no UI file answers the request", {{"path", std::string(path)}});
  return std::unexpected("no UI file answers " + std::string(path));
}

std::optional<std::vector<std::uint8_t>> get(std::string_view key) { return Assets(product_table()).get(key); }
std::span<const Entry> entries() { return product_table().entries; }
std::vector<std::string> hashes_for(std::string_view page) { return Assets(product_table()).hashes_for(page); }
std::expected<Served, std::string> serve(std::string_view path) { return Assets(product_table()).serve(path); }

}  // namespace corvane_desktop::ui_assets
