/*
 * Packs clipboard text into a msgpack array of session id, text and, for sensitive text only, a
 * third string of comma-separated marks. Decoding applies the same size cap and treats a third
 * element that is not a string as no mark, so the text still arrives.
 */
#include "corvane_proto/clipboard.h"

#include "corvane_core/text.h"

namespace corvane_proto::clipboard {

namespace {

constexpr std::string_view kSensitive = "sensitive";

bool has_sensitive_mark(std::string_view marks) {
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = marks.find(',', start);
    const std::string_view piece = marks.substr(start, comma == std::string_view::npos ? marks.npos : comma - start);
    // Whole trimmed pieces are compared: "a, sensitive" matches, "insensitive" does not.
    if (corvane_core::text::trim_unicode_whitespace(piece) == kSensitive) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

}  // namespace

std::optional<Bytes> encode_marked(std::string_view session_id, std::string_view text, bool sensitive) {
  if (text.size() > MAX_CLIPBOARD_TEXT_BYTES) return std::nullopt;
  // The 24 spare bytes cover the headers and the mark: 1 + 5 + 5 + 10 = 21 at most.
  msgpack::Writer w(session_id.size() + text.size() + 24);
  w.array_header(sensitive ? 3 : 2);
  w.str(session_id).str(text);
  if (sensitive) w.str(kSensitive);
  return std::move(w).take();
}

std::optional<MarkedText> decode_marked(ByteView body) {
  const auto e = read_body(body);
  if (!e || e->size() < 2) return std::nullopt;
  auto session = v_string((*e)[0]);
  auto text = v_string((*e)[1]);
  if (!session || !text || text->size() > MAX_CLIPBOARD_TEXT_BYTES) return std::nullopt;
  bool sensitive = false;
  if (e->size() > 2) {
    if (const auto marks = v_string((*e)[2])) sensitive = has_sensitive_mark(*marks);
  }
  return MarkedText{std::move(*session), std::move(*text), sensitive};
}

}  // namespace corvane_proto::clipboard
