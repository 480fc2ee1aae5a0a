/*
 * Turns the six blob transfer messages into positional MessagePack arrays and back, and cleans
 * file names into a bounded form. Every body begins with the session id and the transfer id; the
 * encoders append their own fields, and the decoders read them by index and return nullopt when
 * the array is too short or a required field is bad. Optional fields sit at the end of the array,
 * so leaving them out does not shift the others. decode_message picks the decoder for a message
 * type, and message_type gives the type back from a decoded message. The name functions share no
 * state with the codecs.
 */
#include "corvane_proto/blob.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "corvane_core/text.h"
#include "corvane_proto/message_type.h"

namespace corvane_proto::blob {

// The return after the switch covers a value outside the listed enumerators, which a cast from an
// integer can produce.
std::string_view kind_name(BlobKind kind) noexcept {
  switch (kind) {
    case BlobKind::ClipboardPng: return "ClipboardPng";
    case BlobKind::File: return "File";
  }
  return "Unknown";
}

std::string_view abort_by_name(AbortBy by) noexcept {
  switch (by) {
    case AbortBy::Sender: return "Sender";
    case AbortBy::Receiver: return "Receiver";
    case AbortBy::Policy: return "Policy";
  }
  return "Unknown";
}

// ---------------------------------------------------------------- encoding

namespace {

// Writes the array header for count elements and then elements 0 and 1. The caller must append
// exactly count - 2 more values, because the header is already written and nothing here corrects
// it later.
msgpack::Writer head(std::uint32_t count, std::string_view session_id, std::uint32_t xfer_id,
                     std::size_t reserve = 0) {
  msgpack::Writer w(reserve + session_id.size() + 16);
  w.array_header(count);
  w.str(session_id);
  w.uint(xfer_id);
  return w;
}

ByteView view_of(const Sha256& d) { return ByteView(d.data(), d.size()); }

}  // namespace

// Applies the same size and chunk size limits as decode_offer, so an offer the other side would
// reject for them already fails here with nullopt.
std::optional<Bytes> encode_offer(const BlobOffer& o) {
  if (o.size > MAX_BLOB_BYTES) return std::nullopt;
  if (o.chunk_bytes < 1 || o.chunk_bytes > MAX_BLOB_CHUNK_BYTES) return std::nullopt;
  const bool with_dest = !o.dest_root.empty() || !o.dest_dir.empty() || o.sensitive;
  // The body has 8 elements, 10 with a destination and 11 with the sensitive flag. Decoding goes
  // by position, so a sensitive offer writes both destination strings even when they are empty,
  // which keeps the flag at index 10.
  const std::uint32_t count = o.sensitive ? 11 : with_dest ? 10 : 8;
  auto w = head(count, o.session_id, o.xfer_id, o.name.size() + o.mime.size() + 64);
  w.uint(static_cast<std::uint8_t>(o.kind)).str(o.name).str(o.mime).uint(o.size).bin(view_of(o.sha256));
  w.uint(o.chunk_bytes);
  if (with_dest) w.str(o.dest_root).str(o.dest_dir);
  if (o.sensitive) w.boolean(true);
  return std::move(w).take();
}

Bytes encode_accept(const BlobAccept& a) {
  auto w = head(6, a.session_id, a.xfer_id, a.reason.size() + 16);
  w.boolean(a.accepted).uint(a.start_index).uint(a.window).str(a.reason);
  return std::move(w).take();
}

// A chunk without data is refused here and again in decode_chunk, so a chunk message carries at
// least one byte.
std::optional<Bytes> encode_chunk(const BlobChunk& c) {
  if (c.data.empty() || c.data.size() > MAX_BLOB_CHUNK_BYTES) return std::nullopt;
  auto w = head(4, c.session_id, c.xfer_id, c.data.size() + 8);
  w.uint(c.index).bin(c.data);
  return std::move(w).take();
}

Bytes encode_ack(const BlobAck& a) {
  // MessagePack needs at most 5 bytes for a 32-bit integer, one type byte and four of value. Three
  // missing indices thus ask for 3 * 5 + 8 = 23 bytes on top of what head adds.
  auto w = head(4, a.session_id, a.xfer_id, a.missing.size() * 5 + 8);
  w.uint(a.next_needed);
  w.array_header(static_cast<std::uint32_t>(a.missing.size()));
  for (const auto m : a.missing) w.uint(m);
  return std::move(w).take();
}

Bytes encode_done(const BlobDone& d) {
  auto w = head(4, d.session_id, d.xfer_id, d.detail.size() + 4);
  w.boolean(d.ok).str(d.detail);
  return std::move(w).take();
}

Bytes encode_abort(const BlobAbort& a) {
  auto w = head(4, a.session_id, a.xfer_id, a.reason.size() + 4);
  w.uint(static_cast<std::uint8_t>(a.by)).str(a.reason);
  return std::move(w).take();
}

// ---------------------------------------------------------------- decoding

namespace {

// Checks only a minimum, so longer arrays pass. After a successful result the caller may index
// directly below minimum; later positions have to go through element or optional_text.
std::optional<std::vector<Value>> open(ByteView body, std::size_t minimum) {
  auto items = read_body(body);
  if (!items || items->size() < minimum) return std::nullopt;
  return items;
}

// An optional trailing string: taken when it is valid UTF-8, else empty.
std::string optional_text(std::span<const Value> e, std::size_t i) {
  const Value* v = element(e, i);
  if (!v) return {};
  return v_string(*v).value_or(std::string());
}

}  // namespace

std::optional<BlobOffer> decode_offer(ByteView body) {
  const auto e = open(body, 8);
  if (!e) return std::nullopt;
  const auto digest = (*e)[6].as_bin();
  // The length must be checked before the std::copy further down, which writes as many bytes into
  // o.sha256 as the digest holds.
  if (!digest || digest->size() != 32) return std::nullopt;
  const auto chunk_bytes = v_int<std::uint32_t>((*e)[7]);
  if (!chunk_bytes || *chunk_bytes < 1 || *chunk_bytes > MAX_BLOB_CHUNK_BYTES) return std::nullopt;
  // A size of 0 passes at this level; validate_shape in the engine turns it down.
  const auto size = v_int<std::uint64_t>((*e)[5]);
  if (!size || *size > MAX_BLOB_BYTES) return std::nullopt;
  auto session = v_string((*e)[0]);
  const auto xfer = v_int<std::uint32_t>((*e)[1]);
  const auto kind = v_int<std::uint8_t>((*e)[2]);
  auto name = v_string((*e)[3]);
  auto mime = v_string((*e)[4]);
  // The kind is compared with 1 and 2 before the cast, so no other number becomes a BlobKind.
  if (!session || !xfer || !kind || (*kind != 1 && *kind != 2) || !name || !mime) return std::nullopt;
  BlobOffer o;
  o.session_id = std::move(*session);
  o.xfer_id = *xfer;
  o.kind = static_cast<BlobKind>(*kind);
  o.name = std::move(*name);
  o.mime = std::move(*mime);
  o.size = *size;
  std::copy(digest->begin(), digest->end(), o.sha256.begin());
  o.chunk_bytes = *chunk_bytes;
  o.dest_root = optional_text(*e, 8);
  o.dest_dir = optional_text(*e, 9);
  const Value* sensitive = element(*e, 10);
  o.sensitive = sensitive ? v_bool(*sensitive).value_or(false) : false;
  return o;
}

// The encoder writes 6 elements but 5 are enough here: the reason at index 5 may be absent and
// then reads as empty. decode_done and decode_abort treat their last text the same way, with a
// minimum of 3.
std::optional<BlobAccept> decode_accept(ByteView body) {
  const auto e = open(body, 5);
  if (!e) return std::nullopt;
  auto session = v_string((*e)[0]);
  const auto xfer = v_int<std::uint32_t>((*e)[1]);
  const auto accepted = v_bool((*e)[2]);
  const auto start = v_int<std::uint32_t>((*e)[3]);
  const auto window = v_int<std::uint16_t>((*e)[4]);
  if (!session || !xfer || !accepted || !start || !window) return std::nullopt;
  return BlobAccept{std::move(*session), *xfer, *accepted, *start, *window, optional_text(*e, 5)};
}

std::optional<BlobChunk> decode_chunk(ByteView body) {
  const auto e = open(body, 4);
  if (!e) return std::nullopt;
  const auto data = (*e)[3].as_bin();
  if (!data || data->empty() || data->size() > MAX_BLOB_CHUNK_BYTES) return std::nullopt;
  auto session = v_string((*e)[0]);
  const auto xfer = v_int<std::uint32_t>((*e)[1]);
  const auto index = v_int<std::uint32_t>((*e)[2]);
  if (!session || !xfer || !index) return std::nullopt;
  return BlobChunk{std::move(*session), *xfer, *index, Bytes(data->begin(), data->end())};
}

std::optional<BlobAck> decode_ack(ByteView body) {
  const auto e = open(body, 4);
  if (!e) return std::nullopt;
  const auto* list = (*e)[3].as_array();
  if (!list) return std::nullopt;
  std::vector<std::uint32_t> missing;
  missing.reserve(list->size());  // already read, so bounded by the body
  for (const auto& item : *list) {
    // One entry that cannot be read as a 32-bit index rejects the whole acknowledgement instead of
    // shortening the list.
    const auto m = v_int<std::uint32_t>(item);
    if (!m) return std::nullopt;
    missing.push_back(*m);
  }
  auto session = v_string((*e)[0]);
  const auto xfer = v_int<std::uint32_t>((*e)[1]);
  const auto next = v_int<std::uint32_t>((*e)[2]);
  if (!session || !xfer || !next) return std::nullopt;
  return BlobAck{std::move(*session), *xfer, *next, std::move(missing)};
}

std::optional<BlobDone> decode_done(ByteView body) {
  const auto e = open(body, 3);
  if (!e) return std::nullopt;
  auto session = v_string((*e)[0]);
  const auto xfer = v_int<std::uint32_t>((*e)[1]);
  const auto ok = v_bool((*e)[2]);
  if (!session || !xfer || !ok) return std::nullopt;
  return BlobDone{std::move(*session), *xfer, *ok, optional_text(*e, 3)};
}

std::optional<BlobAbort> decode_abort(ByteView body) {
  const auto e = open(body, 3);
  if (!e) return std::nullopt;
  auto session = v_string((*e)[0]);
  const auto xfer = v_int<std::uint32_t>((*e)[1]);
  const auto by = v_int<std::uint8_t>((*e)[2]);
  if (!session || !xfer || !by || *by < 1 || *by > 3) return std::nullopt;
  return BlobAbort{std::move(*session), *xfer, static_cast<AbortBy>(*by), optional_text(*e, 3)};
}

// ---------------------------------------------------------------- names

std::string_view truncate_bytes(std::string_view text, std::size_t max) noexcept {
  if (text.size() <= max) return text;
  // The text is longer than max here, so text[cut] is in range. With the bytes 61 c3 a9 and max 2,
  // text[2] is a9, a continuation byte, so cut drops to 1 and only 61 is kept.
  std::size_t cut = max;
  // Back off continuation bytes (10xxxxxx) until the cut starts a character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
  return text.substr(0, cut);
}

namespace {

// The byte length of the character at `i` when the sanitiser drops it: "/",
// ":", "\", U+0000..U+001F, U+007F..U+009F, the embedding and override
// controls U+202A..U+202E and the isolates U+2066..U+2069. 0 when it stays.
std::size_t dropped_at(std::string_view s, std::size_t i) noexcept {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == '/' || c == ':' || c == '\\' || c < 0x20 || c == 0x7f) return 1;
  const auto at = [&](std::size_t k) -> unsigned { return static_cast<unsigned char>(s[i + k]); };
  // The multi-byte tests match raw UTF-8: c2 80..9f is U+0080..U+009F, e2 80 aa..ae is
  // U+202A..U+202E, and e2 81 a6..a9 is U+2066..U+2069. The size tests keep at() inside the
  // string.
  if (c == 0xc2 && i + 1 < s.size() && at(1) >= 0x80 && at(1) <= 0x9f) return 2;
  if (c == 0xe2 && i + 2 < s.size()) {
    if (at(1) == 0x80 && at(2) >= 0xaa && at(2) <= 0xae) return 3;
    if (at(1) == 0x81 && at(2) >= 0xa6 && at(2) <= 0xa9) return 3;
  }
  return 0;
}

bool trimmed_char(char c) noexcept { return c == '.' || c == ' '; }

std::string_view trim_dots_and_spaces(std::string_view s) noexcept {
  while (!s.empty() && trimmed_char(s.front())) s.remove_prefix(1);
  while (!s.empty() && trimmed_char(s.back())) s.remove_suffix(1);
  return s;
}

// Expects a name already cut at its first dot and ignores ASCII case. "com" and "lpt" count only
// with a single digit from 1 to 9, so "com0" and "com10" are ordinary names.
bool is_reserved_device_name(std::string_view base) noexcept {
  static constexpr std::array<std::string_view, 4> plain = {"con", "prn", "aux", "nul"};
  const std::string lower = corvane_core::text::lower_ascii(base);
  if (std::ranges::find(plain, std::string_view(lower)) != plain.end()) return true;
  return lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) && lower[3] >= '1' &&
         lower[3] <= '9';
}

