// A decoded blob message of a session (types 66 to 71), as the receive
// dispatch hands it on.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "corvane_proto/blob.h"
#include "corvane_proto/codec.h"

namespace corvane_viewer_core::blob_frame {

using BlobFrame = std::variant<corvane_proto::blob::BlobOffer,   // 66
                               corvane_proto::blob::BlobAccept,  // 67
                               corvane_proto::blob::BlobChunk,   // 68
                               corvane_proto::blob::BlobAck,     // 69
                               corvane_proto::blob::BlobDone,    // 70
                               corvane_proto::blob::BlobAbort>;  // 71

// The blob decoder of `msg_type` over the opened plaintext; nothing for
// another type or a body the decoder refuses.
std::optional<BlobFrame> decode(std::uint8_t msg_type, corvane_proto::ByteView plaintext);

}  // namespace corvane_viewer_core::blob_frame
