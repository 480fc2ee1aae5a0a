// Sealed traffic of an established session: the inner messages and their
// actions, the view-only gate, refusals before the file service, failures
// and the outbound builders.
#include <gtest/gtest.h>

#include "corvane_proto/blob.h"
#include "corvane_proto/clipboard.h"
#include "corvane_proto/fs.h"
#include "corvane_proto/host_info.h"
#include "driver_fixture.h"

namespace driver_test {
namespace {

using namespace std::chrono_literals;
using corvane_proto::fs::FsErrorCode;
using corvane_testkit::LogCapture;
using corvane_testkit::ViewerClientInfo;
namespace fs = corvane_proto::fs;
namespace blob = corvane_proto::blob;

// A bare MessagePack bool with no array around it, the form used here for CONTROL_STATE and one of
// the two accepted for AUDIO_MUTE.
Bytes one_bool(bool b) { return corvane_proto::msgpack::Writer().boolean(b).bytes(); }
// Wraps the values in one MessagePack array: a single uint 5 becomes the bytes 0x91 0x05.
Bytes body(std::vector<Value> items) { return corvane_proto::write_body(items); }

// Keeps one viewer session on LAN connection 1 for the tests to share. The request helpers write
// sid into their bodies, so a session must have been opened and sid assigned before they are used.
class Traffic : public DriverTest {
 protected:
  // An established LAN session on connection 1 with CLIENT_INFO sent.
  std::string start(bool view_only, ViewerClientInfo info = {}) {
    // The session must exist before CLIENT_INFO can be filled in, since the id comes out of
    // establish_lan. The caller's info is a copy, and its session_id and view_only are overwritten
    // here. With view_only true the gate is closed from the start, without a CONTROL_STATE.
    sid = establish_lan(1, viewer);
    info.session_id = sid;
    info.view_only = view_only;
    client_info(conn, info);
    return sid;
  }
  // Needs a finished handshake, because the viewer seals with the session's keys. Sealing again
  // gives a new frame with the next nonce, so a test that wants a replay has to keep the sealed
  // bytes and feed them twice.
  Actions sealed(std::uint8_t type, ByteView plaintext) { return feed(conn, viewer.seal(type, plaintext)); }

  // The request id is a parameter because a refusal echoes it, and the tests compare the refusal
  // byte for byte.
  Bytes fs_list_req(std::uint32_t req_id) {
    return *fs::encode_list_req(fs::FsListReq{sid, req_id, "home", "Documents", ""});
  }
  // Size and chunk size are both 10, so the offer describes a single chunk. The transfer id
  // doubles as the request id when a file offer is refused.
  Bytes file_offer(std::uint32_t xfer_id, blob::BlobKind kind) {
    blob::BlobOffer offer;
    offer.session_id = sid;
    offer.xfer_id = xfer_id;
    offer.kind = kind;
    offer.name = kind == blob::BlobKind::File ? "report.pdf" : "clipboard.png";
    offer.mime = "application/octet-stream";
    offer.size = 10;
    offer.chunk_bytes = 10;
    return *blob::encode_offer(offer);
  }

