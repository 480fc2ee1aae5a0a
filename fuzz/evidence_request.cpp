// A raw frame from the relay through the viewer's evidence-request test, and
// the declined answer built from whatever decodes: nothing may crash, and a
// request that decodes carries what the decoder promises.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "corvane_viewer_core/io/evidence_request.h"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace er = corvane_viewer_core::evidence_request;
  const std::span<const std::uint8_t> frame(data, size);
  const bool consumed = er::consumes_frame(frame);
  auto answer = er::consider_frame(frame, (size & 1) != 0);
  if (!answer) return 0;
  check(consumed);
  check(!answer->request.report_id.empty() && !answer->request.upload_token.empty());
  const auto section = er::declined_consent_section("viewer", answer->request.report_id, answer->request.session_id,
                                                    "desktop", "1.2.3", answer->request.t0_unix_ms, 1);
  (void)corvane_viewer_core::evidence::validate_section(section);
  (void)er::evidence_url_from_relay_ws("wss://relay.example/ws", answer->request.report_id);
  return 0;
}
