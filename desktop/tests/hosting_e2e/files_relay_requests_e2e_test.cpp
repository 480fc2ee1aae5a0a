// Files, the clipboard and the relay's side requests on a running host, end
// to end: the host runtime on the fake host platform with its real LAN
// server and the test relay, steered through the desktop's host commands.
// The capability bits a LAN viewer reads as the settings and the lock state
// change, the browsing flag, clipboard text both ways; the wake information
// and inventory the relay is sent (again only when changed where asked),
// Wake-on-LAN forwards on a recording sender, update pushes and evidence
// requests answered at the relay's HTTP origin.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "corvane_core/identity.h"
#include "corvane_core/rosters.h"
#include "corvane_core/settings.h"
#include "corvane_core/storage.h"
#include "corvane_desktop/app.h"
#include "corvane_desktop/host_commands.h"
#include "corvane_host_runtime/blob_clipboard.h"
#include "corvane_host_runtime/relay_requests.h"
#include "corvane_proto/blob.h"
#include "corvane_proto/blob_engine.h"
#include "corvane_proto/clipboard.h"
#include "corvane_proto/fs.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/fake_clipboard_provider.h"
#include "corvane_testkit/fake_file_provider.h"
#include "corvane_testkit/fake_host_platform.h"
#include "corvane_testkit/headless_app.h"
#include "corvane_testkit/hex.h"
#include "corvane_testkit/io_thread.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/python.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/test_relay.h"
#include "hosting_state.h"
#include "hosting_viewer.h"

namespace files_relay_requests_e2e_test {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace hc = corvane_desktop::host_commands;
namespace hr = corvane_host_runtime::host_runtime;
namespace channel = corvane_core::channel;
namespace storage = corvane_core::storage;
namespace mt = corvane_proto::msg_type;
using corvane_proto::Bytes;
using corvane_proto::Value;
using corvane_testkit::eventually;
using hosting_viewer::LanViewer;
using hosting_viewer::plain;
using namespace std::chrono_literals;

// The fake clipboard behind a lock: the loop writes and polls it, the test
// copies and reads.
class SharedClipboard {
 public:
  class Provider final : public corvane_core::platform::ClipboardProvider {
   public:
    explicit Provider(std::shared_ptr<SharedClipboard> shared) : shared_(std::move(shared)) {}
    bool supports_images() override { return true; }
    std::optional<corvane_core::platform::MarkedItem> poll_change_marked() override {
      std::lock_guard lock(shared_->mu);
      return shared_->inner.poll_change_marked();
    }
    std::optional<corvane_core::platform::MarkedItem> read_item_marked() override {
      std::lock_guard lock(shared_->mu);
      return shared_->inner.read_item_marked();
    }
    void write_text_marked(std::string_view text, bool sensitive) override {
      std::lock_guard lock(shared_->mu);
      shared_->inner.write_text_marked(text, sensitive);
    }
    void write_image_png_marked(std::span<const std::uint8_t> png, bool sensitive) override {
      std::lock_guard lock(shared_->mu);
      shared_->inner.write_image_png_marked(png, sensitive);
    }

   private:
    std::shared_ptr<SharedClipboard> shared_;
  };

  void copy_text(std::string text) {
    std::lock_guard lock(mu);
    inner.copy({corvane_core::platform::ClipboardText{std::move(text)}, false});
  }
  std::size_t writes() {
    std::lock_guard lock(mu);
    return inner.writes().size();
  }
  std::optional<std::string> current_text() {
    std::lock_guard lock(mu);
    const auto& c = inner.current();
    if (!c) return std::nullopt;
    const auto* t = std::get_if<corvane_core::platform::ClipboardText>(&c->item);
    return t ? std::optional(t->text) : std::nullopt;
  }

