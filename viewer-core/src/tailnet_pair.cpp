/*
 * Reads a pairing answer from a frame with three outcomes: empty when it is too short or another
 * type, Unreadable when the body does not parse or lacks a 32-byte host key or a device id,
 * otherwise the parsed message.
 */
#include "corvane_viewer_core/tailnet_pair.h"

#include "corvane_proto/message_type.h"
#include "corvane_viewer_core/control.h"

namespace corvane_viewer_core::tailnet_pair {

namespace {

constexpr std::size_t kFrameHeaderBytes = 8;
constexpr std::size_t kHostKeyBytes = 32;

}  // namespace

std::optional<std::expected<PairingInit, TailnetPairError>> read_pairing_answer(std::span<const std::uint8_t> frame) {
  // The length test must come first, as it guards the read of frame[0].
  if (frame.size() < kFrameHeaderBytes || frame[0] != corvane_proto::msg_type::MSG_PAIRING_INIT) return std::nullopt;
  auto init = control::parse_pairing_init(frame.subspan(kFrameHeaderBytes));
  if (!init || init->host_public_key.size() != kHostKeyBytes || init->host_device_id.empty()) {
    return std::unexpected(TailnetPairError::Unreadable);
  }
  return std::move(*init);
}

}  // namespace corvane_viewer_core::tailnet_pair
