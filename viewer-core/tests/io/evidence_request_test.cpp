// The viewer's side of a peer evidence request: the frame rule, consent
// and the declined section.
#include <gtest/gtest.h>

#include "corvane_core/storage.h"
#include "corvane_proto/frame.h"
#include "corvane_proto/message_type.h"
#include "corvane_proto/msgpack.h"
#include "corvane_testkit/golden.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_viewer_core/io/evidence_request.h"

namespace evidence_request_test {
namespace {
namespace er = corvane_viewer_core::evidence_request;
namespace ev = corvane_viewer_core::evidence;
using corvane_proto::Bytes;

// Writes the request as an array of five in fixed order: report, session, start, end, token. A
// missing session is written as nil, so the header's count of 5 holds in both branches and the
// later elements keep their places. The times are signed, so that a test can send a negative one.
Bytes request_body(std::string_view report, std::optional<std::string_view> session, std::int64_t t0, std::int64_t t1,
                   std::string_view token) {
  corvane_proto::msgpack::Writer w;
  w.array_header(5).str(report);
  if (session) {
    w.str(*session);
  } else {
    w.nil();
  }
  w.sint(t0).sint(t1).str(token);
  return std::move(w).take();
}

// The fixed counter of 7 is arbitrary for these tests, as the rule does not look at it.
Bytes frame(std::uint8_t type, std::uint8_t flags, const Bytes& body) {
  return corvane_proto::build_raw_message(type, flags, 7, body);
}

TEST(EvidenceRequestFrame, Rule) {
  constexpr std::uint8_t T = corvane_proto::msg_type::MSG_EVIDENCE_REQUEST;
  const Bytes good = request_body("report-1", "sess-1", 1000, 2000, "tok");
  EXPECT_FALSE(er::consumes_frame(Bytes{T, 0, 0, 0, 0, 0, 0}));  // 7 bytes
  // Eight bytes, the length of a bare header, are enough to claim the frame by its type. Whether
  // the body makes sense is decided separately by consider_frame.
  EXPECT_TRUE(er::consumes_frame(Bytes{T, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_FALSE(er::consider_frame(Bytes{T, 0, 0, 0, 0, 0, 0, 0}, true));  // empty body does not decode
  EXPECT_FALSE(er::consider_frame(frame(T, 0x01, good), true));          // flags not 0
  EXPECT_FALSE(er::consider_frame(frame(T, 0x0c, good), true));          // sealed
  EXPECT_FALSE(er::consumes_frame(frame(T + 1, 0, good)));
  // An empty report or token makes the request invalid, whereas a nil session is accepted further
  // down.
  EXPECT_FALSE(er::consider_frame(frame(T, 0, request_body("", "s", 0, 0, "tok")), true));
  EXPECT_FALSE(er::consider_frame(frame(T, 0, request_body("r", "s", 0, 0, "")), true));

  // Consent of false is not a rejection of the frame: an answer still comes back, with share false
  // and the request filled in.
  auto answer = er::consider_frame(frame(T, 0, good), false);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->share);
  EXPECT_EQ(answer->request.report_id, "report-1");
  EXPECT_EQ(answer->request.session_id, "sess-1");
  EXPECT_EQ(answer->request.t0_unix_ms, 1000u);
  EXPECT_EQ(answer->request.t1_unix_ms, 2000u);
  EXPECT_EQ(answer->request.upload_token, "tok");

  // The counter and the length field are not looked at.
  Bytes odd = frame(T, 0, request_body("r", std::nullopt, -5, 0, "tok"));
  odd[2] = 0xff;
  odd[4] = 0xff;
  answer = er::consider_frame(odd, true);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->share);
  EXPECT_EQ(answer->request.session_id, "");
  // The start time of -5 is held at 0 and does not wrap round to a huge unsigned value.
  EXPECT_EQ(answer->request.t0_unix_ms, 0u);
}

TEST(EvidenceRequestConsent, StoredSetting) {
  corvane_testkit::TempStateDir state;
  EXPECT_TRUE(er::peer_share_stats_enabled());  // absent
  struct Case {
    const char* text;
    // Only the exact text "false", after trimming, switches sharing off. The comparison is
    // case-sensitive, so "FALSE" and even "no" leave it on.
    bool on;
  } cases[] = {{" false \n", false}, {"false", false}, {"no", true}, {"true", true}, {"FALSE", true}};
  for (const auto& c : cases) {
    state.write_raw("peer-share-stats", c.text);
    EXPECT_EQ(er::peer_share_stats_enabled(), c.on) << c.text;
  }
  state.write_raw("peer-share-stats", "\xff\xfe");  // unreadable text refuses
  EXPECT_FALSE(er::peer_share_stats_enabled());
}

TEST(EvidenceRequestDeclined, SectionAndValidation) {
  auto s = er::declined_consent_section("viewer", "report-0001", "", "desktop", "1.2.3", 1'699'999'000'000,
                                        1'700'000'000'000);
  // std::nullopt means that validation found nothing wrong; otherwise it returns the text of the
  // complaint.
  EXPECT_EQ(ev::validate_section(s), std::nullopt);
  // An empty session argument becomes a JSON null, not an empty string.
  EXPECT_EQ(s["provenance"]["session_id"], nullptr);
  EXPECT_FALSE(s.contains("series"));
  corvane_testkit::expect_matches_golden("viewer-core/tests/golden/declined_viewer_section.json", s.dump(1) + "\n");
  s = er::declined_consent_section("viewer", "report-0001", "sess-42", "desktop", "1.2.3", 0, 1);
  EXPECT_EQ(s["provenance"]["session_id"], "sess-42");
  EXPECT_EQ(ev::validate_section(s), std::nullopt);
  // Texts outside the classes make it fail, as any section.
  s = er::declined_consent_section("viewer", "report 1", "", "desktop", "1.2.3", 0, 1);
  // The space in "report 1" is what breaks the rule. The builder still produces the section; only
  // validate_section rejects it.
  EXPECT_EQ(ev::validate_section(s), "provenance.report_id: string outside the §7.1 classes");
}

}  // namespace
}  // namespace evidence_request_test
