/*
 * Records key and mouse events instead of injecting them, and counts releases and wakes.
 */
#include "corvane_testkit/recording_injector.h"

namespace corvane_testkit {

using corvane_host_core::session::inject_reject_err;

RecordingInjector::Result RecordingInjector::inject_key(const corvane_proto::KeyEvent& key) {
  // A refused event is not recorded, so the lists hold just what was accepted.
  if (refuse) return std::unexpected(inject_reject_err(*refuse));
  keys.push_back(key);
  return {};
}

RecordingInjector::Result RecordingInjector::inject_mouse(const corvane_proto::MouseEvent& p) {
  if (refuse) return std::unexpected(inject_reject_err(*refuse));
  pointer.push_back(p);
  return {};
}

RecordingInjector::Result RecordingInjector::release_held_input() {
  // Releases and wakes ignore the refusal switch and succeed even while key and mouse input is
  // turned away.
  ++releases;
  return {};
}

std::optional<corvane_host_core::traits::InputReleaseEvidence> RecordingInjector::input_release_evidence() {
  return release_evidence;
}

RecordingInjector::Result RecordingInjector::wake_display() {
  ++wakes;
  return {};
}

}  // namespace corvane_testkit
