// One established session's sealed traffic: HostSession opens a sealed
// frame with the session's Noise state and turns its plaintext into one
// InboundEvent, injecting key and pointer input on the way. Also here: the
// injection refusal reasons and the injector that stands in while a session
// is view-only.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "corvane_core/crypto.h"
#include "corvane_host_core/blob_frame.h"
#include "corvane_host_core/error.h"
#include "corvane_host_core/fs_frame.h"
#include "corvane_host_core/platform/input_injector.h"
#include "corvane_host_core/roster_store.h"
#include "corvane_proto/codec.h"
#include "corvane_proto/host_info.h"

namespace corvane_host_core::session {

using corvane_proto::ByteView;
using corvane_proto::Bytes;

// ---------------------------------------------------------------- injection refusals

enum class InjectReject : std::uint8_t {
  AxNotTrusted = 0,
  EventCreateFailed = 1,
  SourceCreateFailed = 2,
  OutsideDisplay = 3,
  NonFiniteCoords = 4,
  SendInputBlocked = 5,
  Unknown = 6,
};

// "ax_not_trusted", "event_create_failed", ... "unknown".
std::string_view reason_word(InjectReject reason) noexcept;
// The enumerator's name: "AxNotTrusted", ...
std::string_view debug_name(InjectReject reason) noexcept;

// An injection refusal. Shown as its reason word; its debug form is
// "InjectError(<debug name>)".
struct InjectError {
  InjectReject reason = InjectReject::Unknown;

  std::string to_string() const { return std::string(reason_word(reason)); }
  std::string debug_string() const;
  friend bool operator==(const InjectError&, const InjectError&) = default;
};

// The error value an injector returns for a refusal.
Error inject_reject_err(InjectReject reason);
// The reason of the InjectError an error carries; Unknown when it carries none.
InjectReject classify_inject_error(const Error& error);

// ---------------------------------------------------------------- the view-only gate

// Viewer input swallowed while a session is view-only. Never reset; every
// counter saturates.
struct GateCounts {
  std::uint64_t keys = 0;
  std::uint64_t pointer = 0;
  std::uint64_t scroll = 0;
  std::uint64_t other = 0;

  // The saturating sum of the four.
  std::uint64_t total() const noexcept;
  friend bool operator==(const GateCounts&, const GateCounts&) = default;
};

// Injects nothing and counts what it swallowed in the driver's counters.
class NullInjector final : public traits::InputInjector {
 public:
  explicit NullInjector(GateCounts& counts) : counts_(counts) {}

  std::expected<void, Error> inject_key(const corvane_proto::KeyEvent& key) override;
  std::expected<void, Error> inject_mouse(const corvane_proto::MouseEvent& pointer) override;
  std::expected<void, Error> release_held_input() override;
  std::optional<traits::InputReleaseEvidence> input_release_evidence() override;
  std::expected<void, Error> wake_display() override;

 private:
  GateCounts& counts_;
};

// ---------------------------------------------------------------- inbound events

struct InboundEvent {
  struct AudioMute {
    bool muted = false;
    friend bool operator==(const AudioMute&, const AudioMute&) = default;
  };
  // A key or pointer event the injector accepted.
  struct Injected {
    friend bool operator==(const Injected&, const Injected&) = default;
  };
  struct ControlState {
    bool view_only = false;
    friend bool operator==(const ControlState&, const ControlState&) = default;
  };
  struct RequestSas {
    friend bool operator==(const RequestSas&, const RequestSas&) = default;
  };
  struct Clipboard {
    std::string text;
    bool sensitive = false;
    friend bool operator==(const Clipboard&, const Clipboard&) = default;
  };
  struct Blob {
    blob_frame::BlobFrame frame;
    friend bool operator==(const Blob&, const Blob&) = default;
  };
  struct Fs {
    fs_frame::FsFrame frame;
    friend bool operator==(const Fs&, const Fs&) = default;
  };
  struct Congestion {
    friend bool operator==(const Congestion&, const Congestion&) = default;
  };
  struct SelectDisplay {
    std::uint64_t index = 0;
    friend bool operator==(const SelectDisplay&, const SelectDisplay&) = default;
  };
  struct RequestKeyframe {
    friend bool operator==(const RequestKeyframe&, const RequestKeyframe&) = default;
  };
  struct AddVirtualDisplay {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t refresh_hz = 0;
    friend bool operator==(const AddVirtualDisplay&, const AddVirtualDisplay&) = default;
  };
  struct RemoveVirtualDisplay {
    std::uint32_t id = 0;
    friend bool operator==(const RemoveVirtualDisplay&, const RemoveVirtualDisplay&) = default;
  };
  // Absent when the report did not decode.
  struct ReceiverReport {
    std::optional<corvane_proto::ReceiverReport> report;
    friend bool operator==(const ReceiverReport&, const ReceiverReport&) = default;
  };
  struct E2ePing {
    Bytes body;
    friend bool operator==(const E2ePing&, const E2ePing&) = default;
  };
  // Any other type, or a body that did not decode.
  struct Malformed {
    std::uint8_t msg_type = 0;
    friend bool operator==(const Malformed&, const Malformed&) = default;
  };

  std::variant<AudioMute, Injected, ControlState, RequestSas, Clipboard, Blob, Fs, Congestion, SelectDisplay,
               RequestKeyframe, AddVirtualDisplay, RemoveVirtualDisplay, ReceiverReport, E2ePing, Malformed>
      value;

  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&value);
  }
  friend bool operator==(const InboundEvent&, const InboundEvent&) = default;
};

// ---------------------------------------------------------------- the session

class HostSession {
 public:
  explicit HostSession(corvane_core::crypto::NoiseSession noise) : noise_(std::move(noise)) {}

  // Opens one whole received frame (header included) and decodes its inner
  // message by type. Fails with "malformed inbound frame" (short frame or a
  // length field that is not the body length), "inbound frame not
  // encrypted-v2" (flags without 0x04 and 0x08), the Noise layer's text when
  // opening fails, the decoding error of a key or pointer event, or the
  // injector's refusal. Other bodies that do not decode give Malformed.
  // `now` limits the replay warning to one line per 10 s.
  std::expected<InboundEvent, Error> handle_inbound_event(ByteView frame, traits::InputInjector& injector,
                                                          std::optional<corvane_core::clock::Instant> now = std::nullopt);

  // Records `client_id` as the authorised client when `roster` holds it as
  // an active paired client; otherwise fails with "device <id> is not an
  // active paired client — refusing session" and keeps the earlier id.
  std::expected<void, Error> authorize(std::string_view client_id, roster_store::RosterStore& roster);

  const std::optional<std::string>& authorized_client() const noexcept { return authorized_; }
  corvane_core::crypto::NoiseSession& noise() noexcept { return noise_; }
  const corvane_core::crypto::NoiseSession& noise() const noexcept { return noise_; }

 private:
  corvane_core::crypto::NoiseSession noise_;
  Bytes open_buffer_;  // inbound plaintext, kept from frame to frame
  std::optional<std::string> authorized_;
};

}  // namespace corvane_host_core::session
