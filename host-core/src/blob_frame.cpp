/*
 * Maps blob message type bytes to typed frames and back, over six message kinds.
 */
#include "corvane_host_core/blob_frame.h"

#include "corvane_proto/message_type.h"

namespace corvane_host_core::blob_frame {

namespace mt = corvane_proto::msg_type;
namespace blob = corvane_proto::blob;

namespace {
// Lifts one decoder's result into the variant. A failed decode becomes nothing, the same answer
// decode gives for an unknown type.
template <class Decoded>
std::optional<BlobFrame> wrap(Decoded decoded) {
  if (!decoded) return std::nullopt;
  return BlobFrame{std::move(*decoded)};
}
}  // namespace

std::optional<BlobFrame> decode(std::uint8_t msg_type, corvane_proto::ByteView body) {
  switch (msg_type) {
    case mt::BLOB_OFFER: return wrap(blob::decode_offer(body));
    case mt::BLOB_ACCEPT: return wrap(blob::decode_accept(body));
    case mt::BLOB_CHUNK: return wrap(blob::decode_chunk(body));
    case mt::BLOB_ACK: return wrap(blob::decode_ack(body));
    case mt::BLOB_DONE: return wrap(blob::decode_done(body));
    case mt::BLOB_ABORT: return wrap(blob::decode_abort(body));
    default: return std::nullopt;
  }
}

std::uint8_t msg_type(const BlobFrame& frame) noexcept {
  // Indexed by the variant's active alternative, so this order must match the order of
  // alternatives in BlobFrame; reordering either alone would mislabel frames.
  static constexpr std::uint8_t kTypes[] = {mt::BLOB_OFFER, mt::BLOB_ACCEPT, mt::BLOB_CHUNK,
                                            mt::BLOB_ACK,   mt::BLOB_DONE,   mt::BLOB_ABORT};
  return kTypes[frame.index()];
}

}  // namespace corvane_host_core::blob_frame
