// A decoded file-system message of a session (types 72 to 79, 93, 94), as
// the host's session dispatch hands it on.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "corvane_proto/codec.h"
#include "corvane_proto/fs.h"

namespace corvane_host_core::fs_frame {

struct FsFrame {
  std::variant<corvane_proto::fs::FsRootsReq,     // 72
               corvane_proto::fs::FsRootsResp,    // 73
               corvane_proto::fs::FsListReq,      // 74
               corvane_proto::fs::FsListResp,     // 75
               corvane_proto::fs::FsPullReq,      // 76
               corvane_proto::fs::FsError,        // 77
               corvane_proto::fs::FsCreateReq,    // 78
               corvane_proto::fs::FsCreateResp,   // 79
               corvane_proto::fs::FsDeleteReq,    // 93
               corvane_proto::fs::FsDeleteResp>   // 94
      message;

  // The message type of the kind.
  std::uint8_t msg_type() const noexcept;
  // The request id the message carries.
  std::uint32_t req_id() const noexcept;
  // Roots, list, pull, create and delete requests (the viewer's side).
  bool is_request() const noexcept;

  friend bool operator==(const FsFrame&, const FsFrame&) = default;
};

// The file-system decoder of `msg_type` over `body`; nothing for another
// type or a body the decoder refuses.
std::optional<FsFrame> decode(std::uint8_t msg_type, corvane_proto::ByteView body);

}  // namespace corvane_host_core::fs_frame
