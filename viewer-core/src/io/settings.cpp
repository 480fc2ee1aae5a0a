/*
 * Reads the viewer's settings from environment variables in one go: cushion mode and size,
 * transport pin, establish timeout and media trace. Each raw text goes as an optional to the
 * parser of the module that owns the setting, so the rules for absent or odd values stay there.
 */
#include "corvane_viewer_core/io/settings.h"

#include <optional>
#include <string>
#include <string_view>

#include "corvane_core/env.h"
#include "corvane_core/logging.h"
#include "corvane_core/text.h"
#include "corvane_proto/media_trace.h"

namespace corvane_viewer_core::settings {

namespace {

constexpr std::string_view kTarget = "corvane_viewer_core::endpoint_plan";

}  // namespace

ViewerSettings ViewerSettings::from_env() {
  ViewerSettings s;
  s.cushion.mode = pump::cushion_mode_from_env(corvane_core::env::text(pump::CUSHION_ENV));
  s.cushion.pinned_ms = pump::pinned_cushion_from_env(corvane_core::env::text(pump::CUSHION_MS_ENV));

  const auto pin_text = corvane_core::env::text(endpoint_plan::FORCE_TRANSPORT_ENV);
  s.transport_pin = endpoint_plan::TransportPin::from_value(pin_text);
  // The dereference of pin_text below relies on from_value giving Unset when the variable is
  // absent.
  if (s.transport_pin != endpoint_plan::TransportPin::Unset) {
    corvane_core::logging::warn(kTarget,
                                "[CV-VIEW] TEST SEAM ACTIVE: transport pinned by CORVANE_TEST_FORCE_TRANSPORT",
                                {{"pin", s.transport_pin.name()}, {"raw", corvane_core::text::debug_quote(*pin_text)}});
  }

  s.establish_timeout = transport::establish_timeout_from(corvane_core::env::text(transport::ESTABLISH_TIMEOUT_ENV));
  s.media_trace = corvane_proto::media_trace::media_trace_from(corvane_core::env::text(corvane_proto::media_trace::MEDIA_TRACE_ENV));
  return s;
}

}  // namespace corvane_viewer_core::settings
