#include "corvane_testkit/fake_tailnet_verifier.h"

namespace corvane_testkit {

FakeTailnetVerifier::VerifyAnswer FakeTailnetVerifier::verify_peer(const Endpoint& address) {
  asked.push_back(address);
  if (answers.empty()) return std::unexpected(WhoisError{});
  VerifyAnswer answer = answers.front();
  if (answers.size() > 1) answers.pop_front();
  return answer;
}

}  // namespace corvane_testkit