  std::mutex mu;
  corvane_testkit::FakeClipboardProvider inner;
};

class HostServices : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_.reset();
    for (const char* key : {"lan-port", "remote-login-enabled", "relay-url", "paired-clients", "agent-token",
                            "allow-file-transfer", "allow-controller-delete", "clipboard-auto-sync",
                            "share-connection-stats", "peer-share-stats"}) {
      std::error_code ec;
      fs::remove_all(hosting_state::app_data_dir() / key, ec);
    }
    ASSERT_TRUE(storage::save_tailscale_direct_enabled(false));
    ASSERT_TRUE(storage::write_state("relay-url", relay_.ws_url()));
    platform_.set_file_provider([] { return std::make_unique<corvane_testkit::FakeFileProvider>(); });
    platform_.set_clipboard([clipboard = clipboard_] { return std::make_unique<SharedClipboard::Provider>(clipboard); });
    hr::clear_error();
    ASSERT_FALSE(hr::HOST_STARTED.load());
  }

  void TearDown() override {
    if (hr::UI_CMD_TX.filled()) teardown();
    hr::UI_CMD_TX.take();
    hr::HOST_STARTED.store(false);
    hr::clear_error();
    platform_.reset();
  }

  template <class T>
  T run(net::awaitable<T> op) {
    return net::co_spawn(io_.executor(), std::move(op), net::use_future).get();
  }

  void boot() { boot(relay_); }
  // Hosting, registered on `relay` (the one the state's relay URL names).
  void boot(corvane_testkit::TestRelay& relay) {
    EXPECT_EQ(run(hc::start_host(*app_)), "starting");
    EXPECT_TRUE(eventually(
        [] {
          auto s = hc::get_status();
          return s.accepting && s.relay == hr::RelayState::Connected;
        },
        5s));
    // The host counts the relay up once it has sent its registration; the
    // relay may not have read it yet, and a frame injected for this device
    // before then has no connection to go to.
    EXPECT_TRUE(relay.wait_event("register", {{"device", device_id()}, {"accepted", true}}, 5s));
  }

  void teardown() {
    auto [done_tx, done_rx] = channel::oneshot<std::monostate>();
    ASSERT_TRUE(hc::send_ui(hr::UiCmd::Teardown{std::move(done_tx)}));
    EXPECT_TRUE(done_rx.recv_timeout(5s)) << "no teardown completion";
  }

  std::uint16_t lan_port() { return static_cast<std::uint16_t>(std::stoul(storage::read_state("lan-port").value())); }
  std::string device_id() { return storage::get_or_create_device_id().value_or(""); }

  // A paired viewer established on the LAN server.
  std::unique_ptr<LanViewer> viewer(const std::string& id, corvane_testkit::ViewerClientInfo info = {}) {
    auto v = std::make_unique<LanViewer>(id);
    EXPECT_TRUE(storage::add_paired_client_with_origin(v->peer.device_id(), v->peer.public_key_base64(), "Viewer",
                                                       storage::PairingOrigin::Code));
    EXPECT_TRUE(v->connect(lan_port()));
    EXPECT_TRUE(v->establish(device_id(), info));
    return v;
  }

  corvane_testkit::FakeHostPlatform& platform_ = corvane_testkit::fake_host_platform();
  std::shared_ptr<SharedClipboard> clipboard_ = std::make_shared<SharedClipboard>();
  corvane_testkit::TestRelay relay_;
  corvane_testkit::IoThread io_;
  std::shared_ptr<corvane_testkit::HeadlessMainThread> main_ = std::make_shared<corvane_testkit::HeadlessMainThread>();
  std::shared_ptr<corvane_desktop::app::App> app_ =
      corvane_testkit::headless_app(main_, hosting_state::app_data_dir());
};

constexpr std::string_view kReadvertised = "[CV-HOST-FS] file caps re-advertised mid-session — desktop lock state changed";

