// A TailnetVerifier that answers from a script instead of the local
// Tailscale daemon, and records the addresses it was asked about. One fake
// for every host test that needs Tailscale answers. verify_peer may be
// called from several threads at once (a responder's connections); the
// script is set before and read after.
#pragma once

#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "corvane_host_core/tailscale_whois.h"

namespace corvane_testkit {

class FakeTailnetVerifier final : public corvane_host_core::tailscale_whois::TailnetVerifier {
 public:
  using Endpoint = corvane_core::ip::Endpoint;
  using VerifyAnswer = corvane_host_core::tailscale_whois::VerifyAnswer;
  using SelfIdentity = corvane_host_core::tailscale_whois::SelfIdentity;
  using PinnedIdentity = corvane_host_core::tailscale_whois::PinnedIdentity;
  using WhoisError = corvane_host_core::tailscale_whois::WhoisError;

  // Takes the oldest scripted answer; the last one keeps being given. With
  // none scripted: "tailscale daemon not detected".
  VerifyAnswer verify_peer(const Endpoint& address) override;
  std::expected<SelfIdentity, WhoisError> self_identity() override { return self; }
  std::optional<PinnedIdentity> pinned_identity() override { return pinned; }

  // Runs at the start of every verify_peer, outside the fake's lock: a test
  // holds callers here to keep them busy.
  std::function<void()> before_verify;

  // The addresses asked about so far (thread-safe).
  std::vector<Endpoint> asked_so_far() const;

  std::deque<VerifyAnswer> answers;
  std::expected<SelfIdentity, WhoisError> self = std::unexpected(WhoisError{});
  std::optional<PinnedIdentity> pinned;
  std::vector<Endpoint> asked;

 private:
  mutable std::mutex mu_;
};

}  // namespace corvane_testkit
