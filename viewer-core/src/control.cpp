#include "corvane_viewer_core/control.h"

namespace corvane_viewer_core::control {

using corvane_proto::read_body;
using corvane_proto::v_f64;
using corvane_proto::v_int;
using corvane_proto::v_string;

std::optional<std::pair<double, double>> parse_cursor_sync(corvane_proto::ByteView body) {
  const auto items = read_body(body);
  if (!items || items->size() < 2) return std::nullopt;
  const auto x = v_f64((*items)[0]);
  const auto y = v_f64((*items)[1]);
  if (!x || !y) return std::nullopt;
  return std::pair{*x, *y};
}

std::optional<VirtualDisplayStatus> VirtualDisplayStatus::decode(corvane_proto::ByteView body) {
  if (body.size() > MAX_VIRTUAL_DISPLAY_STATUS_BODY) return std::nullopt;
  const auto items = read_body(body);
  if (!items || items->size() != 3) return std::nullopt;
  VirtualDisplayStatus status;
  const auto removal = (*items)[0].as_bool();
  if (!removal) return std::nullopt;
  status.removal_supported = *removal;
  const auto* slots = (*items)[1].as_array();
  if (!slots || slots->size() > MAX_VIRTUAL_DISPLAY_SLOTS) return std::nullopt;
  for (const auto& slot : *slots) {
    const auto value = v_int<std::uint32_t>(slot);
    if (!value) return std::nullopt;
    status.slots.push_back(*value);
  }
  const auto& detail = (*items)[2];
  if (!detail.is_nil()) {
    auto text = v_string(detail);
    if (!text || text->size() > MAX_VIRTUAL_DISPLAY_DETAIL) return std::nullopt;
    status.detail = std::move(text);
  }
  return status;
}

}  // namespace corvane_viewer_core::control
