// What the viewer reads from the process environment: read once, at the
// edge, and handed to the parts that use it. The rules that turn each text
// into a value are the engine's (pump.h, endpoint_plan.h, transport.h,
// corvane_proto/media_trace.h); this is the only place that reads the
// variables.
#pragma once

#include <chrono>

#include "corvane_viewer_core/endpoint_plan.h"
#include "corvane_viewer_core/pump.h"
#include "corvane_viewer_core/transport.h"

namespace corvane_viewer_core::settings {

struct ViewerSettings {
  // CORVANE_VIEWER_CUSHION and CORVANE_VIEWER_CUSHION_MS: the decode pump's
  // de-jitter cushion.
  pump::CushionConfig cushion;
  // CORVANE_TEST_FORCE_TRANSPORT: the path planner's test pin.
  endpoint_plan::TransportPin transport_pin;
  // CORVANE_SESSION_ESTABLISH_TIMEOUT_MS: the session establish budget.
  std::chrono::milliseconds establish_timeout = transport::DEFAULT_ESTABLISH_TIMEOUT;
  // CORVANE_MEDIA_TRACE: the display sink's media trace.
  bool media_trace = false;

  // Reads every variable now; a value that is not valid UTF-8 counts as
  // unset. Logs the "[CV-VIEW] TEST SEAM ACTIVE" warning when the transport
  // pin is set to anything but Unset.
  static ViewerSettings from_env();

  friend bool operator==(const ViewerSettings&, const ViewerSettings&) = default;
};

}  // namespace corvane_viewer_core::settings