  const Source conn = Source::lan(1);
  // Empty until start() or a test assigns it.
  std::string sid;
};

TEST_F(Traffic, InnerMessagesBecomeTheirActions) {
  // The bodies below carry the session id, so the session has to be started before they are built.
  start(false);
  const Bytes report = corvane_proto::ReceiverReport{sid, 29.5, 125000.0, {}, {}, {}}.encode();
  const Bytes clip = *corvane_proto::clipboard::encode_marked(sid, "copied text", true);
  const blob::BlobChunk chunk{sid, 4, 0, Bytes{1, 2, 3}};
  // The rows run in order on one session, so a malformed message that ended it would also fail the
  // rows after it. Bad input is not handled alike: a malformed receiver report is passed on as
  // nullopt, while a malformed clipboard or blob message yields no action. An ADD_VIRTUAL_DISPLAY
  // without its third value gets 60. The bytes 0x91 0x05 0x00 are a complete array [5] plus one
  // stray byte, and that byte is enough to drop the message, whereas REQUEST_KEYFRAME ignores its
  // body.
  struct Case {
    const char* what;
    std::uint8_t type;
    Bytes plaintext;
    Actions want;
  } cases[] = {
      {"key", mt::KEY_INPUT, body({Value::uint(36), Value::boolean(true), Value::uint(0)}),
       {Action::InputInjected{}}},
      {"pointer", mt::MOUSE_INPUT,
       corvane_proto::MouseEvent{5, 6, corvane_proto::MouseEventType::Move, 0, 0, 0}.encode(),
       {Action::InputInjected{}}},
      {"keyframe request, any body", mt::REQUEST_KEYFRAME, Bytes{0xc1, 0xff}, {Action::RequestKeyframe{}}},
      {"sealed congestion", mt::MSG_CONGESTION, {}, {Action::RelayCongestion{std::nullopt}}},
      {"sealed congestion with a body", mt::MSG_CONGESTION, Bytes{0, 0, 0, 1}, {}},
      {"mute as an array", mt::AUDIO_MUTE, body({Value::boolean(true), Value::boolean(false)}),
       {Action::SetAudioMuted{true}}},
      {"mute as a bool", mt::AUDIO_MUTE, one_bool(false), {Action::SetAudioMuted{false}}},
      {"mute as an empty array", mt::AUDIO_MUTE, body({}), {}},
      {"receiver report", mt::RECEIVER_REPORT, report,
       {Action::ReceiverReport{corvane_proto::ReceiverReport::decode(report)}}},
      {"malformed receiver report", mt::RECEIVER_REPORT, body({Value::uint(1)}),
       {Action::ReceiverReport{std::nullopt}}},
      {"clipboard", mt::CLIPBOARD, clip, {Action::ClipboardInbound{"copied text", true}}},
      {"malformed clipboard", mt::CLIPBOARD, body({Value::str(sid)}), {}},
      {"ping", mt::E2E_PING, Bytes{0, 0, 0, 0, 0, 0, 0, 42}, {Action::E2ePing{Bytes{0, 0, 0, 0, 0, 0, 0, 42}}}},
      {"secure attention", mt::REQUEST_SAS, {}, {Action::RequestSas{}}},
      {"select display", mt::SELECT_DISPLAY, body({Value::uint(2)}), {Action::SelectDisplay{2}}},
      {"add virtual display", mt::ADD_VIRTUAL_DISPLAY, body({Value::uint(1920), Value::uint(1080)}),
       {Action::AddVirtualDisplay{1920, 1080, 60}}},
      {"remove virtual display", mt::REMOVE_VIRTUAL_DISPLAY, body({Value::uint(5)}),
       {Action::RemoveVirtualDisplay{5}}},
      {"remove with a trailing byte", mt::REMOVE_VIRTUAL_DISPLAY, Bytes{0x91, 0x05, 0x00}, {}},
      {"blob chunk", mt::BLOB_CHUNK, *blob::encode_chunk(chunk), {Action::BlobFrame{chunk}}},
      {"malformed blob", mt::BLOB_ACK, body({Value::str(sid)}), {}},
      {"a plain-only type sealed", mt::AUTH_REQUEST, body({Value::str("viewer-1")}), {}},
      {"an unknown type", 200, {}, {}},
      {"control state false on an open gate", mt::CONTROL_STATE, one_bool(false), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sealed(c.type, c.plaintext), c.want) << c.what;
  }
  // Just the key and pointer rows may reach the injector, and with the gate open nothing is
  // counted as dropped.
  EXPECT_EQ(injector.keys.size(), 1u);
  EXPECT_EQ(injector.pointer.size(), 1u);
  EXPECT_EQ(driver.gate_counts(), corvane_host_core::session::GateCounts{});
}

TEST_F(Traffic, ViewOnlyGateSwallowsInputAndCountsIt) {
  // The gate is closed by CLIENT_INFO alone here.
  start(true);
  // An empty expected list means the message was swallowed. The rows further down show what a
  // viewer without control may still do: share the clipboard, including an image offer, pick a
  // display, ask for a keyframe and mute.
  struct Case {
    const char* what;
    std::uint8_t type;
    Bytes plaintext;
    Actions want;
  } cases[] = {
      {"key", mt::KEY_INPUT, body({Value::uint(36), Value::boolean(true), Value::uint(0)}), {}},
      {"left press", mt::MOUSE_INPUT,
       corvane_proto::MouseEvent{1, 1, corvane_proto::MouseEventType::LeftDown, 0, 0, 0}.encode(), {}},
      {"scroll", mt::MOUSE_INPUT,
       corvane_proto::MouseEvent{1, 1, corvane_proto::MouseEventType::Scroll, 0, 0, 2}.encode(), {}},
      {"secure attention", mt::REQUEST_SAS, {}, {}},
      {"add virtual display", mt::ADD_VIRTUAL_DISPLAY, body({Value::uint(800), Value::uint(600), Value::uint(30)}),
       {}},
      {"remove virtual display", mt::REMOVE_VIRTUAL_DISPLAY, body({Value::uint(1)}), {}},
      // Not gated:
      {"clipboard", mt::CLIPBOARD, *corvane_proto::clipboard::encode_marked(sid, "x", false),
       {Action::ClipboardInbound{"x", false}}},
      {"select display", mt::SELECT_DISPLAY, body({Value::uint(0)}), {Action::SelectDisplay{0}}},
      {"keyframe", mt::REQUEST_KEYFRAME, {}, {Action::RequestKeyframe{}}},
      {"mute", mt::AUDIO_MUTE, one_bool(true), {Action::SetAudioMuted{true}}},
      {"clipboard image offer", mt::BLOB_OFFER, file_offer(3, blob::BlobKind::ClipboardPng),
       {Action::BlobFrame{*blob::decode_offer(file_offer(3, blob::BlobKind::ClipboardPng))}}},
      // Already closed: no second release.
      {"control state true again", mt::CONTROL_STATE, one_bool(true), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sealed(c.type, c.plaintext), c.want) << c.what;
  }
  EXPECT_TRUE(injector.keys.empty());
  EXPECT_TRUE(injector.pointer.empty());
  // One key, one pointer event, one scroll, and three others: the REQUEST_SAS and the two virtual
  // display requests. Messages that pass the gate leave the counts alone.
  EXPECT_EQ(driver.gate_counts(), (corvane_host_core::session::GateCounts{1, 1, 1, 3}));

  // Opening the gate lets input through again; closing it releases held input.
  EXPECT_TRUE(sealed(mt::CONTROL_STATE, one_bool(false)).empty());
  // Opening the gate returned no action, yet this key is injected, which shows that the gate
  // really changed.
  EXPECT_EQ(sealed(mt::KEY_INPUT, body({Value::uint(1), Value::boolean(false), Value::uint(0)})),
            (Actions{Action::InputInjected{}}));
  // The release comes with the change from open to closed, not from a key known to be down: the
  // one event since the opening was a key release. Repeating true on a closed gate, as in the
  // table above, gives nothing.
  EXPECT_EQ(sealed(mt::CONTROL_STATE, one_bool(true)), (Actions{Action::ReleaseHeldInput{}}));
}

// Twenty key events in one second on a view-only session: one warning, the
// rest counted; ten seconds after it the next one logs again.
TEST_F(Traffic, GateWarningIsRateLimited) {
  start(true);
  LogCapture logs;
  const Bytes key = body({Value::uint(36), Value::boolean(true), Value::uint(0)});
  // The events fall at 0, 50 and so on up to 950 ms, and the clock stands at 1 s after the loop.
  // The event at 0 is the one that gets logged.
  for (int i = 0; i < 20; ++i) {
    sealed(mt::KEY_INPUT, key);
    clock.advance(50ms);
  }
  EXPECT_EQ(logs.count("[CV-HOST-INPUT] view-only gate dropped viewer input"), 1u);
  clock.advance(9s);  // 10 s after the first event
  sealed(mt::KEY_INPUT, key);
  const auto lines = logs.with_message("[CV-HOST-INPUT] view-only gate dropped viewer input");
  // Exactly ten seconds after the first line is enough for a second one.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].level, corvane_core::logging::Level::Warn);
  // The key field is a running total, 20 from the burst plus this one. Suppressed covers what was
  // dropped silently between the two lines: 20 less the first, which was logged, so 19.
  EXPECT_EQ(*lines[1].field("key"), "21");
  EXPECT_EQ(*lines[1].field("suppressed_since_last"), "19");
  EXPECT_EQ(*lines[1].field("session"), sid);
  EXPECT_EQ(*lines[1].field("pointer"), "0");

  // A new session resets the log's rate limit, not the counters.
  driver.end_active_session();
  start(true);
  // Removes the two earlier warnings so that the size check below sees the new session's line
  // alone.
  logs.clear();
  sealed(mt::KEY_INPUT, key);
  const auto fresh = logs.with_message("[CV-HOST-INPUT] view-only gate dropped viewer input");
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(*fresh[0].field("key"), "22");
  EXPECT_EQ(*fresh[0].field("suppressed_since_last"), "0");
}

TEST_F(Traffic, FileRequestsAreRefusedBeforeTheProviderInGateOrder) {
  // The first row closes all four gates and still reports ViewOnlySession, so that check comes
  // first. The third closes both user and browse and reports NoInteractiveUser, which therefore
  // comes before Unsupported. An empty code means that the request goes through.
  struct Case {
    const char* what;
    bool view_only, allowed, user, browse;
    std::optional<FsErrorCode> code;
  } cases[] = {
      {"view-only beats everything", true, false, false, false, FsErrorCode::ViewOnlySession},
      {"file transfer off", false, false, true, true, FsErrorCode::DisabledBySetting},
      {"nobody at the console", false, true, false, false, FsErrorCode::NoInteractiveUser},
      {"provider cannot browse", false, true, true, false, FsErrorCode::Unsupported},
      {"all open", false, true, true, true, std::nullopt},
  };
  // Raised before each request, twice per row, so the ids run from 41 to 50 and a refusal can be
  // matched to its own request.
  std::uint32_t req = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // View-only is a property of the session, set by CLIENT_INFO, so each row needs a new one. On
    // the first pass there is nothing to end and the call does nothing. The other three gates are
    // driver configuration and can be changed while the session is live.
    driver.end_active_session();
    start(c.view_only);
    configure([&](sd::DriverConfig& config) {
      config.file_transfer_allowed = c.allowed;
      config.interactive_user_present = c.user;
      config.provider_can_browse = c.browse;
    });
    // Created inside the loop so that a row cannot find the log lines of the row before it.
    LogCapture logs;

    // A browse request.
    const Bytes list = fs_list_req(++req);
    // Delivered through the runtime because the refusal also has to be sealed and sent, which is
    // checked below.
    Actions a = runtime.deliver(conn, viewer.seal(mt::FS_LIST_REQ, list), clock.now());
    if (!c.code) {
      EXPECT_EQ(a, (Actions{Action::FsFrame{*corvane_host_core::fs_frame::decode(mt::FS_LIST_REQ, list)}}));
    } else {
      // The refusal is complete when the driver returns it: session id, the id of the refused
      // request, the code and an empty text.
      const Bytes refusal = *fs::encode_error(fs::FsError{sid, req, *c.code, ""});
      EXPECT_EQ(a, (Actions{Action::FsRefused{refusal, *c.code}}));
      const auto line = logs.find("[CV-HOST-FS] browse request refused before the provider");
      ASSERT_TRUE(line);
      EXPECT_EQ(*line->field("code"), std::to_string(static_cast<int>(*c.code)));
      EXPECT_EQ(*line->field("opcode"), std::to_string(mt::FS_LIST_REQ));
      // The runtime seals it as FS_ERROR; the viewer reads the code.
      const auto sent = runtime.take_sent(conn);
      // One refused request gives one reply. It is opened with the viewer's keys to check what
      // really arrives at the other end.
      ASSERT_EQ(sent.size(), 1u);
      const auto opened = viewer.open(sent[0]);
      ASSERT_TRUE(opened);
      EXPECT_EQ(opened->msg_type, mt::FS_ERROR);
      EXPECT_EQ(fs::decode_error(opened->plaintext)->code, *c.code);
    }

    // A file offer (a push from the viewer), with its transfer id as request id.
    const Bytes offer = file_offer(++req, blob::BlobKind::File);
    // The kind matters: a File offer passes through the same gates as a browse request, while a
    // ClipboardPng offer is let through even on a view-only session.
    a = sealed(mt::BLOB_OFFER, offer);
    if (!c.code) {
      EXPECT_EQ(a, (Actions{Action::BlobFrame{*blob::decode_offer(offer)}}));
    } else {
      EXPECT_EQ(a, (Actions{Action::FsRefused{*fs::encode_error(fs::FsError{sid, req, *c.code, ""}), *c.code}}));
      EXPECT_TRUE(logs.contains("[CV-HOST-FS] inbound file offer refused before the provider"));
    }
    (void)runtime.take_all_sent();
  }
}

TEST_F(Traffic, AnswersFromTheViewerAreDropped) {
  start(false);
  // All file gates are opened, so the empty results below come from the direction of the messages
  // and not from a refusal.
  configure([](sd::DriverConfig& c) { c.file_transfer_allowed = c.interactive_user_present = c.provider_can_browse = true; });
  const Bytes resp = *fs::encode_list_resp(fs::FsListResp{sid, 9, "home", "", {}, "", false});
  // Responses and errors are what the host sends; coming from the viewer they produce neither an
  // FsFrame nor an FsRefused.
  EXPECT_TRUE(sealed(mt::FS_LIST_RESP, resp).empty());
  EXPECT_TRUE(sealed(mt::FS_ERROR, *fs::encode_error(fs::FsError{sid, 9, FsErrorCode::Busy, ""})).empty());
  // A delete request passes the gates like any request.
  const Bytes del = *fs::encode_delete_req(fs::FsDeleteReq{sid, 10, "home", "a.txt"});
  EXPECT_EQ(sealed(mt::MSG_FS_DELETE_REQ, del),
            (Actions{Action::FsFrame{*corvane_host_core::fs_frame::decode(mt::MSG_FS_DELETE_REQ, del)}}));
}

TEST_F(Traffic, FailuresAreLoggedAtMostEveryTenSecondsAndNeverEndTheSession) {
  start(false);
  LogCapture logs;
  // Flags 0x04 without 0x08.
  const Bytes v1 = raw(mt::KEY_INPUT, Bytes(30, 0), corvane_proto::FLAG_ENCRYPTED);
  EXPECT_TRUE(feed(conn, v1).empty());
  auto lines = logs.with_message("inbound decrypt/dispatch failed");
  // The first failure is logged at once with nothing suppressed; the ten seconds count from here.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(*lines[0].field("error"), "inbound frame not encrypted-v2");
  EXPECT_EQ(*lines[0].field("suppressed_since_last"), "0");

  // A replayed frame, an injector refusal and an undecodable key: counted only.
  const Bytes ok = viewer.seal(mt::REQUEST_KEYFRAME, {});
  EXPECT_EQ(feed(conn, ok), (Actions{Action::RequestKeyframe{}}));
  EXPECT_TRUE(feed(conn, ok).empty());
  injector.refuse = corvane_host_core::session::InjectReject::OutsideDisplay;
  EXPECT_TRUE(sealed(mt::KEY_INPUT, body({Value::uint(1), Value::boolean(true), Value::uint(0)})).empty());
  // Cleared so that the next failure comes from the body, where the pressed flag is a uint instead
  // of a bool, and not from the injector.
  injector.refuse.reset();
  EXPECT_TRUE(sealed(mt::KEY_INPUT, body({Value::uint(1), Value::uint(1), Value::uint(0)})).empty());
  // The clock has not been advanced since the first line, so these three failures are held back.
  EXPECT_EQ(logs.count("inbound decrypt/dispatch failed"), 1u);

  clock.advance(10s);
  injector.refuse = corvane_host_core::session::InjectReject::OutsideDisplay;
  EXPECT_TRUE(sealed(mt::KEY_INPUT, body({Value::uint(1), Value::boolean(true), Value::uint(0)})).empty());
  lines = logs.with_message("inbound decrypt/dispatch failed");
  ASSERT_EQ(lines.size(), 2u);
  // The line names the failure that triggered it, here the injector's refusal. The 3 suppressed
  // ones are the replay, the earlier refusal and the undecodable key, whose own errors are not
  // logged.
  EXPECT_EQ(*lines[1].field("error"), "outside_display");
  EXPECT_EQ(*lines[1].field("suppressed_since_last"), "3");
  EXPECT_EQ(driver.streaming_session_id(), sid);

  // The replayed frame's own error, logged once the limit allows it again.
  clock.advance(10s);
  // Still refused 20 seconds later: advancing the clock does not make an old nonce valid again.
  EXPECT_TRUE(feed(conn, ok).empty());
  lines = logs.with_message("inbound decrypt/dispatch failed");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[2].field("error")->find("replay detected"), std::string::npos) << *lines[2].field("error");
}

