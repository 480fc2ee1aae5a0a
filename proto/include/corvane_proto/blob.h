// The blob transfer messages and the file-name sanitiser.
//
// A blob transfer moves one payload (a clipboard image or a file) inside an
// established session: the sender offers it, the receiver accepts or
// declines, the sender streams numbered chunks, the receiver acknowledges
// them and reports the end with a done message; either side may abort. Every
// body is a positional MessagePack array that starts with the session id and
// the 32-bit transfer id. The engine that produces and consumes these
// records is in blob_engine.h.
//
// Decoders report no detail: a body that breaks any rule decodes to nothing
// and the caller drops the frame.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane_core/hash.h"
#include "corvane_proto/codec.h"

namespace corvane_proto::blob {

inline constexpr std::uint32_t MAX_BLOB_CHUNK_BYTES = 64000;
// The structural ceiling of a payload: 2^45 bytes.
inline constexpr std::uint64_t MAX_BLOB_BYTES = std::uint64_t{1} << 45;

using Sha256 = corvane_core::hash::Sha256;

// The kind's value is also the bit a peer sets in its capability byte when it
// takes that kind.
enum class BlobKind : std::uint8_t { ClipboardPng = 1, File = 2 };

enum class AbortBy : std::uint8_t { Sender = 1, Receiver = 2, Policy = 3 };

std::string_view kind_name(BlobKind kind) noexcept;     // "ClipboardPng", "File"
std::string_view abort_by_name(AbortBy by) noexcept;    // "Sender", "Receiver", "Policy"

struct BlobOffer {
  std::string session_id;
  std::uint32_t xfer_id = 0;
  BlobKind kind = BlobKind::File;
  std::string name;  // untrusted: the receiver sanitises it
  std::string mime;
  std::uint64_t size = 0;
  Sha256 sha256{};
  std::uint32_t chunk_bytes = 0;  // length of every chunk but the last
  std::string dest_root;          // empty when absent
  std::string dest_dir;           // empty when absent
  bool sensitive = false;         // a clipboard image from a concealed item
  friend bool operator==(const BlobOffer&, const BlobOffer&) = default;
};

struct BlobAccept {
  std::string session_id;
  std::uint32_t xfer_id = 0;
  bool accepted = false;
  std::uint32_t start_index = 0;  // every chunk below it counts as received
  std::uint16_t window = 0;       // chunks allowed in flight
  std::string reason;             // why declined; empty in an acceptance
  friend bool operator==(const BlobAccept&, const BlobAccept&) = default;
};

struct BlobChunk {
  std::string session_id;
  std::uint32_t xfer_id = 0;
  std::uint32_t index = 0;  // carries payload bytes index * chunk_bytes onward
  Bytes data;               // 1 to 64000 bytes
  friend bool operator==(const BlobChunk&, const BlobChunk&) = default;
};

struct BlobAck {
  std::string session_id;
  std::uint32_t xfer_id = 0;
  std::uint32_t next_needed = 0;       // every lower index has arrived
  std::vector<std::uint32_t> missing;  // ascending, above next_needed, below the highest arrived
  friend bool operator==(const BlobAck&, const BlobAck&) = default;
};

struct BlobDone {
  std::string session_id;
  std::uint32_t xfer_id = 0;
  bool ok = false;     // arrived whole and the SHA-256 matched
  std::string detail;  // why it failed; empty on success
  friend bool operator==(const BlobDone&, const BlobDone&) = default;
};

struct BlobAbort {
  std::string session_id;
  std::uint32_t xfer_id = 0;
  AbortBy by = AbortBy::Sender;
  std::string reason;
  friend bool operator==(const BlobAbort&, const BlobAbort&) = default;
};

// Nothing when size is above 2^45 or chunk_bytes outside 1 to 64000. Writes 8
// elements, 10 when dest_root or dest_dir is set or the offer is sensitive,
// 11 when it is sensitive.
std::optional<Bytes> encode_offer(const BlobOffer& offer);
Bytes encode_accept(const BlobAccept& accept);
// Nothing when the data is empty or longer than 64000 bytes.
std::optional<Bytes> encode_chunk(const BlobChunk& chunk);
Bytes encode_ack(const BlobAck& ack);
Bytes encode_done(const BlobDone& done);
Bytes encode_abort(const BlobAbort& abort);

std::optional<BlobOffer> decode_offer(ByteView body);
std::optional<BlobAccept> decode_accept(ByteView body);
std::optional<BlobChunk> decode_chunk(ByteView body);
std::optional<BlobAck> decode_ack(ByteView body);
std::optional<BlobDone> decode_done(ByteView body);
std::optional<BlobAbort> decode_abort(ByteView body);

// Any one decoded blob message (types 66 to 71), in type order.
using BlobMessage = std::variant<BlobOffer, BlobAccept, BlobChunk, BlobAck, BlobDone, BlobAbort>;

// The blob decoder of `type` over `body`; nothing for another type or a
// body the decoder refuses.
std::optional<BlobMessage> decode_message(std::uint8_t type, ByteView body);

// The message type of the message's variant.
std::uint8_t message_type(const BlobMessage& message) noexcept;

// The longest prefix of at most `max` bytes that ends on a character
// boundary (the whole text when it fits).
std::string_view truncate_bytes(std::string_view text, std::size_t max) noexcept;

// A file name safe to create locally from a name the peer sent (valid
// UTF-8): never empty, at most 200 bytes, without path separators, ":",
// control or bidirectional-override characters, not beginning or ending with
// a space, not ending with a dot, and with Windows device names ("con",
// "lpt1", ...) defused by a leading "_". When nothing usable is left the
// result is "received-" followed by `fallback_id`.
//
// sanitize_file_name drops leading dots; the Windows-viewer-pull form keeps
// one leading dot, except on the names of this system's own partial-transfer
// files, which fall back to the plain form.
std::string sanitize_file_name(std::string_view raw, std::uint32_t fallback_id);
std::string sanitize_file_name_for_windows_viewer_pull(std::string_view raw, std::uint32_t fallback_id);
std::string sanitize_file_name_with_leading_dot(std::string_view raw, std::uint32_t fallback_id,
                                                bool keep_leading_dot);

}  // namespace corvane_proto::blob