// Canonical decimal of a value below 2^32: digits only, no leading zero
// except "0" itself.
bool is_canonical_u32(std::string_view s) noexcept {
  // Ten digits are enough for 4294967295 and cannot overflow the 64-bit sum, so the range test can
  // wait for the end, where 4294967296 fails.
  if (s.empty() || s.size() > 10) return false;
  if (s.size() > 1 && s.front() == '0') return false;
  std::uint64_t v = 0;
  for (const char ch : s) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + static_cast<unsigned>(ch - '0');
  }
  return v <= 0xffffffffULL;
}

// The names of this system's own partial-transfer files: ".corvane-N.part"
// and ".<something>.N.cvpart".
bool is_own_part_file(std::string_view name) {
  const std::string lower = corvane_core::text::lower_ascii(name);
  const std::string_view s = lower;
  constexpr std::string_view prefix = ".corvane-";
  constexpr std::string_view part = ".part";
  // The strict size comparison demands at least one character between prefix and suffix and keeps
  // the length subtraction from wrapping.
  if (s.size() > prefix.size() + part.size() && s.starts_with(prefix) && s.ends_with(part) &&
      is_canonical_u32(s.substr(prefix.size(), s.size() - prefix.size() - part.size()))) {
    return true;
  }
  constexpr std::string_view cvpart = ".cvpart";
  if (!s.ends_with(cvpart)) return false;
  // For ".report.pdf.7.cvpart" rest is ".report.pdf.7"; the last dot splits it into ".report.pdf"
  // and "7", so the name matches. ".7.cvpart" does not, because nothing is left before its last
  // dot.
  const std::string_view rest = s.substr(0, s.size() - cvpart.size());
  const std::size_t dot = rest.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view head_part = rest.substr(0, dot);  // "." and at least one character
  return head_part.size() >= 2 && head_part.front() == '.' && is_canonical_u32(rest.substr(dot + 1));
}

