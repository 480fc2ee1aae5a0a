// A decoded file-system message of a session (types 72 to 79, 93, 94), as
// the host's session dispatch and the viewer's receive dispatch hand it on.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "corvane_proto/codec.h"
#include "corvane_proto/fs.h"

namespace corvane_proto::fs_frame {

struct FsFrame {
  std::variant<fs::FsRootsReq,     // 72
               fs::FsRootsResp,    // 73
               fs::FsListReq,      // 74
               fs::FsListResp,     // 75
               fs::FsPullReq,      // 76
               fs::FsError,        // 77
               fs::FsCreateReq,    // 78
               fs::FsCreateResp,   // 79
               fs::FsDeleteReq,    // 93
               fs::FsDeleteResp>   // 94
      message;

  // The message type of the kind.
  std::uint8_t msg_type() const noexcept;
  // The request id the message carries.
  std::uint32_t req_id() const noexcept;
  // Roots, list, pull, create and delete requests (the viewer's side).
  bool is_request() const noexcept;

  friend bool operator==(const FsFrame&, const FsFrame&) = default;
};

// The file-system decoder of `msg_type` over the (opened) body; nothing for
// another type or a body the decoder refuses.
std::optional<FsFrame> decode(std::uint8_t msg_type, ByteView body);

}  // namespace corvane_proto::fs_frame
