/*
 * Turns the body of a file-system message into one typed frame and answers questions about that
 * frame. The type byte picks a decoder, and the decoded message is stored in a variant. The type
 * byte is not kept: it is worked out again from which alternative the variant holds.
 */
#include "corvane_proto/fs_frame.h"

#include "corvane_proto/message_type.h"

namespace corvane_proto::fs_frame {

namespace mt = corvane_proto::msg_type;
namespace fs = corvane_proto::fs;

namespace {

// Indexed by the variant's active alternative, so entry i has to be the type byte of alternative
// i. Reordering one without the other mislabels frames.
constexpr std::uint8_t kTypes[] = {mt::FS_ROOTS_REQ,      mt::FS_ROOTS_RESP,  mt::FS_LIST_REQ, mt::FS_LIST_RESP,
                                   mt::FS_PULL_REQ,       mt::FS_ERROR,       mt::MSG_FS_CREATE_REQ,
                                   mt::FS_CREATE_RESP,    mt::MSG_FS_DELETE_REQ, mt::FS_DELETE_RESP};

template <class Decoded>
std::optional<FsFrame> wrap(Decoded decoded) {
  if (!decoded) return std::nullopt;
  return FsFrame{std::move(*decoded)};
}

}  // namespace

std::uint8_t FsFrame::msg_type() const noexcept { return kTypes[message.index()]; }

std::uint32_t FsFrame::req_id() const noexcept {
  return std::visit([](const auto& m) -> std::uint32_t { return m.req_id; }, message);
}

// Responses and FS_ERROR take the default branch, so a new request type counts as a request only
// once it is listed here.
bool FsFrame::is_request() const noexcept {
  switch (msg_type()) {
    case mt::FS_ROOTS_REQ:
    case mt::FS_LIST_REQ:
    case mt::FS_PULL_REQ:
    case mt::MSG_FS_CREATE_REQ:
    case mt::MSG_FS_DELETE_REQ:
      return true;
    default:
      return false;
  }
}

// An unknown type and a body its decoder rejects both give nullopt; the caller cannot tell them
// apart.
std::optional<FsFrame> decode(std::uint8_t msg_type, corvane_proto::ByteView body) {
  switch (msg_type) {
    case mt::FS_ROOTS_REQ: return wrap(fs::decode_roots_req(body));
    case mt::FS_ROOTS_RESP: return wrap(fs::decode_roots_resp(body));
    case mt::FS_LIST_REQ: return wrap(fs::decode_list_req(body));
    case mt::FS_LIST_RESP: return wrap(fs::decode_list_resp(body));
    case mt::FS_PULL_REQ: return wrap(fs::decode_pull_req(body));
    case mt::FS_ERROR: return wrap(fs::decode_error(body));
    case mt::MSG_FS_CREATE_REQ: return wrap(fs::decode_create_req(body));
    case mt::FS_CREATE_RESP: return wrap(fs::decode_create_resp(body));
    case mt::MSG_FS_DELETE_REQ: return wrap(fs::decode_delete_req(body));
    case mt::FS_DELETE_RESP: return wrap(fs::decode_delete_resp(body));
    default: return std::nullopt;
  }
}

}  // namespace corvane_proto::fs_frame
