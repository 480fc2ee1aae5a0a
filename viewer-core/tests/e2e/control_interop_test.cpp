// The viewer's control and device-list bodies against python3-msgpack, an
// independent MessagePack implementation: Python reads what the viewer
// builds, and the viewer's parsers take what Python writes the way a host or
// the relay writes it.
#include <gtest/gtest.h>

#include "corvane_testkit/python.h"
#include "corvane_testkit/hex.h"
#include "corvane_viewer_core/control.h"
#include "corvane_viewer_core/device_list.h"
#include "corvane_viewer_core/driver.h"

namespace control_interop_test {
namespace {
using namespace corvane_viewer_core::control;
namespace dl = corvane_viewer_core::device_list;
using corvane_testkit::from_hex;
using corvane_testkit::to_hex;

// Reads one hex frame per line; prints "<type> <flags> <counter> <repr of the body>".
constexpr const char* kUnpack = R"(
import sys, msgpack
for line in sys.stdin:
    line = line.strip()
    if not line:
        continue
    frame = bytes.fromhex(line)
    length = int.from_bytes(frame[4:8], "big")
    assert length == len(frame) - 8, (length, len(frame))
    body = msgpack.unpackb(frame[8:], raw=False, strict_map_key=False)
    print(frame[0], frame[1], int.from_bytes(frame[2:4], "big"), repr(body))
)";

// Python prints the decoded body with repr, which tells text from bytes ('v' against b'\xde\xad')
// and True from 1, so a value of the wrong MessagePack type fails even when its content matches.
TEST(ViewerControlInterop, PythonReadsTheViewersBodies) {
  const std::uint8_t key[] = {0xde, 0xad};
  corvane_viewer_core::driver::DriverConfig config;
  // Shows up as 11, the twelfth element of CLIENT_INFO; the True after it comes from the default
  // of the direct paths flag.
  config.caps_byte = 0x0b;
  const corvane_viewer_core::driver::ConnectionDriver driver(config, {});  // no handshake: no key needed
  // A plain pairing confirm has six elements. The tailnet form sends the code as an empty string
  // instead of leaving it out, so the shared positions don't move, and appends a null and a map,
  // eight in all.
  const struct {
    Bytes frame;
    const char* want;
  } cases[] = {
      {build_auth_request("viewer-1", client_label()), "1 0 0 ['viewer-1', 'Corvane-Desktop/0.0.103']"},
      {build_session_request("host-\u00e9", true), "4 0 0 ['host-\u00e9', True]"},
      {build_noise_handshake("s", key), "32 0 0 ['s', b'\\xde\\xad']"},
      {build_pairing_confirm("v", key, "042137", "Laptop"), "17 0 0 ['v', b'\\xde\\xad', '042137', None, 'v', 'Laptop']"},
      {build_tailnet_pairing_confirm("v", key, "Laptop", "n1", "me@x"),
       "17 0 0 ['v', b'\\xde\\xad', '', None, 'v', 'Laptop', None, {'s': 'n1', 'l': 'me@x'}]"},
      {build_select_display(1), "83 0 0 [1]"},
      {build_request_keyframe("s"), "87 0 0 ['s']"},
      {build_add_virtual_display(1920, 1080, 60), "89 0 0 [1920, 1080, 60]"},
      {build_remove_virtual_display(3), "102 0 0 [3]"},
      {driver.client_info_bytes("s"),
       "84 0 0 ['s', True, ['h265', 'h264'], True, True, True, True, 'Linux', True, 'unknown', True, 11, True, True]"},
      {dl::build_device_list_request(), "3 0 0 []"},
      {dl::build_wol_request("dev"), "8 0 0 ['dev']"},
  };
  std::string input;
  // One line per frame, header included. The script also checks that the length field equals the
  // body size, which parse_wire doesn't compare: an empty array is one byte, so the device list
  // request is 9 bytes long with length 1.
  for (const auto& c : cases) input += to_hex(c.frame) + "\n";
  const auto got = corvane_testkit::run_python(kUnpack, input);
  // The loop below runs over the lines received, so without this check a missing line would pass
  // unnoticed.
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], cases[i].want);
}

