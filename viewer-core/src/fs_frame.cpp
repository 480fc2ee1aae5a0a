/*
 * Decodes a file-browsing payload by its message type into one FsFrame, whichever decoder was
 * used. Requests are decoded as well as answers, so the receiver has to tell them apart.
 */
#include "corvane_viewer_core/fs_frame.h"

#include "corvane_proto/message_type.h"

namespace corvane_viewer_core::fs_frame {

namespace mt = corvane_proto::msg_type;
namespace fs = corvane_proto::fs;

namespace {

// Works for any decoder result that can be tested and dereferenced. The reason for a failure is
// lost here.
template <class Decoded>
std::optional<FsFrame> wrap(Decoded decoded) {
  if (!decoded) return std::nullopt;
  return FsFrame{std::move(*decoded)};
}

}  // namespace

std::optional<FsFrame> decode(std::uint8_t msg_type, corvane_proto::ByteView plaintext) {
  switch (msg_type) {
    case mt::FS_ROOTS_REQ: return wrap(fs::decode_roots_req(plaintext));
    case mt::FS_ROOTS_RESP: return wrap(fs::decode_roots_resp(plaintext));
    case mt::FS_LIST_REQ: return wrap(fs::decode_list_req(plaintext));
    case mt::FS_LIST_RESP: return wrap(fs::decode_list_resp(plaintext));
    case mt::FS_PULL_REQ: return wrap(fs::decode_pull_req(plaintext));
    case mt::FS_ERROR: return wrap(fs::decode_error(plaintext));
    case mt::MSG_FS_CREATE_REQ: return wrap(fs::decode_create_req(plaintext));
    case mt::FS_CREATE_RESP: return wrap(fs::decode_create_resp(plaintext));
    case mt::MSG_FS_DELETE_REQ: return wrap(fs::decode_delete_req(plaintext));
    case mt::FS_DELETE_RESP: return wrap(fs::decode_delete_resp(plaintext));
    // An unknown type gives the same nullopt as a malformed payload; the caller can't tell the two
    // from the result.
    default: return std::nullopt;
  }
}

}  // namespace corvane_viewer_core::fs_frame