// Allowed: clipboard images, file transfer and folder creation, deletion
// only with its own setting; the bits follow the lock state within a
// second; browsing shows while requests come.
TEST_F(HostServices, TheCapabilityBitsFollowTheSettingsAndTheLockState) {
  ASSERT_TRUE(storage::write_state("allow-file-transfer", "true"));
  corvane_testkit::LogCapture logs(corvane_core::logging::Level::Info);
  boot();
  EXPECT_TRUE(hc::get_status().allow_file_transfer);
  auto v = viewer("viewer-caps");
  EXPECT_EQ(v->caps, 0x1F);

  // The controller may delete from now on: the next advertisement says so.
  ASSERT_TRUE(hc::set_allow_controller_delete(true));
  ASSERT_TRUE(eventually([] { return hc::get_status().allow_controller_delete; }, 5s));
  EXPECT_EQ(storage::read_state("allow-controller-delete").value_or(""), "true");

  platform_.set_screen_locked(true);
  const auto locked_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(v->wait_caps(0x01, 5s)) << logs.dump();
  EXPECT_LT(std::chrono::steady_clock::now() - locked_at, 2500ms);
  auto line = logs.find(std::string(kReadvertised));
  ASSERT_TRUE(line) << logs.dump();
  EXPECT_EQ(*line->field("desktop_state"), "true");
  EXPECT_EQ(*line->field("file_service"), "false");
  EXPECT_EQ(*line->field("sent"), "true");

  platform_.set_screen_locked(false);
  ASSERT_TRUE(v->wait_caps(0x3F, 5s)) << logs.dump();

  // A browse request raises the flag; it falls 10 s after the last one.
  const auto roots_req = corvane_proto::fs::encode_roots_req({v->session_id, 1});
  ASSERT_TRUE(v->ws.send(v->peer.seal(mt::FS_ROOTS_REQ, roots_req)));
  ASSERT_TRUE(v->read_sealed(mt::FS_ROOTS_RESP, 5s)) << logs.dump();
  ASSERT_TRUE(eventually([] { return hc::get_status().fs_browsing; }, 2s));
  const auto browsed = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([] { return !hc::get_status().fs_browsing; }, 20s));
  EXPECT_GE(std::chrono::steady_clock::now() - browsed, 8s);
}

TEST_F(HostServices, LockedAtTheStartOnlyTheImageBitIsAdvertised) {
  ASSERT_TRUE(storage::write_state("allow-file-transfer", "true"));
  platform_.set_screen_locked(true);
  boot();
  auto v = viewer("viewer-locked");
  EXPECT_EQ(v->caps, 0x01);
}

// A directory where a setting's file would go: the file-transfer setting
// and the status stay as they were, clipboard auto-sync still switches.
TEST_F(HostServices, AnUnwritableSettingLeavesFileTransferButNotClipboardSync) {
  ASSERT_TRUE(storage::write_state("allow-file-transfer", "true"));
  corvane_testkit::LogCapture logs(corvane_core::logging::Level::Info);
  boot();
  auto v = viewer("viewer-store");
  ASSERT_EQ(v->caps, 0x1F);
  // The host may still be reading the last handshake message while the
  // settings change: the new bits then come at its establishment.
  // The start may have written the clipboard setting (its one-time
  // default): both files make way for directories.
  fs::remove(hosting_state::app_data_dir() / "allow-file-transfer");
  fs::remove(hosting_state::app_data_dir() / "clipboard-auto-sync");
  fs::create_directories(hosting_state::app_data_dir() / "allow-file-transfer" / "in-the-way");
  fs::create_directories(hosting_state::app_data_dir() / "clipboard-auto-sync" / "in-the-way");
  ASSERT_TRUE(hc::set_allow_file_transfer(false));
  ASSERT_TRUE(hc::set_clipboard_auto_sync(false));
  ASSERT_TRUE(v->wait_caps(0x1E, 5s)) << logs.dump();  // the clipboard's bit alone went
  EXPECT_TRUE(logs.contains("failed to persist the allow-file-transfer setting — live gate unchanged"));
  EXPECT_TRUE(logs.contains("failed to persist clipboard auto-sync setting"));
  const auto status = hc::get_status();
  EXPECT_TRUE(status.allow_file_transfer);
  EXPECT_FALSE(status.clipboard_auto_sync);
  fs::remove_all(hosting_state::app_data_dir() / "allow-file-transfer");
  fs::remove_all(hosting_state::app_data_dir() / "clipboard-auto-sync");
}

