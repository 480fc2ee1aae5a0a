// Where evidence is posted: the upload address from the relay's URL and
// the check of the ids that go into it.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "corvane_evidence/upload.h"
#include "corvane_testkit/log_capture.h"

namespace upload_test {
namespace {
namespace ev = corvane_evidence;

TEST(EvidenceRequestUrl, Derivation) {
  struct Case {
    const char* relay;
    const char* report;
    std::optional<std::string> url;
  } cases[] = {
      {"ws://relay.example:8080/ws/agent?x=1", "report-1", "http://relay.example:8080/api/v1/bug-reports/report-1/evidence"},
      {"wss://relay.example/ws", "ABC-123", "https://relay.example/api/v1/bug-reports/ABC-123/evidence"},
      {"wss://relay.example", "r1", "https://relay.example/api/v1/bug-reports/r1/evidence"},
      {"wss://127.0.0.1:9/", "r1", "https://127.0.0.1:9/api/v1/bug-reports/r1/evidence"},
      {"https://relay.example/ws", "r1", std::nullopt},
      {"WSS://relay.example/ws", "r1", std::nullopt},
      {"ws:///path", "r1", std::nullopt},
      {"ws://", "r1", std::nullopt},
      {"ws://relay.example/ws", "", std::nullopt},
      {"ws://relay.example/ws", "a/b", std::nullopt},
      {"ws://relay.example/ws", "a?b", std::nullopt},
      {"ws://relay.example/ws", "a%2f", std::nullopt},
      {"ws://relay.example/ws", "a_b", std::nullopt},
      {"ws://relay.example/ws", "..", std::nullopt},
      {"ws://relay.example/ws", "caf\xc3\xa9", std::nullopt},
  };
  // EXPECT rather than ASSERT lets the later rows run after a mismatch; the streamed pair tells
  // which row failed.
  for (const auto& c : cases) EXPECT_EQ(ev::evidence_url_from_relay_ws(c.relay, c.report), c.url) << c.relay << " " << c.report;
}

TEST(EvidenceRequestUrl, RefusedIdIsLogged) {
  corvane_testkit::LogCapture logs;
  EXPECT_FALSE(ev::evidence_url_from_relay_ws("ws://relay.example/ws", "a/../b\n"));
  const auto line = logs.find("[CV-EVIDENCE] upload refused: the id holds characters other than letters, digits and '-'");
  // The lines below dereference the entry, so the test has to stop here when it is absent.
  ASSERT_TRUE(line) << logs.dump();
  EXPECT_EQ(line->level, corvane_core::logging::Level::Warn);
  EXPECT_EQ(*line->field("what"), "report id");
  // The id is logged quoted and escaped: its newline shows as a backslash and an n, so a hostile
  // id cannot break the log line.
  EXPECT_EQ(*line->field("id"), "\"a/../b\\n\"");
  // Without this the entry from the first refusal would still be found, and the last check would
  // fail.
  logs.clear();
  EXPECT_FALSE(ev::evidence_url_from_relay_ws("ftp://x/", "fine-id"));  // an unusable URL is not logged here
  EXPECT_FALSE(logs.contains("[CV-EVIDENCE] upload refused: the id holds characters other than letters, digits and '-'"));
}

}  // namespace
}  // namespace upload_test