// Bodies as a host or the relay writes them, one hex value per line.
constexpr const char* kPack = R"(
import msgpack
bodies = [
    [False, "Device not paired"],                                               # AUTH_RESPONSE
    ["0f8fad5b-d9cb-469f-a165-70867728950e", "host-1"],                         # SESSION_READY
    ["s", True, "host restarting"],                                             # SESSION_END
    [2560, 1440, 2, "Built-in", True, "Beamer", False, 1, 1280.0, 720.0],       # DISPLAY_INFO
    [True, False, "hevc", True, False, True, True, 14, False, "1.2.3", True, False, []],  # MSG_CAPABILITIES
    ["h", "Desk", "Linux", bytes([1, 2, 3]), "123456"],                         # MSG_PAIRING_INIT, relay form
    [0.5, 7],                                                                   # CURSOR_SYNC
    [True, [1, 2], "note"],                                                     # VIRTUAL_DISPLAY_STATUS
    [[["d1", "Desk", "macOS", True, 1, 2, 3, True, "awake",
       [["wol", 2, "ok", "", ""]], "1.4.0",
       ["macOS", "14", "Mac", "M2", "1.4.0", "abc", "app", "/A", "idle", "", 1]],
      ["bad", "entry"],
      ["d2", "Laptop", "", False, 0, 0, 0]]],                                   # MSG_DEVICE_LIST
    ["d1", 0, 2, "sent"],                                                       # WOL_STATUS
]
for b in bodies:
    print(msgpack.packb(b, use_bin_type=True).hex())
)";

// The script prints bare bodies without the 8-byte header, so they go straight to the parsers.
// use_bin_type keeps Python's bytes and text apart on the wire.
TEST(ViewerControlInterop, TheViewerReadsBodiesPythonWrites) {
  const auto lines = corvane_testkit::run_python(kPack);
  // The checks address bodies by their position in the script's list, so a body added in the
  // middle shifts the numbers after it.
  ASSERT_EQ(lines.size(), 10u);
  std::vector<Bytes> b;
  for (const auto& l : lines) b.push_back(from_hex(l));

  EXPECT_EQ(parse_auth_response(b[0]), (AuthResponse{false, "Device not paired"}));
  EXPECT_EQ(parse_session_ready(b[1]), (SessionReady{"0f8fad5b-d9cb-469f-a165-70867728950e", "host-1"}));
  EXPECT_EQ(parse_session_end_full(b[2]), (SessionEnd{"s", true, "host restarting"}));
  const auto display = parse_display_info(b[3]);
  ASSERT_TRUE(display);
  EXPECT_EQ(display->displays, (std::vector<DisplayEntry>{{"Built-in", true}, {"Beamer", false}}));
  // The index after the name and flag pairs picks the current display: 1 is Beamer, although the
  // flag is set on Built-in.
  EXPECT_EQ(display->current_name, "Beamer");
  EXPECT_EQ(display->hint_x, 1280.0);
  const auto caps = parse_capabilities(b[4]);
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps->host_codec, "hevc");
  EXPECT_EQ(caps->file_caps, 14);
  EXPECT_EQ(caps->host_version, "1.2.3");
  const auto init = parse_pairing_init(b[5]);
  ASSERT_TRUE(init);
  EXPECT_EQ(init->host_public_key, (Bytes{1, 2, 3}));
  // Python writes 7 as an integer; the parser takes it as 7.0.
  EXPECT_EQ(parse_cursor_sync(b[6]), (std::pair{0.5, 7.0}));
  EXPECT_EQ(VirtualDisplayStatus::decode(b[7]), (VirtualDisplayStatus{true, {1, 2}, "note"}));
  const auto devices = dl::parse_device_list(b[8]);
  ASSERT_TRUE(devices);
  // Three entries were written; the two-element one is dropped without failing the list, so d2
  // moves up to index 1.
  ASSERT_EQ(devices->size(), 2u);
  EXPECT_EQ((*devices)[0].power_state, "awake");
  EXPECT_EQ((*devices)[0].host_version, "1.4.0");
  ASSERT_TRUE((*devices)[0].inventory);
  EXPECT_EQ((*devices)[0].inventory->hardware_model, "Mac");
  // This entry stops after seven elements, so the later ones, such as power state and inventory,
  // are optional; an empty platform is accepted as it is.
  EXPECT_EQ((*devices)[1].device_id, "d2");
  EXPECT_EQ((*devices)[1].platform, "");
  // Four elements fill five fields: 0 and 2 are kept as numbers and the kind is derived beside
  // them.
  EXPECT_EQ(dl::parse_wol_status(b[9]), (dl::WolStatus{"d1", dl::WolStatusKind::Proxied, 0, 2, "sent"}));
}

}  // namespace
}  // namespace control_interop_test