// Clipboard text both ways while auto-sync is on; nothing either way while
// it is off.
TEST_F(HostServices, ClipboardTextGoesBothWaysOnlyWhileAutoSyncIsOn) {
  boot();
  corvane_testkit::ViewerClientInfo info;
  info.accepts_clipboard = true;
  auto v = viewer("viewer-clip", info);
  auto to_host = [&](const std::string& text) {
    auto body = corvane_proto::clipboard::encode_marked(v->session_id, text, false);
    ASSERT_TRUE(body);
    ASSERT_TRUE(v->ws.send(v->peer.seal(mt::CLIPBOARD, *body)));
  };
  to_host("from the viewer");
  ASSERT_TRUE(eventually([&] { return clipboard_->current_text() == "from the viewer"; }, 5s));
  const auto copied_at = std::chrono::steady_clock::now();
  clipboard_->copy_text("from the host");
  auto got = v->read_sealed(mt::CLIPBOARD, 5s);
  ASSERT_TRUE(got);
  EXPECT_LT(std::chrono::steady_clock::now() - copied_at, 1500ms);
  auto text = corvane_proto::clipboard::decode_marked(got->plaintext);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->text, "from the host");

  ASSERT_TRUE(hc::set_clipboard_auto_sync(false));
  ASSERT_TRUE(v->wait_caps(0x00, 5s));
  const auto writes = clipboard_->writes();
  to_host("dropped");
  clipboard_->copy_text("not synced");
  // Two polls' time, then a ping: nothing of the clipboard comes before
  // its pong.
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(v->ping(7));
  for (;;) {
    auto m = v->ws.read(5s);
    ASSERT_EQ(m.kind, corvane_testkit::WsTestClient::Message::Kind::Binary);
    auto opened = v->peer.open(m.data);
    if (!opened) continue;
    ASSERT_NE(opened->msg_type, mt::CLIPBOARD);
    if (opened->msg_type == mt::E2E_PONG) break;
  }
  EXPECT_EQ(clipboard_->writes(), writes);
  EXPECT_EQ(clipboard_->current_text(), "not synced");
  // The explicit send still goes.
  ASSERT_TRUE(hc::send_clipboard());
  auto sent = v->read_sealed(mt::CLIPBOARD, 5s);
  ASSERT_TRUE(sent);
  EXPECT_EQ(corvane_proto::clipboard::decode_marked(sent->plaintext)->text, "not synced");
}

// ---------------------------------------------------------------- the relay's side requests

Bytes relay_frame(std::uint8_t type, std::vector<Value> items) { return plain(type, std::move(items)); }

std::string hex_of(const Bytes& bytes) { return corvane_testkit::to_hex(bytes); }