std::string fallback(std::uint32_t id) { return fmt::format("received-{}", id); }

}  // namespace

// Returns at most 200 bytes of cleaned name, or the fallback when nothing is left. The order of
// the steps matters: filtering can expose dots and spaces for the trim, and cutting to length can
// leave new ones at the end, which is why step 8 removes them again.
std::string sanitize_file_name_with_leading_dot(std::string_view raw, std::uint32_t fallback_id,
                                                bool keep_leading_dot) {
  // 1. Filter.
  std::string filtered;
  filtered.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    if (const std::size_t n = dropped_at(raw, i)) {
      i += n;
    } else {
      filtered.push_back(raw[i++]);
    }
  }
  // 2, 3. Trim.
  const std::string_view trimmed = trim_dots_and_spaces(filtered);
  if (trimmed.empty()) return fallback(fallback_id);
  // 4. Leading dot.
  std::string working;
  // The trim has removed the leading dot, so it is put back only if the raw name starts with one
  // dot followed by a character that survives both filter and trim. ".profile" keeps its dot;
  // "..x" and "./x" do not.
  if (keep_leading_dot && raw.size() >= 2 && raw[0] == '.' && raw[1] != ' ' && raw[1] != '.' &&
      dropped_at(raw, 1) == 0) {
    working = ".";
  }
  working += trimmed;
  // 5. Extension.
  std::string_view stem = working;
  std::string_view ext;
  bool has_ext = false;
  // "a.tar.gz" splits into "a.tar" and "gz". A dot at position 0 starts a hidden name and not an
  // extension, so ".profile" is all stem. Both views point into working, which must not change
  // from here on.
  if (const std::size_t dot = working.rfind('.'); dot != std::string::npos && dot != 0 && dot + 1 != working.size()) {
    stem = std::string_view(working).substr(0, dot);
    ext = std::string_view(working).substr(dot + 1);
    has_ext = true;
  }
  // 6. Reserved device names, judged on the trimmed name up to its first dot.
  std::string stem_text(stem);
  // Windows treats a device name as reserved even with an extension, so "COM1.tar.gz" is judged by
  // "COM1" and becomes "_COM1.tar.gz".
  if (is_reserved_device_name(trimmed.substr(0, trimmed.find('.')))) stem_text = "_" + stem_text;
  // 7. Length.
  std::string name;
  if (has_ext) {
    // The extension gets at most 100 bytes and the stem what remains of 200 after the dot: 99
    // bytes beside a full extension, 196 beside "txt".
    const std::string_view cut_ext = truncate_bytes(ext, 100);
    name = std::string(truncate_bytes(stem_text, 199 - cut_ext.size()));
    name += '.';
    name += cut_ext;
  } else {
    name = std::string(truncate_bytes(stem_text, 200));
  }
  // 8. No dot or space at the end.
  while (!name.empty() && trimmed_char(name.back())) name.pop_back();
  if (name.empty()) return fallback(fallback_id);
  // 9. Never hand back the name of one of our own partial files.
  if (keep_leading_dot && is_own_part_file(name)) {
    // The second pass drops the leading dot, which both partial file patterns require, so
    // ".corvane-5.part" comes back as "corvane-5.part". Passing false also ends the recursion.
    return sanitize_file_name_with_leading_dot(raw, fallback_id, false);
  }
  return name;
}