TEST_F(Traffic, SealedFramesOutsideAnEstablishedSession) {
  LogCapture logs;
  // Zero bytes with the sealed flags are enough here, as both uses are dropped for the session's
  // state before anything is decrypted.
  const Bytes frame = raw(mt::REQUEST_KEYFRAME, Bytes(24, 0), corvane_proto::FLAGS_SEALED);
  EXPECT_TRUE(feed(conn, frame).empty());
  EXPECT_TRUE(logs.contains("encrypted frame with no active session — dropped"));

  // Stops short of the Noise messages, so a session exists but has no keys yet. The frame dropped
  // in this state must not disturb the handshake, which is completed right after.
  sid = open_lan(1, viewer);
  EXPECT_TRUE(feed(conn, frame).empty());
  EXPECT_TRUE(logs.contains("encrypted frame before handshake completion — dropped"));
  handshake(conn, viewer, sid);

  // This frame is sealed with the right keys for the live session, so the route is the one thing
  // wrong with it.
  EXPECT_TRUE(feed(Source::lan(2), viewer.seal(mt::REQUEST_KEYFRAME, {})).empty());
  const auto line = logs.find("encrypted frame from a source that is not the live session's — dropped");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, corvane_core::logging::Level::Debug);
  EXPECT_EQ(*line->field("source"), "lan:2");
  EXPECT_EQ(*line->field("active"), "lan:1");
  // The frame sealed for lan 2 was never opened, so the next nonce is still 1 ahead:
  // the session skips over it.
  EXPECT_EQ(sealed(mt::REQUEST_KEYFRAME, {}), (Actions{Action::RequestKeyframe{}}));
}

