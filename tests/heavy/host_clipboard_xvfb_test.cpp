// The host runtime's clipboard text over the GTK clipboard on a real X
// server: the test host (on the fake platform, with the GTK clipboard on an
// Xvfb of its own and the GLib main loop on its main thread) and a viewer
// on its LAN server; xclip reads and writes the X clipboard.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "corvane_proto/clipboard.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/resources.h"
#include "corvane_testkit/x_server.h"
#include "hosting_viewer.h"
#include "two_processes.h"

namespace host_clipboard_xvfb_test {
namespace {

using corvane_testkit::line_starting;
using hosting_viewer::LanViewer;
using namespace std::chrono_literals;
namespace mt = corvane_proto::msg_type;

class HostClipboardOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
    x_ = corvane_testkit::XServer::xvfb(640, 480);
  }

  // The X clipboard's text, as xclip reads it.
  std::string x_clipboard() {
    const auto r = x_->run({"/usr/bin/xclip", "-selection", "clipboard", "-o"});
    return r.exit_code == 0 ? r.out : std::string();
  }
  // xclip owns the X clipboard with `text` (it stays in the background).
  void x_copy(const std::string& text) {
    const auto r = x_->run({"/bin/sh", "-c",
                            "printf %s \"$0\" | /usr/bin/xclip -selection clipboard -i >/dev/null 2>&1", text});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  void send_text(LanViewer& v, const std::string& text) {
    auto body = corvane_proto::clipboard::encode_marked(v.session_id, text, false);
    ASSERT_TRUE(body);
    ASSERT_TRUE(v.ws.send(v.peer.seal(mt::CLIPBOARD, *body)));
  }

  std::unique_ptr<corvane_testkit::XServer> x_;
};

TEST_F(HostClipboardOnXvfb, TextGoesBothWaysWhileAutoSyncIsOnAndNeitherWayWhileItIsOff) {
  two_processes::Side host("corvane-test-host");
  LanViewer v("viewer-x-clip");
  ASSERT_EQ(host.run({"pair", v.peer.device_id(), v.peer.public_key_base64()}).exit_code, 0);
  auto served = host.start({"serve", "--runtime", "--gtk-clipboard"}, {{"DISPLAY", x_->display()}});
  const auto port = line_starting(*served, "lan-port ");
  ASSERT_TRUE(port) << served->wait(10s).err;
  ASSERT_TRUE(v.connect(static_cast<std::uint16_t>(std::stoul(two_processes::words(*port).at(1)))));
  corvane_testkit::ViewerClientInfo info;
  info.accepts_clipboard = true;
  ASSERT_TRUE(v.establish(host.device_id, info));

  // The viewer's text lands on the X clipboard.
  send_text(v, "from the viewer");
  EXPECT_TRUE(corvane_testkit::eventually([&] { return x_clipboard() == "from the viewer"; }, 10s)) << x_clipboard();

  // Text xclip copied reaches the viewer within the poll's time (and the
  // GTK main loop's round trip).
  const auto copied_at = std::chrono::steady_clock::now();
  x_copy("from the X clipboard");
  auto got = v.read_sealed(mt::CLIPBOARD, 5s);
  ASSERT_TRUE(got);
  EXPECT_LT(std::chrono::steady_clock::now() - copied_at, 1500ms);
  auto text = corvane_proto::clipboard::decode_marked(got->plaintext);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->text, "from the X clipboard");

  // Auto-sync off: neither way, silently.
  served->write_stdin("ui clipboard-auto-sync false\n");
  ASSERT_TRUE(v.wait_caps(0x00, 5s));
  send_text(v, "dropped");
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(x_clipboard(), "from the X clipboard");
  x_copy("not synced");
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(v.ping(9));
  for (;;) {
    auto m = v.ws.read(5s);
    ASSERT_EQ(m.kind, corvane_testkit::WsTestClient::Message::Kind::Binary);
    auto opened = v.peer.open(m.data);
    if (!opened) continue;
    ASSERT_NE(opened->msg_type, mt::CLIPBOARD);
    if (opened->msg_type == mt::E2E_PONG) break;
  }
  EXPECT_EQ(x_clipboard(), "not synced");

  served->close_stdin();
  const auto done = served->wait(30s);
  EXPECT_EQ(done.exit_code, 0) << done.err;
}

}  // namespace
}  // namespace host_clipboard_xvfb_test
