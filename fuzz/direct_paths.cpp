// The viewer's handling of the direct URLs a host announces, on arbitrary
// bytes: the body is read as HOST_DIRECT_PATHS and planned against stored
// slots; the raw bytes also go through the URL classifiers. Whatever is
// learnt must be acceptable for its slot, and learning it again must change
// nothing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corvane_proto/host_info.h"
#include "corvane_viewer_core/direct_paths.h"
#include "corvane_viewer_core/endpoint_plan.h"
#include "corvane_viewer_core/transport_class.h"

namespace {
namespace dp = corvane_viewer_core::direct_paths;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void check_slot(const dp::LearnDecision& d, std::optional<std::string_view> announced, bool v6) {
  if (d.kind != dp::LearnDecision::Update) return;
  check(dp::is_acceptable(d.url, v6));
  check(dp::decide(announced, d.url, v6) == dp::LearnDecision::unchanged());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)corvane_viewer_core::transport_class::for_direct_url(text);
  (void)corvane_viewer_core::endpoint_plan::CandidateKind::of_direct_url(text);
  (void)dp::is_acceptable(text, false);
  (void)dp::is_acceptable(text, true);

  const auto announced = corvane_proto::HostDirectPaths::decode(corvane_proto::ByteView(data, size));
  if (!announced) return 0;
  const auto plan = dp::plan_learn(*announced, std::nullopt, "ws://[fd7a:115c:a1e0::1]:1/ws");
  check_slot(plan.v4, announced->tailnet_v4_url, false);
  check_slot(plan.v6, announced->tailnet_v6_url, true);
  return 0;
}