TEST_F(Traffic, OutboundBuildersAndTheirPreconditions) {
  LogCapture logs;
  // No session: nothing from any builder.
  EXPECT_EQ(driver.build_fs_send(mt::FS_ERROR, Bytes{0x90}), std::nullopt);
  EXPECT_EQ(driver.capabilities_refresh(), std::nullopt);
  EXPECT_EQ(driver.streaming_session_id(), std::nullopt);

  // During the handshake: DISPLAY_INFO is stored, nothing is sent.
  sid = open_lan(1, viewer);
  const Bytes info_a = corvane_host_core::control::build_display_info(800, 600, "A", 400, 300);
  // The empty answer does not mean that the bytes are lost: they are kept and show up again when
  // the handshake completes.
  EXPECT_EQ(driver.update_display_info(info_a), std::nullopt);
  EXPECT_EQ(driver.build_e2e_pong_send(Bytes{1}), std::nullopt);
  const Actions a = handshake(conn, viewer, sid);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[1], Action(Action::Send{conn, info_a}));  // stored bytes go out at establishment

  // Established, before CLIENT_INFO: the peer-gated builders answer nothing.
  EXPECT_EQ(driver.build_cursor_sync_send(1, 2), std::nullopt);
  EXPECT_EQ(driver.build_clipboard_send_marked("t", false), std::nullopt);
  EXPECT_EQ(driver.build_host_direct_paths_send({}), std::nullopt);
  EXPECT_EQ(driver.virtual_display_status("n", {}), std::nullopt);

  // Type checks of the two generic builders.
  EXPECT_EQ(driver.build_blob_send(mt::FS_ROOTS_REQ, Bytes{0x90}), std::nullopt);
  EXPECT_EQ(*logs.find("build_blob_send refused a non-blob opcode")->field("msg_type"), "72");
  EXPECT_EQ(driver.build_fs_send(mt::BLOB_OFFER, Bytes{0x90}), std::nullopt);
  EXPECT_EQ(*logs.find("build_fs_send refused a non-fs opcode")->field("msg_type"), "66");
  // The payload is sealed as given and not decoded, so an empty array passes for a delete
  // response. The caller is responsible for a valid body.
  auto delete_resp = driver.build_fs_send(mt::FS_DELETE_RESP, Bytes{0x90});
  ASSERT_TRUE(delete_resp);
  EXPECT_EQ(viewer.open(delete_resp->frame)->msg_type, mt::FS_DELETE_RESP);
  auto blob_ack = driver.build_blob_send(mt::BLOB_ACK, Bytes{0x91, 0x01});
  ASSERT_TRUE(blob_ack);
  EXPECT_EQ(blob_ack->route, conn);
  // The second header byte holds the flags and shows that the frame left sealed.
  EXPECT_EQ(blob_ack->frame[1], corvane_proto::FLAGS_SEALED);
  EXPECT_EQ(viewer.open(blob_ack->frame)->plaintext, (Bytes{0x91, 0x01}));
  // Sealing that fails (over the Noise size limit) answers nothing.
  EXPECT_EQ(driver.build_fs_send(mt::FS_LIST_RESP, Bytes(70000, 0)), std::nullopt);

  // CLIENT_INFO switches the peer-gated builders on.
  ViewerClientInfo info;
  info.session_id = sid;
  // One switch for each of the four builders that answered nothing above.
  info.local_cursor = info.accepts_clipboard = info.wants_direct_paths = info.wants_virtual_display_status = true;
  client_info(conn, info);
  // CURSOR_SYNC goes out as a plain frame, unlike the clipboard, paths, status and pong frames
  // below, which the viewer has to open.
  EXPECT_EQ(driver.build_cursor_sync_send(10.5, -1.0),
            (sd::RoutedFrame{conn, plain(mt::CURSOR_SYNC, {Value::f64(10.5), Value::f64(-1.0)})}));

  auto clip = driver.build_clipboard_send_marked("secret", true);
  ASSERT_TRUE(clip);
  const auto marked = corvane_proto::clipboard::decode_marked(viewer.open(clip->frame)->plaintext);
  ASSERT_TRUE(marked);
  EXPECT_EQ(marked->session_id, sid);
  EXPECT_EQ(marked->text, "secret");
  EXPECT_TRUE(marked->sensitive);

  corvane_proto::HostDirectPaths paths;
  paths.tailnet_v4_url = "ws://100.101.102.103:47800/ws";
  auto sent_paths = driver.build_host_direct_paths_send(paths);
  ASSERT_TRUE(sent_paths);
  EXPECT_EQ(corvane_proto::HostDirectPaths::decode(viewer.open(sent_paths->frame)->plaintext), paths);
  // Building the frame also stores the paths on the session, where they can be read back.
  ASSERT_TRUE(driver.session_direct_paths());
  EXPECT_EQ(*driver.session_direct_paths(), paths);

  const std::vector<std::uint32_t> added{2, 7};
  auto vds = driver.virtual_display_status("display added", added);
  ASSERT_TRUE(vds);
  const auto vds_plain = viewer.open(vds->frame);
  EXPECT_EQ(vds_plain->msg_type, mt::VIRTUAL_DISPLAY_STATUS);
  // The ids and the message swap places: the call takes the message first, the body carries the
  // ids before it.
  EXPECT_EQ(corvane_proto::msgpack::debug_string(corvane_proto::msgpack::read_value(vds_plain->plaintext)->value),
            "[false, [2, 7], \"display added\"]");

  auto pong = driver.build_e2e_pong_send(Bytes{9, 9});
  ASSERT_TRUE(pong);
  EXPECT_EQ(viewer.open(pong->frame)->msg_type, mt::E2E_PONG);

  // Display changes during an established session go out at once.
  const Bytes info_b = corvane_host_core::control::build_display_info(1024, 768, "B", 512, 384);
  EXPECT_EQ(driver.update_display_info(info_b), (sd::RoutedFrame{conn, info_b}));
  configure([](sd::DriverConfig& c) { c.file_caps = 0x3e; });
  // Changing the configuration sends nothing by itself; the caller has to ask for the refresh and
  // send the frame it returns.
  EXPECT_EQ(driver.capabilities_refresh(), (sd::RoutedFrame{conn, capabilities("h265", 0x3e)}));
  // The next session starts with the latest DISPLAY_INFO.
  driver.end_active_session();
  // Both the caps and the display bytes outlive the session they were set in, and the route too:
  // they were set during a LAN session and are used here for a relay one.
  const Actions next = feed(Source::relay(), plain(mt::SESSION_READY, {Value::str("r2"), Value::str("viewer-1")}));
  ASSERT_EQ(next.size(), 2u);
  EXPECT_EQ(next[0], Action(Action::Send{Source::relay(), capabilities("h265", 0x3e)}));
  EXPECT_EQ(next[1], Action(Action::Send{Source::relay(), info_b}));
}

