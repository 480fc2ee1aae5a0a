// The viewer's readers of what a host or the relay sends, on arbitrary
// bytes: every control and device-list parser takes the input as a body,
// and a connection driver takes it as a sequence of frames
// ([u16 BE length][frame bytes] each). The driver must never emit more than
// one Fail, nothing after a Fail or Established, and never an Established
// without a session to take: the fuzzer cannot forge the host's Noise
// messages, so a run ends in Fail or in a waiting phase.
//
// Keys are fixed (the static keys here, the ephemeral through the driver's
// key source), so a run depends on the input alone: each input is run twice
// and must give the same actions both times. No state folder, no
// environment.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "corvane_core/noise.h"
#include "corvane_proto/frame.h"
#include "corvane_viewer_core/control.h"
#include "corvane_viewer_core/device_list.h"
#include "corvane_viewer_core/driver.h"

namespace {
namespace vc = corvane_viewer_core::control;
namespace dl = corvane_viewer_core::device_list;
namespace vd = corvane_viewer_core::driver;
namespace noise = corvane_core::noise;
using Bytes = std::vector<std::uint8_t>;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

const vd::DriverConfig& config() {
  static const vd::DriverConfig c = [] {
    vd::DriverConfig d;
    d.client_device_id = "viewer";
    d.target_host_id = "host";
    const auto host_public = noise::public_key_of(Bytes(32, 0x22)).value();
    d.pinned_host_key.assign(host_public.begin(), host_public.end());
    d.local_static_key = Bytes(32, 0x11);
    return d;
  }();
  return c;
}

// Every action the driver gave for the input, in order.
std::vector<vd::Action> drive(corvane_proto::ByteView input) {
  vd::ConnectionDriver driver(config(), noise::fixed_ephemeral_key(Bytes(32, 0x33)));
  std::vector<vd::Action> all = driver.on_connect(vd::Source::Lan);
  bool ended = false;
  std::size_t pos = 0;
  while (pos + 2 <= input.size()) {
    const std::size_t len = (std::size_t{input[pos]} << 8) | input[pos + 1];
    pos += 2;
    const std::size_t take = len < input.size() - pos ? len : input.size() - pos;
    const auto frame = input.subspan(pos, take);
    pos += take;
    const auto wire = vd::parse_wire(frame);
    if (!wire) continue;
    const auto source = (wire->header.counter & 1) ? vd::Source::Relay : vd::Source::Lan;
    for (auto& a : driver.on_message(source, wire->header, wire->body)) {
      check(!ended);
      check(!a.get_if<vd::Action::Established>());
      if (a.get_if<vd::Action::Fail>()) ended = true;
      all.push_back(std::move(a));
    }
  }
  check(!driver.take_session());
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const corvane_proto::ByteView input(data, size);
  (void)vc::parse_auth_response(input);
  (void)vc::parse_session_ready(input);
  (void)vc::parse_session_end_full(input);
  (void)vc::parse_unpair_notify_full(input);
  if (const auto d = vc::parse_display_info(input)) {
    check(d->displays.empty() ? d->current == 0 : d->current < d->displays.size());
  }
  (void)vc::parse_capabilities(input);
  (void)vc::parse_pairing_init(input);
  (void)vc::parse_cursor_sync(input);
  if (const auto st = vc::VirtualDisplayStatus::decode(input)) check(st->slots.size() <= 16);
  (void)dl::parse_device_list(input);
  (void)dl::parse_wol_status(input);

  check(drive(input) == drive(input));
  return 0;
}
