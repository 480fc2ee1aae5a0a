// A decoded file-system message of a session (types 72 to 79, 93, 94), as
// the receive dispatch hands it on.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "corvane_proto/codec.h"
#include "corvane_proto/fs.h"

namespace corvane_viewer_core::fs_frame {

using FsFrame = std::variant<corvane_proto::fs::FsRootsReq,     // 72
                             corvane_proto::fs::FsRootsResp,    // 73
                             corvane_proto::fs::FsListReq,      // 74
                             corvane_proto::fs::FsListResp,     // 75
                             corvane_proto::fs::FsPullReq,      // 76
                             corvane_proto::fs::FsError,        // 77
                             corvane_proto::fs::FsCreateReq,    // 78
                             corvane_proto::fs::FsCreateResp,   // 79
                             corvane_proto::fs::FsDeleteReq,    // 93
                             corvane_proto::fs::FsDeleteResp>;  // 94

// The file-system decoder of `msg_type` over the opened plaintext; nothing
// for another type or a body the decoder refuses.
std::optional<FsFrame> decode(std::uint8_t msg_type, corvane_proto::ByteView plaintext);

}  // namespace corvane_viewer_core::fs_frame
