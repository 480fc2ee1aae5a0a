// The control bodies one side builds, read by the other side's parsers: the
// viewer's builders against the host's readers and the host's builders
// against the viewer's parsers, field by field.
#include <gtest/gtest.h>

#include "corvane_host_core/control.h"
#include "corvane_proto/frame.h"
#include "corvane_proto/message_type.h"
#include "corvane_viewer_core/control.h"
#include "corvane_viewer_core/driver.h"

namespace codec_agreement_test {
namespace {
namespace host = corvane_host_core::control;
namespace viewer = corvane_viewer_core::control;
namespace mt = corvane_proto::msg_type;
using corvane_proto::Bytes;
using corvane_proto::ByteView;

// The body of a built frame, checking the plain header on the way.
ByteView body(const Bytes& frame, std::uint8_t type) {
  const auto f = corvane_proto::parse_frame(frame, corvane_proto::BodyLength::Exact);
  EXPECT_TRUE(f);
  // EXPECT rather than ASSERT above, because gtest's ASSERT macros only work in functions
  // returning void. A frame that does not parse is reported there, and the caller's parser is then
  // handed an empty body.
  if (!f) return {};
  // These checks do not stop the test, so a wrong type, flag or counter is reported and the body
  // is still read, showing header and field mismatches in one run.
  EXPECT_EQ(f->header.msg_type, type);
  EXPECT_EQ(f->header.flags, 0);
  EXPECT_EQ(f->header.counter, 0);
  // A view, not a copy: the frame must outlive its use. Callers that pass a builder's result
  // directly parse the body within the same full expression, which is as long as that temporary
  // lives.
  return f->body;
}

TEST(CodecAgreement, ViewerSetUpBodiesReadByTheHost) {
  // The label is given to the builder, but the host's reader yields only the device id, so nothing
  // here checks the label.
  const Bytes auth = viewer::build_auth_request("viewer-1", viewer::client_label());
  EXPECT_EQ(host::parse_auth_request(body(auth, mt::AUTH_REQUEST)), "viewer-1");

  // Both values, so a reader that ignored the flag and returned a constant would fail one of the
  // two passes.
  for (bool view_only : {true, false}) {
    const Bytes request = viewer::build_session_request("host-1", view_only);
    EXPECT_EQ(host::parse_session_request(body(request, mt::SESSION_REQUEST)),
              (host::SessionRequest{"host-1", view_only}));
  }

  // Four different bytes, so a reversed or shortened message would not compare equal.
  const std::uint8_t message[] = {9, 8, 7, 6};
  const Bytes noise = viewer::build_noise_handshake("sid", message);
  EXPECT_EQ(host::parse_noise_handshake(body(noise, mt::NOISE_HANDSHAKE)),
            (host::NoiseHandshake{"sid", Bytes{9, 8, 7, 6}}));
}

TEST(CodecAgreement, EveryClientInfoFormReadByTheHost) {
  viewer::ClientInfoFields fields;
  fields.session_id = "sid";
  fields.link = "wired";

  // What the three forms below have in common. The viewer side sets only the session id and the
  // link, so the codec order, the platform and the flags come from the viewer's own defaults or
  // builders; a change there has to be matched here.
  host::ClientInfo base;
  base.session_id = "sid";
  base.view_only = true;
  base.codecs = {"h265", "h264"};
  base.flag_3 = true;
  base.accepts_fragments = true;
  base.media_timestamps = true;
  base.accepts_clipboard = true;
  base.platform = "Linux";
  base.local_cursor = true;
  base.link = host::LINK_WIRED;

  // Each row holds a built frame and the three values that differ from base. The eleven-element
  // form carries no capability byte and must read as 0; the second form passes 0x0b and must give
  // 0x0b back with both requests still false.
  struct Case {
    const char* what;
    Bytes frame;
    std::uint8_t caps_byte;
    bool wants_direct_paths;
    bool wants_virtual_display_status;
  } cases[] = {
      {"eleven elements", viewer::build_client_info(fields), 0, false, false},
      {"with the capability byte", viewer::build_client_info_with_blob(fields, 0x0b), 0x0b, false, false},
      {"with direct paths", viewer::build_client_info_with_direct_paths(fields, 0x03, true), 0x03, true, false},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row, so one row's values cannot carry over into the next.
    host::ClientInfo want = base;
    want.caps_byte = c.caps_byte;
    want.wants_direct_paths = c.wants_direct_paths;
    want.wants_virtual_display_status = c.wants_virtual_display_status;
    EXPECT_EQ(host::parse_client_info(body(c.frame, mt::CLIENT_INFO)), want) << c.what;
  }

  // What the connection driver sends: fourteen elements, the last asking for
  // the virtual-display status.
  corvane_viewer_core::driver::DriverConfig config;
  config.caps_byte = 0x0b;
  const corvane_viewer_core::driver::ConnectionDriver driver(config, {});  // no handshake: no key needed
  const Bytes live = driver.client_info_bytes("sid");
  host::ClientInfo want = base;
  want.link = host::LINK_OTHER;  // the session passes "unknown"
  want.caps_byte = 0x0b;
  // The config above sets only the capability byte, so this request and the next come without the
  // caller asking for them.
  want.wants_direct_paths = true;
  want.wants_virtual_display_status = true;
  EXPECT_EQ(host::parse_client_info(body(live, mt::CLIENT_INFO)), want);
}

TEST(CodecAgreement, ViewerInSessionBodiesReadByTheHost) {
  // The frame is built, checked and parsed in one expression, which keeps the temporary alive
  // while its body is read.
  EXPECT_EQ(host::parse_select_display(body(viewer::build_select_display(3), mt::SELECT_DISPLAY)), 3u);
  EXPECT_EQ(host::parse_add_virtual_display(body(viewer::build_add_virtual_display(2560, 1440, 120),
                                                 mt::ADD_VIRTUAL_DISPLAY)),
            (host::VirtualDisplayRequest{2560, 1440, 120}));
  // The host's reader takes exactly one value and no trailing byte: the
  // viewer's builder writes exactly that.
  for (std::uint32_t slot : {0u, 7u, 4294967295u}) {
    // The slots run from 0 to 4294967295, the largest 32-bit value, so a reader that narrowed the
    // number or took it as signed would fail on the last.
    EXPECT_EQ(host::parse_remove_virtual_display(body(viewer::build_remove_virtual_display(slot),
                                                      mt::REMOVE_VIRTUAL_DISPLAY)),
              slot);
  }
}

TEST(CodecAgreement, HostSetUpBodiesReadByTheViewer) {
  EXPECT_EQ(viewer::parse_auth_response(body(host::build_auth_response(true, std::nullopt), mt::AUTH_RESPONSE)),
            (viewer::AuthResponse{true, std::nullopt}));
  EXPECT_EQ(viewer::parse_auth_response(body(host::build_auth_response(false, "Not paired"), mt::AUTH_RESPONSE)),
            (viewer::AuthResponse{false, "Not paired"}));

  const Bytes ready = host::build_session_ready("0f8fad5b-d9cb-469f-a165-70867728950e", "host-1");
  EXPECT_EQ(viewer::parse_session_ready(body(ready, mt::SESSION_READY)),
            (viewer::SessionReady{"0f8fad5b-d9cb-469f-a165-70867728950e", "host-1"}));

  // The host's builder is given no third value, and the viewer must report that field as absent
  // whichever way the flag is set.
  EXPECT_EQ(viewer::parse_session_end_full(body(host::build_session_end("s", false), mt::SESSION_END)),
            (viewer::SessionEnd{"s", false, std::nullopt}));
  EXPECT_EQ(viewer::parse_session_end_full(body(host::build_session_end("s", true), mt::SESSION_END)),
            (viewer::SessionEnd{"s", true, std::nullopt}));

  // The remaining 29 bytes are zero; the distinct leading ones show a key that was shifted or
  // reversed.
  const std::uint8_t key[32] = {1, 2, 3};
  // Both forms must give the viewer the same four fields. The extra last argument of the relay
  // form is not compared.
  for (const Bytes& init : {host::build_pairing_init_reply("h", "Desk", "Linux", key),
                            host::build_pairing_init_relay("h", "Desk", "Linux", key, "123456")}) {
    const auto got = viewer::parse_pairing_init(body(init, mt::MSG_PAIRING_INIT));
    // Fatal, because the lines below dereference the result.
    ASSERT_TRUE(got);
    EXPECT_EQ(got->host_device_id, "h");
    EXPECT_EQ(got->host_name, "Desk");
    EXPECT_EQ(got->host_platform, "Linux");
    EXPECT_EQ(got->host_public_key, Bytes(std::begin(key), std::end(key)));
  }
}

TEST(CodecAgreement, HostDisplayInfoReadByTheViewer) {
  // The true flag stays with the first entry in every case that uses this list, even when the
  // second or third is current: the flag and the selected index are independent.
  const host::DisplayEntry three[] = {{"Built-in", true}, {"Left", false}, {"Right", false}};
  // The expected index is what the viewer ends up with, not what the host was given: index 7 of
  // three displays gives 2, the last, named "Right", while index 1 stays 1, "Left". An empty list
  // with index 3 gives a single unnamed entry at index 0.
  struct Case {
    const char* what;
    Bytes frame;
    std::vector<viewer::DisplayEntry> displays;
    std::size_t current;
    std::string current_name;
  } cases[] = {
      {"one display", host::build_display_info(1920, 1080, "Main", 960, 540), {{"Main", true}}, 0, "Main"},
      {"three, index clamped", host::build_display_info_multi(1920, 1080, three, 7, 960, 540),
       {{"Built-in", true}, {"Left", false}, {"Right", false}}, 2, "Right"},
      {"three, second selected", host::build_display_info_multi(1920, 1080, three, 1, 960, 540),
       {{"Built-in", true}, {"Left", false}, {"Right", false}}, 1, "Left"},
      {"empty list", host::build_display_info_multi(1920, 1080, {}, 3, 960, 540), {{"", true}}, 0, ""},
  };
  for (const auto& c : cases) {
    const auto got = viewer::parse_display_info(body(c.frame, mt::DISPLAY_INFO));
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(got->width, 1920u) << c.what;
    EXPECT_EQ(got->height, 1080u) << c.what;
    EXPECT_EQ(got->displays, c.displays) << c.what;
    EXPECT_EQ(got->current, c.current) << c.what;
    EXPECT_EQ(got->current_name, c.current_name) << c.what;
    // Exact comparison works for these floating-point values because whole numbers of this size
    // have an exact binary form.
    EXPECT_EQ(got->hint_x, 960.0) << c.what;
    EXPECT_EQ(got->hint_y, 540.0) << c.what;
  }
}

TEST(CodecAgreement, HostCapabilitiesReadByTheViewer) {
  const auto got = viewer::parse_capabilities(
      body(host::build_capabilities_with_virtual_removal(true, "hevc", true, 0x3f, false, "0.0.103"),
           mt::MSG_CAPABILITIES));
  ASSERT_TRUE(got);
  // The builder takes three booleans, yet eight are checked here, so several are settled by the
  // builder or the parser rather than by this call. Changing such a constant on either side shows
  // up in this test.
  EXPECT_TRUE(got->flag_0);
  EXPECT_EQ(got->host_codec, "hevc");
  EXPECT_TRUE(got->flag_3);
  EXPECT_FALSE(got->flag_4);
  EXPECT_TRUE(got->flag_5);
  EXPECT_TRUE(got->flag_6);
  EXPECT_EQ(got->file_caps, 0x3f);
  EXPECT_FALSE(got->virtual_display);
  EXPECT_EQ(got->host_version, "0.0.103");
  EXPECT_TRUE(got->flag_10);
  EXPECT_FALSE(got->removal_supported);
  EXPECT_TRUE(got->slots.empty());
  // Before the host version is known the host writes "", which reads as absent.
  const auto unversioned = viewer::parse_capabilities(
      body(host::build_capabilities_with_virtual_removal(true, "h264", true, 0, true, ""), mt::MSG_CAPABILITIES));
  ASSERT_TRUE(unversioned);
  EXPECT_EQ(unversioned->host_version, std::nullopt);
  // The fifth argument is true here and false in the first call, so a fixed answer would fail one
  // of them.
  EXPECT_TRUE(unversioned->virtual_display);
}

TEST(CodecAgreement, AsBytesAgrees) {
  using corvane_proto::Value;
  const std::uint8_t raw[] = {0, 255};
  // Besides plain bytes and text, the table has arrays with numbers that do not fit a byte, 300
  // above 255 and -2 below 0, and values that are neither bytes, text nor arrays.
  const Value values[] = {Value::bin(raw), Value::str("ab"),
                          Value::array({Value::uint(1), Value::uint(300)}),
                          Value::array({Value::uint(1), Value::sint(-2)}), Value::boolean(true), Value::nil()};
  // The two results are compared only with each other: this pins that both sides treat a value
  // alike, not what the result is.
  for (const Value& v : values) EXPECT_EQ(host::as_bytes(v), viewer::as_bytes(v));
}

}  // namespace
}  // namespace codec_agreement_test
