/*
 * Turns the body of a blob message into one BlobFrame, choosing the corvane_proto decoder by
 * message type. An unknown type and a body its decoder refuses both come back as nullopt, so a
 * caller cannot tell them apart.
 */
#include "corvane_viewer_core/blob_frame.h"

#include "corvane_proto/message_type.h"

namespace corvane_viewer_core::blob_frame {

namespace mt = corvane_proto::msg_type;
namespace blob = corvane_proto::blob;

namespace {

// Shared by the cases below: a failed decode stays nullopt, a successful one is moved into the
// frame.
template <class Decoded>
std::optional<BlobFrame> wrap(Decoded decoded) {
  if (!decoded) return std::nullopt;
  return BlobFrame{std::move(*decoded)};
}

}  // namespace

std::optional<BlobFrame> decode(std::uint8_t msg_type, corvane_proto::ByteView plaintext) {
  switch (msg_type) {
    case mt::BLOB_OFFER: return wrap(blob::decode_offer(plaintext));
    case mt::BLOB_ACCEPT: return wrap(blob::decode_accept(plaintext));
    case mt::BLOB_CHUNK: return wrap(blob::decode_chunk(plaintext));
    case mt::BLOB_ACK: return wrap(blob::decode_ack(plaintext));
    case mt::BLOB_DONE: return wrap(blob::decode_done(plaintext));
    case mt::BLOB_ABORT: return wrap(blob::decode_abort(plaintext));
    default: return std::nullopt;
  }
}

}  // namespace corvane_viewer_core::blob_frame