// The sizes of the first chunks of an image copied on the host, as `v`
// (which accepts images) receives them after accepting the offer.
std::vector<std::size_t> first_image_chunks(LanViewer& v, SharedClipboard& clipboard, std::size_t count) {
  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  png.resize(3'000'000);
  for (std::size_t i = 8; i < png.size(); ++i) png[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
  {
    std::lock_guard lock(clipboard.mu);
    clipboard.inner.copy({corvane_core::platform::ClipboardImage{png}, false});
  }
  std::vector<std::size_t> sizes;
  auto offered = v.read_sealed(mt::BLOB_OFFER, 10s);
  if (!offered) return sizes;
  const auto offer = corvane_proto::blob::decode_offer(offered->plaintext);
  if (!offer) return sizes;
  auto verdict = corvane_proto::blob_engine::BlobReceiver::on_offer(
      *offer, corvane_host_runtime::blob_clipboard::image_limits(true), corvane_core::clock::Instant{});
  auto* accepted = std::get_if<corvane_proto::blob_engine::BlobReceiver::Accept>(&verdict);
  if (!accepted) return sizes;
  if (!v.ws.send(v.peer.seal(mt::BLOB_ACCEPT, corvane_proto::blob::encode_accept(accepted->accept)))) return sizes;
  while (sizes.size() < count) {
    auto chunk = v.read_sealed(mt::BLOB_CHUNK, 10s);
    if (!chunk) break;
    auto decoded = corvane_proto::blob::decode_chunk(chunk->plaintext);
    if (!decoded) break;
    sizes.push_back(decoded->data.size());
  }
  return sizes;
}

// A 3 MB image copied on the host goes in chunks of the session's class:
// 64,000 bytes on the LAN, 16,000 over the relay from a viewer on a cellular
// link; switching auto-sync off mid-send ends the send.
TEST_F(HostServices, AClipboardImageGoesInChunksOfTheSessionsClass) {
  corvane_testkit::ViewerClientInfo info;
  info.accepts_clipboard = true;
  info.caps_byte = 0x1F;
  {
    boot();
    auto v = viewer("viewer-image-lan", info);
    EXPECT_EQ(first_image_chunks(*v, *clipboard_, 3), (std::vector<std::size_t>{64'000, 64'000, 64'000}));
    // Auto-sync off mid-send: the send is gone from the status and no chunk
    // comes after the capabilities without the image bit (a ping's pong
    // comes first).
    EXPECT_EQ(hc::get_status().clipboard_image, "sending image");
    ASSERT_TRUE(hc::set_clipboard_auto_sync(false));
    EXPECT_TRUE(eventually([] { return !hc::get_status().clipboard_image.has_value(); }, 5s));
    ASSERT_TRUE(v->wait_caps(0x00, 5s));
    ASSERT_TRUE(v->ping(5));
    for (;;) {
      auto m = v->ws.read(5s);
      ASSERT_EQ(m.kind, corvane_testkit::WsTestClient::Message::Kind::Binary);
      auto opened = v->peer.open(m.data);
      if (!opened) continue;
      ASSERT_NE(opened->msg_type, mt::BLOB_CHUNK);
      if (opened->msg_type == mt::E2E_PONG) break;
    }
    ASSERT_TRUE(hc::set_clipboard_auto_sync(true));
    teardown();
  }
  hr::UI_CMD_TX.take();
  hr::HOST_STARTED.store(false);
  // The class switch is read once per process: the viewer's cellular link
  // gives the relay session the same class.
  info.link = "cellular";
  // Paired before the start: the relay hears of it at the registration.
  auto v = std::make_unique<LanViewer>("viewer-image-relay");
  ASSERT_TRUE(storage::add_paired_client_with_origin(v->peer.device_id(), v->peer.public_key_base64(), "Viewer",
                                                     storage::PairingOrigin::Code));
  boot();
  ASSERT_EQ(v->ws.connect(relay_.ws_url()), "");
  ASSERT_TRUE(v->establish(device_id(), info));
  EXPECT_EQ(first_image_chunks(*v, *clipboard_, 3), (std::vector<std::size_t>{16'000, 16'000, 16'000}));
}

TEST_F(HostServices, WakeInformationAndInventoryGoAgainOnlyWhenChangedWhereAsked) {
  corvane_testkit::LogCapture logs(corvane_core::logging::Level::Debug);
  boot();
  // The relay's agent status at registration asks for both.
  ASSERT_TRUE(relay_.wait_event("wake_info", {}, 5s));
  ASSERT_TRUE(relay_.wait_event("host_inventory", {}, 5s));
  // Asked again: sent again, unchanged as they are.
  relay_.command("inject " + device_id() + " " + hex_of(relay_frame(mt::AGENT_STATUS, {Value::boolean(true)})));
  ASSERT_TRUE(relay_.wait_event("wake_info", {}, 5s));
  ASSERT_TRUE(relay_.wait_event("host_inventory", {}, 5s));

  // Two refreshes of the same facts: nothing goes, with the two debug lines.
  ASSERT_TRUE(hc::send_ui(hr::UiCmd::RefreshWakeInfo{}));
  ASSERT_TRUE(hc::send_ui(hr::UiCmd::RefreshWakeInfo{}));
  ASSERT_TRUE(eventually(
      [&] { return logs.count("[CV-HOST-INV] inventory unchanged since the last report — not re-sending") >= 2; }, 5s))
      << logs.dump();
  EXPECT_GE(logs.count("[CV-HOST-WOL] readiness unchanged since the last report — not re-sending"), 2u);
  EXPECT_GE(logs.count("[CV-HOST-WOL] sending wake info"), 4u);
  relay_.command("sync");
  EXPECT_EQ(relay_.events("wake_info").size(), 2u);
  EXPECT_EQ(relay_.events("host_inventory").size(), 2u);

  // An update push with no updater in this process is parked: only the
  // inventory changed, so only it goes.
  ASSERT_FALSE(hr::update_push_handler_installed());
  relay_.command("inject " + device_id() + " " +
                 hex_of(relay_frame(mt::MSG_UPDATE_AVAILABLE, {Value::str("9.9.9"), Value::str(""),
                                                                Value::str("https://example.invalid/m"),
                                                                Value::uint(60), Value::str("")})));
  auto inventory = relay_.wait_event("host_inventory", {}, 5s);
  ASSERT_TRUE(inventory) << logs.dump();
  ASSERT_TRUE(eventually([] { return hc::get_status().pending_update_push.has_value(); }, 5s));
  EXPECT_EQ(hc::get_status().pending_update_push->version, "9.9.9");
  EXPECT_EQ(hc::get_status().pending_update_push->countdown_s, 60u);
  relay_.command("sync");
  EXPECT_EQ(relay_.events("wake_info").size(), 2u);
  EXPECT_EQ(relay_.events("host_inventory").size(), 3u);
  auto sent = logs.with_message("[CV-HOST-INV] sending host inventory");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(*sent.back().field("update_state"), "available");
  EXPECT_EQ(relay_.events("host_inventory").back().value("update_state", ""), "available");

  // With an updater: pushes the version allows are routed to it, the
  // others ignored with their reasons; a second updater is refused.
  std::mutex mu;
  std::vector<std::pair<std::string, std::uint32_t>> routed;
  hr::set_update_push_handler([&](std::string version, std::uint32_t countdown, std::chrono::steady_clock::time_point) {
    std::lock_guard lock(mu);
    routed.emplace_back(std::move(version), countdown);
  });
  hr::set_update_push_handler([](std::string, std::uint32_t, std::chrono::steady_clock::time_point) {});
  EXPECT_TRUE(logs.contains("[CV-UPDATE] a second update-push handler was ignored"));
  for (const char* min : {"0.1", "99.0", "1.2.3-beta"}) {
    relay_.command("inject " + device_id() + " " +
                   hex_of(relay_frame(mt::MSG_UPDATE_AVAILABLE, {Value::str(std::string("5.0.") + min), Value::str(""),
                                                                  Value::str(""), Value::uint(30), Value::str(min)})));
  }
  ASSERT_TRUE(eventually(
      [&] {
        return logs.count("[CV-UPDATE] ignoring the relay's update push — a human has to take this one") == 2;
      },
      5s))
      << logs.dump();
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(routed, (std::vector<std::pair<std::string, std::uint32_t>>{{"5.0.0.1", 30}}));
  }
  auto ignored = logs.with_message("[CV-UPDATE] ignoring the relay's update push — a human has to take this one");
  EXPECT_EQ(*ignored[0].field("reason"), "this host is older than the push's min_version_for_push");
  EXPECT_EQ(*ignored[1].field("reason"), "min_version_for_push could not be compared with this host's version");
}

TEST_F(HostServices, WakeOnLanForwardsGoOutThreeTimesBothWaysAndAreLimited) {
  corvane_testkit::FakeWakeReaders readers;
  corvane_host_core::wake::Nic nic;
  nic.name = "eth0";
  nic.mac = corvane_host_core::wake::Mac{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  nic.ipv4 = corvane_host_core::wake::Ipv4WithMask{0xC0A80A07u, 0xFFFFFF00u};  // 192.168.10.7/24
  readers.nics = {nic};
  readers.route = 0xC0A80A07u;  // the default route leaves through eth0
  platform_.set_wake_readers(readers);
  corvane_testkit::LogCapture logs(corvane_core::logging::Level::Info);
  boot();
  auto forward = [&](const std::string& mac) {
    relay_.command("inject " + device_id() + " " +
                   hex_of(relay_frame(mt::MSG_WOL_FORWARD, {Value::str("desk-9"), Value::str(mac)})));
  };
  forward("aa-bb-cc-dd-ee-ff");
  const auto record = platform_.wol_record();
  ASSERT_TRUE(eventually([&] { return record->taken().size() == 6; }, 5s)) << logs.dump() << record->taken().size();
  const auto sends = record->taken();
  for (std::size_t i = 0; i < sends.size(); ++i) {
    EXPECT_EQ(sends[i].ipv4, i % 2 == 0 ? 0xC0A80AFFu : 0xFFFFFFFFu);
    EXPECT_EQ(sends[i].port, 9);
    EXPECT_EQ(sends[i].packet.size(), 102u);
  }
  EXPECT_GE(sends[2].at - sends[1].at, 100ms);
  EXPECT_GE(sends[4].at - sends[3].at, 100ms);
  ASSERT_TRUE(eventually([&] { return logs.contains("[CV-HOST-WOL] proxied magic packets (3x subnet + limited broadcast)"); }, 5s));
  auto done = logs.find("[CV-HOST-WOL] proxied magic packets (3x subnet + limited broadcast)");
  EXPECT_EQ(*done->field("mac_suffix"), "eeff");
  EXPECT_EQ(*done->field("subnet_broadcast"), "192.168.10.255");

  forward("AA:BB:CC:DD:EE:0F");
  ASSERT_TRUE(eventually([&] { return logs.count("[CV-HOST-WOL] proxied magic packets (3x subnet + limited broadcast)") == 2; }, 5s));
  EXPECT_EQ(*logs.with_message("[CV-HOST-WOL] proxied magic packets (3x subnet + limited broadcast)")[1].field("mac_suffix"),
            "EE0F");
  // Eleven digits: dropped. The same machine again at once: limited.
  forward("aa:bb:cc:dd:ee:f");
  forward("aa-bb-cc-dd-ee-ff");
  ASSERT_TRUE(eventually([&] { return logs.contains("[CV-HOST-WOL] forward rate-limited"); }, 5s)) << logs.dump();
  EXPECT_TRUE(logs.contains("[CV-HOST-WOL] dropping forward with malformed MAC"));
  EXPECT_EQ(*logs.find("[CV-HOST-WOL] forward rate-limited")->field("target"), "desk-9");
  EXPECT_EQ(record->taken().size(), 12u);
}

// Every session's first picture is a keyframe the loop asked the encoder
// for.
TEST_F(HostServices, ASessionStartsWithAForcedKeyframe) {
  corvane_testkit::FakeCaptureSetup capture;
  capture.fps = 20;
  platform_.set_capture(capture);
  boot();
  const auto record = platform_.media_record();
  const auto forced = [&] {
    std::lock_guard lock(record->mu);
    return record->forced_keyframes;
  };
  // The first session also changes the encoder's codec, which forces one
  // too; the second keeps it.
  for (const char* id : {"viewer-idr-1", "viewer-idr-2"}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(eventually([] { return std::holds_alternative<hr::SessionStatus::Idle>(hc::get_status().session.value); }, 5s));
    std::this_thread::sleep_for(300ms);
    const auto before = forced();
    auto v = viewer(id);
    EXPECT_TRUE(eventually([&] { return forced() > before; }, 5s));
  }
}

// A paused host takes no viewer, yet still wakes machines for the relay.
TEST_F(HostServices, APausedHostStillForwardsWakeOnLan) {
  corvane_testkit::FakeWakeReaders readers;
  corvane_host_core::wake::Nic nic;
  nic.name = "eth0";
  nic.mac = corvane_host_core::wake::Mac{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  nic.ipv4 = corvane_host_core::wake::Ipv4WithMask{0xC0A80A07u, 0xFFFFFF00u};
  readers.nics = {nic};
  readers.route = 0xC0A80A07u;
  platform_.set_wake_readers(readers);
  boot();
  ASSERT_TRUE(hc::stop_host());
  ASSERT_TRUE(eventually([] { return !hc::get_status().accepting; }));
  relay_.command("inject " + device_id() + " " +
                 hex_of(relay_frame(mt::MSG_WOL_FORWARD, {Value::str("desk-7"), Value::str("aa-bb-cc-dd-ee-01")})));
  const auto record = platform_.wol_record();
  EXPECT_TRUE(eventually([&] { return record->taken().size() == 6; }, 5s)) << record->taken().size();
}

// The relay asks for this host's side of a problem report: the section is
// posted gzip-compressed with the request's token; declined without
// consent; a failing answer is logged once and not retried.
TEST_F(HostServices, EvidenceRequestsAreAnsweredAtTheRelaysOrigin) {
  corvane_testkit::TempDir record;
  corvane_testkit::TestRelayOptions options;
  options.record_dir = record.path();
  corvane_testkit::TestRelay relay(options);
  ASSERT_TRUE(storage::write_state("relay-url", relay.ws_url()));
  corvane_testkit::LogCapture logs(corvane_core::logging::Level::Info);
  boot(relay);
  auto ask = [&](const std::string& report) {
    relay.command("inject " + device_id() + " " +
                  hex_of(relay_frame(mt::MSG_EVIDENCE_REQUEST, {Value::str(report), Value::str(""), Value::uint(0),
                                                                Value::uint(0), Value::str("upload-" + report)})));
  };
  ask("report-1");
  auto posted = relay.wait_event("http", {{"endpoint", "evidence"}, {"id", "report-1"}}, 10s);
  ASSERT_TRUE(posted) << logs.dump();
  EXPECT_EQ((*posted)["headers"]["authorization"], "Bearer upload-report-1");
  EXPECT_EQ((*posted)["headers"]["content-type"], "application/gzip");
  auto text = corvane_testkit::run_child(
      {corvane_testkit::python(), "-c",
       "import gzip,sys; sys.stdout.write(gzip.open(sys.argv[1]).read().decode())", (*posted)["body_file"].get<std::string>()});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  const auto section = nlohmann::json::parse(text.out);
  EXPECT_EQ(section["section"], "host");
  EXPECT_EQ(section["provenance"]["report_id"], "report-1");
  EXPECT_EQ(section["provenance"]["device_id"], device_id());
  EXPECT_EQ(section["provenance"]["producer"], "desktop");
  ASSERT_TRUE(eventually([&] { return logs.contains("[CV-EVIDENCE] posted host section for 0x5C"); }, 5s));
  EXPECT_EQ(*logs.find("[CV-EVIDENCE] posted host section for 0x5C")->field("declined"), "false");

  // Sharing switched off: the declined section goes.
  ASSERT_TRUE(storage::write_state("peer-share-stats", "false"));
  ask("report-2");
  ASSERT_TRUE(relay.wait_event("http", {{"endpoint", "evidence"}, {"id", "report-2"}}, 10s));
  ASSERT_TRUE(eventually([&] { return logs.count("[CV-EVIDENCE] posted host section for 0x5C") == 2; }, 5s));
  EXPECT_EQ(*logs.with_message("[CV-EVIDENCE] posted host section for 0x5C")[1].field("declined"), "true");

  // A failing origin: logged with its status, once.
  relay.command("http-status 500");
  ask("report-3");
  ASSERT_TRUE(relay.wait_event("http", {{"endpoint", "evidence"}, {"id", "report-3"}}, 10s));
  ASSERT_TRUE(eventually([&] { return logs.count("[CV-EVIDENCE] posted host section for 0x5C") == 3; }, 5s));
  EXPECT_EQ(*logs.with_message("[CV-EVIDENCE] posted host section for 0x5C")[2].field("http"), "500");
  std::this_thread::sleep_for(1s);  // a retry would have come by now
  relay.command("sync");
  std::size_t third = 0;
  for (const auto& e : relay.events("http")) third += e.value("id", "") == "report-3" ? 1 : 0;
  EXPECT_EQ(third, 1u);
}

}  // namespace
}  // namespace files_relay_requests_e2e_test
