// A decoded blob message of a session (types 66 to 71), as the host's
// session dispatch hands it on.
#pragma once

#include <cstdint>
#include <optional>

#include "corvane_proto/blob.h"

namespace corvane_host_core::blob_frame {

using BlobFrame = corvane_proto::blob::BlobMessage;

// The blob decoder of `msg_type` over `body`; nothing for another type or a
// body the decoder refuses.
inline std::optional<BlobFrame> decode(std::uint8_t msg_type, corvane_proto::ByteView body) {
  return corvane_proto::blob::decode_message(msg_type, body);
}

// The message type of the frame's variant.
inline std::uint8_t msg_type(const BlobFrame& frame) noexcept { return corvane_proto::blob::message_type(frame); }

}  // namespace corvane_host_core::blob_frame