std::string sanitize_file_name(std::string_view raw, std::uint32_t fallback_id) {
  return sanitize_file_name_with_leading_dot(raw, fallback_id, false);
}

std::string sanitize_file_name_for_windows_viewer_pull(std::string_view raw, std::uint32_t fallback_id) {
  return sanitize_file_name_with_leading_dot(raw, fallback_id, true);
}

namespace {

// Wraps a decoder's own result type in the common BlobMessage and passes a failed decode on as
// nullopt.
template <class Decoded>
std::optional<BlobMessage> as_message(Decoded decoded) {
  if (!decoded) return std::nullopt;
  return BlobMessage{std::move(*decoded)};
}

}  // namespace

std::optional<BlobMessage> decode_message(std::uint8_t type, ByteView body) {
  namespace mt = msg_type;
  switch (type) {
    case mt::BLOB_OFFER: return as_message(decode_offer(body));
    case mt::BLOB_ACCEPT: return as_message(decode_accept(body));
    case mt::BLOB_CHUNK: return as_message(decode_chunk(body));
    case mt::BLOB_ACK: return as_message(decode_ack(body));
    case mt::BLOB_DONE: return as_message(decode_done(body));
    case mt::BLOB_ABORT: return as_message(decode_abort(body));
    default: return std::nullopt;
  }
}

std::uint8_t message_type(const BlobMessage& message) noexcept {
  // Indexed by the position of the active alternative, so this order must follow the order of
  // alternatives in BlobMessage.
  static constexpr std::uint8_t kTypes[] = {msg_type::BLOB_OFFER, msg_type::BLOB_ACCEPT, msg_type::BLOB_CHUNK,
                                            msg_type::BLOB_ACK,   msg_type::BLOB_DONE,   msg_type::BLOB_ABORT};
  return kTypes[message.index()];
}

}  // namespace corvane_proto::blob
