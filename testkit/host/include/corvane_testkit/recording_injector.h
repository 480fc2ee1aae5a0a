// An InputInjector that records what it is given instead of posting it, and
// can be told to refuse. One fake for every host test that injects input.
#pragma once

#include <optional>
#include <vector>

#include "corvane_host_core/session.h"
#include "corvane_host_core/platform/input_injector.h"

namespace corvane_testkit {

class RecordingInjector final : public corvane_host_core::traits::InputInjector {
 public:
  using Result = std::expected<void, corvane_host_core::Error>;

  Result inject_key(const corvane_proto::KeyEvent& key) override;
  Result inject_mouse(const corvane_proto::MouseEvent& pointer) override;
  Result release_held_input() override;
  std::optional<corvane_host_core::traits::InputReleaseEvidence> input_release_evidence() override;
  Result wake_display() override;

  // When set, inject_key and inject_mouse refuse with this reason and record nothing.
  std::optional<corvane_host_core::session::InjectReject> refuse;
  // What input_release_evidence answers.
  std::optional<corvane_host_core::traits::InputReleaseEvidence> release_evidence;

  std::vector<corvane_proto::KeyEvent> keys;
  std::vector<corvane_proto::MouseEvent> pointer;
  int releases = 0;
  int wakes = 0;
};

}  // namespace corvane_testkit