// A capability change while a session handshakes cannot be refreshed yet:
// the new CAPABILITIES go out at establishment, for a first session and for
// one that supersedes a live one. Unchanged ones are not sent twice.
TEST_F(Traffic, ACapabilityChangeDuringTheHandshakeGoesOutAtEstablishment) {
  sid = open_lan(1, viewer);
  configure([](sd::DriverConfig& c) { c.file_caps = 0x3e; });
  // Nothing can be refreshed yet, although this viewer was already sent the old caps when it asked
  // for the session.
  EXPECT_EQ(driver.capabilities_refresh(), std::nullopt);
  const Actions first = handshake(conn, viewer, sid);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_TRUE(first[0].is<Action::SessionEstablished>());
  EXPECT_EQ(first[1], Action(Action::Send{conn, capabilities("h265", 0x3e)}));

  // A second viewer with its own id, paired first so that the host accepts it.
  corvane_testkit::ViewerPeer other("viewer-2");
  pair(other);
  const Source next = Source::lan(2);
  // Opened while the first session is still live. Until this handshake completes, conn remains the
  // live route, so the refresh below goes there and not to the newcomer.
  const std::string next_sid = open_lan(2, other);
  configure([](sd::DriverConfig& c) { c.file_caps = 0x01; });
  ASSERT_EQ(driver.capabilities_refresh(), (sd::RoutedFrame{conn, capabilities("h265", 0x01)}))
      << "the live session hears of it at once";
  const Actions taken = handshake(next, other, next_sid);
  ASSERT_FALSE(taken.empty());
  // The takeover also yields other actions, so just the last one is pinned: the newcomer gets the
  // caps that changed while it was handshaking.
  EXPECT_EQ(taken.back(), Action(Action::Send{next, capabilities("h265", 0x01)}))
      << ::testing::PrintToString(describe(taken));

  // Unchanged while handshaking: establishment sends no second copy.
  driver.end_active_session();
  const std::string last_sid = open_lan(3, viewer);
  const Actions plain_start = handshake(Source::lan(3), viewer, last_sid);
  // The caps sent in answer to the session request are still current, and no DISPLAY_INFO is
  // stored in this test, so establishment is the single action.
  ASSERT_EQ(plain_start.size(), 1u) << ::testing::PrintToString(describe(plain_start));
  EXPECT_TRUE(plain_start[0].is<Action::SessionEstablished>());
}

}  // namespace
}  // namespace driver_test
