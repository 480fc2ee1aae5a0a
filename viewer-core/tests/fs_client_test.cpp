/*
 * Drives an FsClient through requests, answer frames and clock ticks, and checks the events that
 * come out. An accepted request takes the next id and stays outstanding until an answer, an error,
 * a timeout, resolve_pull or a reset ends it. Ids start at 1 for a new client, so the literal ids
 * in the expectations are simply the order of the requests. Time is passed in as an argument,
 * which lets the tests jump by minutes without waiting.
 */
#include "corvane_viewer_core/fs_client.h"

#include <gtest/gtest.h>

#include "corvane_proto/message_type.h"
#include "corvane_testkit/log_capture.h"

namespace fs_client_test {
namespace {

namespace fc = corvane_viewer_core::fs_client;
namespace fs = corvane_proto::fs;
namespace mt = corvane_proto::msg_type;
using corvane_proto::fs_frame::FsFrame;
using fc::FsClient;
using fc::FsEvent;
using fc::FsRequestError;
using namespace std::chrono_literals;

// The instant the tests count from.
constexpr fc::Instant T0{};

// By the table below, 0x04 is needed for browsing and for every request, 0x10 additionally for
// create and 0x20 additionally for delete. 0x02 alone permits none of the requests.
constexpr std::uint8_t kAll = 0x02 | 0x04 | 0x10 | 0x20;

FsFrame roots_answer(std::uint32_t id) {
  return FsFrame{fs::FsRootsResp{"s", id, {fs::FsRoot{"home", "Home", fs::FsRootKind::Home, true}}}};
}
// Root "other" and path "x" match no request in these tests. A Listing that shows "home" and
// "docs" must therefore have taken them from the remembered request.
FsFrame list_answer(std::uint32_t id) { return FsFrame{fs::FsListResp{"s", id, "other", "x", {}, "", false}}; }
FsFrame error_answer(std::uint32_t id, fs::FsErrorCode code) { return FsFrame{fs::FsError{"s", id, code, "detail"}}; }

TEST(FsClient, RequestsCheckTheirBitsInOrder) {
  // Create and delete check their own bit before the browsing bit. With 0x02 both are missing and
  // create reports NoWriteCap. With 0x12 the write bit is present, so the missing browsing bit
  // shows as Unsupported.
  struct Case {
    const char* name;
    std::uint8_t caps;
    const char* request;
    std::optional<FsRequestError> refusal;
  } cases[] = {
      {"roots without browsing", 0x02, "roots", FsRequestError::Unsupported},
      {"list without browsing", 0x02, "list", FsRequestError::Unsupported},
      {"pull without browsing", 0x02, "pull", FsRequestError::Unsupported},
      {"create without write, without browsing", 0x02, "create", FsRequestError::NoWriteCap},
      {"create without write", 0x06, "create", FsRequestError::NoWriteCap},
      {"create without browsing", 0x12, "create", FsRequestError::Unsupported},
      {"delete without delete, without browsing", 0x02, "delete", FsRequestError::NoDeleteCap},
      {"delete without browsing", 0x22, "delete", FsRequestError::Unsupported},
      {"roots", 0x04, "roots", std::nullopt},
      {"create", 0x14, "create", std::nullopt},
      {"delete", 0x24, "delete", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client for each row, so the id is 1 whenever a request is accepted.
    FsClient client("s", c.caps);
    const std::string r = c.request;
    fc::RequestResult got = r == "roots"    ? client.request_roots(T0)
                            : r == "list"   ? client.request_list("home", "", "", T0)
                            : r == "pull"   ? client.request_pull("home", "a", 0x8000'0000, T0)
                            : r == "create" ? client.request_create("home", "d", 1, T0)
                                            : client.request_delete("home", "d", T0);
    if (c.refusal) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.refusal);
      // A refusal for missing capability bits takes no id, so the counter still stands at 1.
      EXPECT_EQ(client.next_req_id(), 1u);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->req_id, 1u);
    }
  }
}

TEST(FsClient, ANinthRequestIsBusyWithoutTakingAnIdAndABadPathTakesOne) {
  FsClient client("s", kAll);
  // Eight outstanding requests are the limit, and they use up ids 1 to 8.
  for (std::uint32_t i = 1; i <= 8; ++i) ASSERT_EQ(client.request_roots(T0)->req_id, i);
  EXPECT_EQ(client.request_list("home", "", "", T0).error(), FsRequestError::Busy);
  EXPECT_EQ(client.request_pull("home", "a", 1, T0).error(), FsRequestError::Busy);
  EXPECT_EQ(client.request_create("home", "a", 1, T0).error(), FsRequestError::Busy);
  EXPECT_EQ(client.request_delete("home", "a", T0).error(), FsRequestError::Busy);
  EXPECT_EQ(client.next_req_id(), 9u);
  // Answering request 3 frees one place. Without it the calls below would return Busy and never
  // reach the path check.
  ASSERT_TRUE(client.on_frame(roots_answer(3)));
  // A path the protocol refuses consumes its id and is not remembered.
  EXPECT_EQ(client.request_list("home", "../etc", "", T0).error(), FsRequestError::BadPath);
  // The name "d" is fine here; the refusal comes from the third argument, 3, where other tests
  // pass 1.
  EXPECT_EQ(client.request_create("home", "d", 3, T0).error(), FsRequestError::BadPath);
  EXPECT_EQ(client.outstanding(), 7u);
  const auto next = client.request_list("home", "docs", "", T0);
  ASSERT_TRUE(next);
  // The two BadPath refusals used up ids 9 and 10, so this request gets 11, while the count of
  // outstanding requests stayed at 8 - 1 = 7.
  EXPECT_EQ(next->req_id, 11u);
  EXPECT_EQ(next->msg_type, mt::FS_LIST_REQ);
  const auto decoded = fs::decode_list_req(next->body).value();
  EXPECT_EQ(decoded, (fs::FsListReq{"s", 11, "home", "docs", ""}));
}

TEST(FsClient, RequestIdsWrapToOne) {
  FsClient client("s", kAll);
  // Adding one to 0xFFFFFFFF would give 0, but the next id is 1, so 0 is skipped.
  client.set_next_req_id(0xFFFF'FFFF);
  EXPECT_EQ(client.request_roots(T0)->req_id, 0xFFFF'FFFFu);
  EXPECT_EQ(client.request_roots(T0)->req_id, 1u);
}

TEST(FsClient, RequestsTimeOutAfter12sAndPullsAfter600s) {
  corvane_testkit::LogCapture logs;
  FsClient client("s", kAll);
  // Ids in this test: 1 roots, 2 pull and 3 list, all sent at 1,000 ms, then 4 roots at 50,000 ms.
  ASSERT_TRUE(client.request_roots(T0 + 1000ms));
  ASSERT_TRUE(client.request_pull("home", "big.iso", 0x8000'0007, T0 + 1000ms));
  ASSERT_TRUE(client.request_list("home", "", "", T0 + 1000ms));
  // A request sent later than the tick never times out on it.
  ASSERT_TRUE(client.request_roots(T0 + 50'000ms));
  EXPECT_TRUE(client.on_tick(T0 + 12'999ms).empty());
  // The limit is inclusive: at 12,999 ms the requests are 11,999 ms old and stay, at 13,000 ms
  // they are exactly 12 s old and expire. Events come in id order, and the pull with id 2 is left
  // alone.
  const auto at13 = client.on_tick(T0 + 13'000ms);
  ASSERT_EQ(at13.size(), 2u);
  EXPECT_EQ(at13[0], (FsEvent{FsEvent::TimedOut{1, std::nullopt}}));
  EXPECT_EQ(at13[1], (FsEvent{FsEvent::TimedOut{3, std::nullopt}}));
  EXPECT_EQ(logs.count("[CV-VIEW-FS] request timed out"), 2u);
  EXPECT_TRUE(client.owns_pull(0x8000'0007));
  // Request 4 passed its limit at 62,000 ms and expires on this tick. The pull is 599,999 ms old,
  // one short of its own limit.
  EXPECT_TRUE(client.on_tick(T0 + 600'999ms).size() == 1);  // the roots request of 50 000
  const auto at601 = client.on_tick(T0 + 601'000ms);
  ASSERT_EQ(at601.size(), 1u);
  // A pull that times out names its transfer id as well, so the receiver can tell which transfer
  // ended. Other requests leave that field empty.
  EXPECT_EQ(at601[0], (FsEvent{FsEvent::TimedOut{2, 0x8000'0007u}}));
  EXPECT_FALSE(client.owns_pull(0x8000'0007));
}

TEST(FsClient, AnswersMatchByIdAndShape) {
  FsClient client("s", kAll);
  ASSERT_TRUE(client.request_roots(T0));                    // 1
  ASSERT_TRUE(client.request_list("home", "docs", "", T0)); // 2
  ASSERT_TRUE(client.request_delete("home", "a.txt", T0));  // 3
  ASSERT_TRUE(client.request_create("home", "new", 1, T0)); // 4
  // A list answer to the roots request closes it as an I/O error.
  EXPECT_EQ(client.on_frame(list_answer(1)),
            (FsEvent{FsEvent::Error{1, 5, "unexpected answer", std::nullopt}}));
  // The mismatched answer already removed request 1, so the proper answer now finds nothing and
  // gives no event.
  EXPECT_FALSE(client.on_frame(roots_answer(1)));
  // Listings and deletions carry the request's root and path, not the answer's.
  EXPECT_EQ(client.on_frame(list_answer(2)), (FsEvent{FsEvent::Listing{2, "home", "docs", {}, "", false}}));
  // A refused deletion is still an answer of the right shape, so it arrives as Deleted with
  // outcome number 2 and not as an Error.
  EXPECT_EQ(client.on_frame(FsFrame{fs::FsDeleteResp{"s", 3, fs::FsDeleteOutcome::RefusedNotServed}}),
            (FsEvent{FsEvent::Deleted{3, "home", "a.txt", 2}}));
  EXPECT_EQ(client.on_frame(FsFrame{fs::FsCreateResp{"s", 4, "new (2)"}}), (FsEvent{FsEvent::Created{4, "new (2)"}}));
  // A request arriving at the viewer changes nothing.
  ASSERT_TRUE(client.request_roots(T0));  // 5
  // The id 5 matches an outstanding request, but a frame that is itself a request must not close
  // it, so the count stays at 1.
  EXPECT_FALSE(client.on_frame(FsFrame{fs::FsListReq{"s", 5, "home", "", ""}}));
  EXPECT_EQ(client.outstanding(), 1u);
  EXPECT_EQ(client.on_frame(roots_answer(5))->value.index(), 0u);
}

TEST(FsClient, AnErrorClosesAPullAndNamesItsTransfer) {
  FsClient client("s", kAll);
  ASSERT_TRUE(client.request_pull("home", "a", 0x8000'0003, T0));
  EXPECT_TRUE(client.owns_pull(0x8000'0003));
  // The error frame holds only the request id. The client adds the transfer id it remembered for
  // the pull, and then gives up ownership of that transfer.
  EXPECT_EQ(client.on_frame(error_answer(1, fs::FsErrorCode::NoInteractiveUser)),
            (FsEvent{FsEvent::Error{1, 7, "detail", 0x8000'0003u}}));
  EXPECT_FALSE(client.owns_pull(0x8000'0003));
  // A pull resolves once.
  ASSERT_TRUE(client.request_pull("home", "b", 0x8000'0004, T0));
  // Returns the id of the request that owned the transfer and forgets it, so a second call finds
  // nothing.
  EXPECT_EQ(client.resolve_pull(0x8000'0004), 2u);
  EXPECT_FALSE(client.resolve_pull(0x8000'0004));
}

TEST(FsClient, ResetForgetsEverythingWithoutEvents) {
  FsClient client("s", kAll);
  ASSERT_TRUE(client.request_roots(T0));
  ASSERT_TRUE(client.request_pull("home", "a", 0x8000'0001, T0));
  client.reset();
  // The tick lies 10,000 s ahead, past both limits, so anything still remembered would show up as
  // a timeout.
  EXPECT_TRUE(client.on_tick(T0 + 10'000'000ms).empty());
  EXPECT_FALSE(client.on_frame(roots_answer(1)));
  // The id counter survives the reset. Starting again at 1 would let a late answer to an old
  // request match a new one.
  EXPECT_EQ(client.request_roots(T0)->req_id, 3u);
}

TEST(FsFrameDecode, KnownTypesDecodeAndOthersDoNot) {
  // One valid roots body is decoded under three type numbers. It fails for 80, and also for
  // FS_LIST_RESP, because the body has to fit the shape of the given type.
  const auto body = fs::encode_roots_resp(fs::FsRootsResp{"s", 1, {}}).value();
  EXPECT_TRUE(corvane_viewer_core::fs_frame::decode(mt::FS_ROOTS_RESP, body));
  EXPECT_FALSE(corvane_viewer_core::fs_frame::decode(80, body));
  EXPECT_FALSE(corvane_viewer_core::fs_frame::decode(mt::FS_LIST_RESP, body));
}

}  // namespace
}  // namespace fs_client_test
