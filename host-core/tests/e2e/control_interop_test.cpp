// The host's control bodies against python3-msgpack, an independent
// MessagePack implementation: Python reads what the host builds, and the
// host's readers take what Python writes the way a viewer or the relay
// writes it.
#include <gtest/gtest.h>

#include "corvane_host_core/control.h"
#include "corvane_testkit/python.h"
#include "corvane_testkit/hex.h"

namespace control_interop_test {
namespace {
using namespace corvane_host_core::control;
using corvane_testkit::from_hex;
using corvane_testkit::to_hex;

// Reads "<type>\t<hex frame>" lines; prints "<type> <flags> <counter> <repr of the body>".
constexpr const char* kUnpack = R"(
import sys, msgpack
for line in sys.stdin:
    line = line.strip()
    if not line:
        continue
    frame = bytes.fromhex(line)
    length = int.from_bytes(frame[4:8], "big")
    assert length == len(frame) - 8, (length, len(frame))
    body = msgpack.unpackb(frame[8:], raw=False)
    print(frame[0], frame[1], int.from_bytes(frame[2:4], "big"), repr(body))
)";

// Each frame goes to Python as a line of hex and comes back as type, flags, counter and the repr
// of its body. The repr shows the wire type as well as the value: a float prints as 1280.0, an
// integer as 2560, nil as None and binary data as b'...'. A field written with another MessagePack
// type therefore fails here even when its value is equal.
TEST(ControlInterop, PythonReadsTheHostsBodies) {
  // 0xbe cannot start a UTF-8 character, so the script, which unpacks with raw=False, could not
  // decode these bytes if the host wrote them as a string instead of binary.
  const std::uint8_t key[] = {0xde, 0xad, 0xbe, 0xef};
  const std::vector<std::string> ids = {"c1"};
  // The display list is flattened into the body: the count 2, then a name and a flag for each
  // display, then the remaining arguments 1, 1280.0 and 720.0.
  const DisplayEntry two[] = {{"Built-in", true}, {"Beamer", false}};
  const struct {
    Bytes frame;
    const char* want;
  } cases[] = {
      {build_auth_response(false, "Not paired"), "2 0 0 [False, 'Not paired']"},
      {build_auth_response(true, std::nullopt), "2 0 0 [True, None]"},
      {build_session_ready("0f8fad5b-d9cb-469f-a165-70867728950e", "host-1"),
       "5 0 0 ['0f8fad5b-d9cb-469f-a165-70867728950e', 'host-1']"},
      {build_session_end("s", true), "6 0 0 ['s', True]"},
      {build_noise_handshake("s", key), "32 0 0 ['s', b'\\xde\\xad\\xbe\\xef']"},
      {build_display_info_multi(2560, 1440, two, 1, 1280.0, 720.0),
       "80 0 0 [2560, 1440, 2, 'Built-in', True, 'Beamer', False, 1, 1280.0, 720.0]"},
      {build_capabilities_with_virtual_removal(true, "h264", true, 0x0e, false, "1.2.3"),
       "81 0 0 [True, False, 'h264', True, False, True, True, 14, False, '1.2.3', True, False, []]"},
      {build_pairing_init_reply("h", "Desk \u00e9", "Linux", key),
       "16 0 0 ['h', 'Desk \u00e9', 'Linux', b'\\xde\\xad\\xbe\\xef']"},
      {build_agent_register("h", "Desk", "Linux", "1.2.3", "tok", ids),
       "9 0 0 ['h', 'Desk', 'Linux', '1.2.3', 'tok', ['c1']]"},
      {build_paired_client_upload("h", "c1", key, "Laptop"), "21 0 0 ['h', 'c1', b'\\xde\\xad\\xbe\\xef', 'Laptop']"},
      {build_agent_sleep(), "15 0 0 []"},
  };
  // One frame per line, in table order. The script prints one line for each line it reads, so
  // output line i belongs to case i.
  std::string input;
  for (const auto& c : cases) input += to_hex(c.frame) + "\n";
  const auto got = corvane_testkit::run_python(kUnpack, input);
  // This has to hold before the loop, which indexes both sequences with the same i. A script
  // stopped by its own length assertion would print fewer lines than there are cases.
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], cases[i].want);
}

