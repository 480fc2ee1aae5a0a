// A decoded blob message of a session (types 66 to 71), as the receive
// dispatch hands it on.
#pragma once

#include <cstdint>
#include <optional>

#include "corvane_proto/blob.h"

namespace corvane_viewer_core::blob_frame {

using BlobFrame = corvane_proto::blob::BlobMessage;

// The blob decoder of `msg_type` over the opened plaintext; nothing for
// another type or a body the decoder refuses.
inline std::optional<BlobFrame> decode(std::uint8_t msg_type, corvane_proto::ByteView plaintext) {
  return corvane_proto::blob::decode_message(msg_type, plaintext);
}

}  // namespace corvane_viewer_core::blob_frame
