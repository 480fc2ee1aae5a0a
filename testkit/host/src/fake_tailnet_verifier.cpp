/*
 * Plays back scripted answers to peer checks and logs the addresses asked about, with one mutex
 * over both.
 */
#include "corvane_testkit/fake_tailnet_verifier.h"

namespace corvane_testkit {

FakeTailnetVerifier::VerifyAnswer FakeTailnetVerifier::verify_peer(const Endpoint& address) {
  // Runs before the lock is taken, so the hook may call asked_so_far() without deadlocking.
  if (before_verify) before_verify();
  std::lock_guard lock(mu_);
  asked.push_back(address);
  if (answers.empty()) return std::unexpected(WhoisError{});
  VerifyAnswer answer = answers.front();
  // The last answer stays queued: with A and B scripted, three calls get A, B, B.
  if (answers.size() > 1) answers.pop_front();
  return answer;
}

std::vector<FakeTailnetVerifier::Endpoint> FakeTailnetVerifier::asked_so_far() const {
  std::lock_guard lock(mu_);
  return asked;
}

}  // namespace corvane_testkit