// Bodies as other implementations write them, one hex value per line.
constexpr const char* kPack = R"(
import msgpack
bodies = [
    ["viewer-1", "My Laptop"],                                       # AUTH_REQUEST
    ["host-1", True],                                                # SESSION_REQUEST
    ["sid", bytes(range(32))],                                       # NOISE_HANDSHAKE
    ["sid", [1, 2, 300]],                                            # NOISE_HANDSHAKE, bytes as integers
    ["sid", False, ["HEVC", "h264"], False, True, True, True, "macOS", True, "cellular", None, 2, True, False],
    [1920, 1080, 144],                                               # ADD_VIRTUAL_DISPLAY
    [4294967295],                                                    # REMOVE_VIRTUAL_DISPLAY
    [True, None],                                                    # AGENT_STATUS
    ["rs-1", "viewer-1", "extra"],                                   # relay SESSION_READY
    ["viewer-9", "unpaired by the user"],                            # UNPAIR_NOTIFY
    ["target", "aa:bb:cc:dd:ee:ff"],                                 # MSG_WOL_FORWARD
]
for b in bodies:
    print(msgpack.packb(b, use_bin_type=True).hex())
)";

// These are bare bodies without the 8-byte frame header, passed straight to the parsers.
// use_bin_type=True makes Python write bytes objects as MessagePack binary, which is what
// separates the two NOISE_HANDSHAKE rows.
TEST(ControlInterop, TheHostReadsBodiesPythonWrites) {
  const auto lines = corvane_testkit::run_python(kPack);
  // The checks below pick bodies by position in the Python list, so inserting a row there shifts
  // every later index as well as this count.
  ASSERT_EQ(lines.size(), 11u);
  std::vector<Bytes> b;
  for (const auto& l : lines) b.push_back(from_hex(l));

  // The body holds two elements, but the parser's result is only the first one, the device id.
  EXPECT_EQ(parse_auth_request(b[0]), "viewer-1");
  EXPECT_EQ(parse_session_request(b[1]), (SessionRequest{"host-1", true}));
  // Same bytes as bytes(range(32)) in the script: 0, 1, up to 31.
  Bytes key(32);
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(parse_noise_handshake(b[2]), (NoiseHandshake{"sid", key}));
  // A payload sent as an array of integers is accepted too, and each integer is cut to its low
  // byte: 300 - 256 = 44.
  EXPECT_EQ(parse_noise_handshake(b[3]), (NoiseHandshake{"sid", {1, 2, 44}}));
  // Elements are matched by position, so the False, True, True, True after the codec list become
  // flag_3, accepts_fragments, media_timestamps and accepts_clipboard. Codec names keep their
  // order and their case. The None at index 10 matches no member named here; a member left out of
  // the initializer must hold its default for the comparison to pass.
  EXPECT_EQ(parse_client_info(b[4]), (ClientInfo{.session_id = "sid",
                                                 .view_only = false,
                                                 .codecs = {"HEVC", "h264"},
                                                 .flag_3 = false,
                                                 .accepts_fragments = true,
                                                 .media_timestamps = true,
                                                 .accepts_clipboard = true,
                                                 .platform = "macOS",
                                                 .local_cursor = true,
                                                 .link = LINK_CELLULAR,
                                                 .caps_byte = 2,
                                                 .wants_direct_paths = true,
                                                 .wants_virtual_display_status = false}));
  EXPECT_EQ(parse_add_virtual_display(b[5]), (VirtualDisplayRequest{1920, 1080, 144}));
  // 4294967295 is the largest 32-bit unsigned value, so an id with its top bit set must come
  // through unchanged.
  EXPECT_EQ(parse_remove_virtual_display(b[6]), 4294967295u);
  // A nil second element is read as an absent value, not as an empty string.
  EXPECT_EQ(parse_agent_status(b[7]), (AgentStatus{true, std::nullopt}));
  // The third element is kept in the result rather than dropped.
  EXPECT_EQ(parse_agent_session_ready(b[8]), (AgentSessionReady{"rs-1", "viewer-1", "extra"}));
  EXPECT_EQ(parse_unpair_notify_full(b[9]), (UnpairNotify{"viewer-9", "unpaired by the user"}));
  EXPECT_EQ(parse_wol_forward(b[10]), (WolForward{"target", "aa:bb:cc:dd:ee:ff"}));
}

}  // namespace
}  // namespace control_interop_test
