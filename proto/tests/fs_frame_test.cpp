/*
 * Turns a message type and a body into one typed file-system frame that can report its own type,
 * request id and direction. The bodies come from the encoders of the file-system messages, so this
 * covers the dispatch by type and not the field rules.
 */
#include "corvane_proto/fs_frame.h"

#include <gtest/gtest.h>

#include "corvane_proto/blob.h"
#include "corvane_proto/message_type.h"

namespace fs_frame_test {
namespace {
namespace fs = corvane_proto::fs;
namespace mt = corvane_proto::msg_type;
using corvane_proto::Bytes;
using corvane_proto::fs_frame::decode;

TEST(FsFrame, DecodesByTypeAndReportsTypeIdAndDirection) {
  EXPECT_EQ(decode(mt::BLOB_DONE, corvane_proto::blob::encode_done({"s", 1, true, ""})), std::nullopt);
  // The type picks the decoder and the body is not used to guess: a roots request has two elements
  // where a list request needs five, so there is no frame.
  EXPECT_EQ(decode(mt::FS_LIST_REQ, fs::encode_roots_req({"s", 1})), std::nullopt);  // a body of another type

  // The request ids differ from row to row, so an id taken from the wrong place cannot match by
  // chance. The star unwraps encoders that can refuse their input; the two without it return bytes
  // directly.
  const struct {
    std::uint8_t type;
    Bytes body;
    std::uint32_t req_id;
    bool request;
  } rows[] = {
      {mt::FS_ROOTS_REQ, fs::encode_roots_req({"s", 1}), 1, true},
      {mt::FS_ROOTS_RESP, *fs::encode_roots_resp({"s", 2, {}}), 2, false},
      {mt::FS_LIST_REQ, *fs::encode_list_req({"s", 3, "home", "", ""}), 3, true},
      {mt::FS_LIST_RESP, *fs::encode_list_resp({"s", 4, "home", "", {}, "", false}), 4, false},
      {mt::FS_PULL_REQ, *fs::encode_pull_req({"s", 5, "home", "a.txt", 99}), 5, true},
      {mt::FS_ERROR, *fs::encode_error({"s", 6, fs::FsErrorCode::Busy, ""}), 6, false},
      {mt::MSG_FS_CREATE_REQ, *fs::encode_create_req({"s", 7, "home", "New", fs::FsCreateKind::Dir}), 7, true},
      {mt::FS_CREATE_RESP, *fs::encode_create_resp({"s", 8, "New"}), 8, false},
      {mt::MSG_FS_DELETE_REQ, *fs::encode_delete_req({"s", 9, "home", "a.txt"}), 9, true},
      {mt::FS_DELETE_RESP, fs::encode_delete_resp({"s", 10, fs::FsDeleteOutcome::Deleted}), 10, false},
  };
  for (const auto& row : rows) {
    const auto f = decode(row.type, row.body);
    // This must stop the test, since the lines below look inside the frame.
    ASSERT_TRUE(f) << int(row.type);
    EXPECT_EQ(f->msg_type(), row.type);
    EXPECT_EQ(f->req_id(), row.req_id);
    EXPECT_EQ(f->is_request(), row.request) << int(row.type);
  }
}

}  // namespace
}  // namespace fs_frame_test
