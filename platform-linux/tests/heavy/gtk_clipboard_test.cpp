// The GTK clipboard on a real X server, with xclip and a plain xcb selection
// owner as the other applications.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "corvane_platform_linux/clipboard.h"
#include "corvane_platform_linux/main_loop.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/resources.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/x_selection_owner.h"
#include "corvane_testkit/xvfb_gtk.h"

namespace gtk_clipboard_test {
namespace {

corvane_testkit::ChildOptions quick_child() {
  corvane_testkit::ChildOptions o;
  o.timeout = std::chrono::seconds(10);
  return o;
}

namespace cb = corvane_platform_linux::clipboard;
using corvane_core::platform::ClipboardImage;
using corvane_core::platform::ClipboardText;
using corvane_core::platform::MarkedItem;
using corvane_testkit::BackgroundChild;
using corvane_testkit::LogCapture;
using corvane_testkit::run_child;
using corvane_testkit::XvfbGtk;
using namespace std::chrono_literals;

std::string xclip_out(const std::string& target) {
  auto r = run_child({"/usr/bin/xclip", "-selection", "clipboard", "-o", "-t", target}, quick_child());
  return r.exit_code == 0 ? r.out : std::string();
}

// xclip owning the clipboard with one target until another owner comes.
std::unique_ptr<BackgroundChild> xclip_copy(const std::filesystem::path& file, const std::string& target) {
  return std::make_unique<BackgroundChild>(std::vector<std::string>{
      "/usr/bin/xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i", file.string()});
}

// Polls until the provider reports a change, at most `tries` times 50 ms.
std::optional<MarkedItem> poll_until(cb::GtkClipboardProvider& p, int tries = 200) {
  for (int i = 0; i < tries; ++i) {
    if (auto item = p.poll_change_marked()) return item;
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

bool wait_outcome(const LogCapture& logs, std::string_view outcome) {
  for (int i = 0; i < 400; ++i) {
    for (const auto& r : logs.with_message("sensitive clipboard item wipe check")) {
      if (*r.field("outcome") == outcome) return true;
    }
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

std::unique_ptr<cb::GtkClipboardProvider> provider(std::chrono::milliseconds wipe_delay = 60s,
                                                   std::chrono::milliseconds read = 2s) {
  cb::Timeouts t;
  t.wipe_delay = wipe_delay;
  // A 3 MiB selection transfer can take longer than a read's 250 ms on a
  // loaded test machine; what is tested here is what arrives, not how fast.
  t.read = read;
  auto made = cb::make_gtk_clipboard(t);
  if (!made) return nullptr;
  return std::unique_ptr<cb::GtkClipboardProvider>(static_cast<cb::GtkClipboardProvider*>(made->release()));
}

class GtkClipboardOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
    ASSERT_FALSE(XvfbGtk::display().empty()) << "Xvfb or GTK did not start";
  }
};

TEST_F(GtkClipboardOnXvfb, ACopiedImageIsReportedByteForByte) {
  corvane_testkit::TempDir dir;
  std::vector<std::uint8_t> png{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  std::mt19937 rng(7);
  while (png.size() < (3u << 20)) png.push_back(static_cast<std::uint8_t>(rng()));
  corvane_testkit::write_file(dir.path() / "big.png", std::string(png.begin(), png.end()));
  XvfbGtk::run_on_worker([&] {
    auto p = provider();
    ASSERT_TRUE(p);
    (void)p->poll_change_marked();
    auto owner = xclip_copy(dir.path() / "big.png", "image/png");
    auto got = poll_until(*p);
    ASSERT_TRUE(got);
    ASSERT_TRUE(std::holds_alternative<ClipboardImage>(got->item));
    EXPECT_EQ(std::get<ClipboardImage>(got->item).png, png);
    EXPECT_FALSE(got->sensitive);
  });
}

TEST_F(GtkClipboardOnXvfb, OwnWritesAreServedButNeverReportedAndASensitiveOneIsWiped) {
  XvfbGtk::run_on_worker([&] {
    auto p = provider(1500ms);
    ASSERT_TRUE(p);
    LogCapture logs;
    (void)p->poll_change_marked();
    p->write_text_marked("hunter2", true);
    EXPECT_EQ(xclip_out("UTF8_STRING"), "hunter2");
    const std::string targets = xclip_out("TARGETS");
    for (auto t : {cb::ORIGIN_TYPE, cb::CONCEALED_TYPE, cb::TRANSIENT_TYPE, cb::PASSWORD_HINT_TYPE}) {
      EXPECT_NE(targets.find(t), std::string::npos) << t << " in " << targets;
    }
    EXPECT_EQ(xclip_out(std::string(cb::PASSWORD_HINT_TYPE)), "secret");
    for (int i = 0; i < 10; ++i) {
      EXPECT_FALSE(p->poll_change_marked());
      std::this_thread::sleep_for(30ms);
    }
    ASSERT_TRUE(wait_outcome(logs, "Wiped")) << logs.dump();
    EXPECT_EQ(xclip_out("UTF8_STRING"), "");
  });
}

// Another application copies and this one writes before GTK has read the
// other's owner-change event: that event, come late, is not taken for a
// change after the write, so the write's token still clears it.
TEST_F(GtkClipboardOnXvfb, AnEarlierCopysLateEventLeavesAWriteCurrent) {
  XvfbGtk::run_on_worker([&] {
    auto board = cb::gtk_pasteboard();
    std::unique_ptr<corvane_testkit::XSelectionOwner> other;
    const auto token = corvane_platform_linux::main_loop::on_main(5000ms, [&]() -> std::int64_t {
      other = std::make_unique<corvane_testkit::XSelectionOwner>(
          XvfbGtk::display(), corvane_testkit::XSelectionOwner::Targets{{"UTF8_STRING", {'x'}}});
      return board->write(ClipboardText{"mine"}, true);
    });
    ASSERT_TRUE(token);
    // xclip's request reaches GTK behind both owner-change events.
    EXPECT_EQ(xclip_out("UTF8_STRING"), "mine");
    const auto after = corvane_platform_linux::main_loop::on_main(5000ms, [&] {
      const auto count = board->change_count();
      return std::pair{count, board->clear_if_token(*token)};
    });
    ASSERT_TRUE(after);
    EXPECT_EQ(after->first, *token);
    EXPECT_TRUE(after->second);
    EXPECT_EQ(xclip_out("UTF8_STRING"), "");
  });
}

TEST_F(GtkClipboardOnXvfb, ASensitiveWriteIsKeptWhenSomeoneCopiedMeanwhile) {
  corvane_testkit::TempDir dir;
  corvane_testkit::write_file(dir.path() / "t.txt", "copied by xclip");
  XvfbGtk::run_on_worker([&] {
    auto p = provider(1500ms);
    ASSERT_TRUE(p);
    LogCapture logs;
    (void)p->poll_change_marked();
    p->write_text_marked("token", true);
    auto owner = xclip_copy(dir.path() / "t.txt", "UTF8_STRING");
    auto got = poll_until(*p);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (MarkedItem{ClipboardText{"copied by xclip"}, false}));
    ASSERT_TRUE(wait_outcome(logs, "Superseded")) << logs.dump();
    EXPECT_EQ(xclip_out("UTF8_STRING"), "copied by xclip");
  });
}

// A source that marks its item concealed, as a password manager does, and
// one that offers an image beside its text: the item is read as it stands.
TEST_F(GtkClipboardOnXvfb, WhatOtherApplicationsOfferIsReadWithItsMarks) {
  auto bytes = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  std::vector<std::uint8_t> png{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 1, 2, 3, 4};
  XvfbGtk::run_on_worker([&] {
    auto p = provider();
    ASSERT_TRUE(p);
    (void)p->poll_change_marked();
    {
      corvane_testkit::XSelectionOwner owner(XvfbGtk::display(),
                                             {{"UTF8_STRING", bytes("p4ssw0rd")}, {std::string(cb::CONCEALED_TYPE), {}}});
      ASSERT_TRUE(owner.owning());
      auto got = poll_until(*p);
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, (MarkedItem{ClipboardText{"p4ssw0rd"}, true}));
    }
    {
      corvane_testkit::XSelectionOwner owner(XvfbGtk::display(),
                                             {{"UTF8_STRING", bytes("one-time code")}, {std::string(cb::TRANSIENT_TYPE), {}}});
      ASSERT_TRUE(owner.owning());
      auto got = poll_until(*p);
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, (MarkedItem{ClipboardText{"one-time code"}, true}));
    }
    {
      corvane_testkit::XSelectionOwner owner(XvfbGtk::display(), {{"UTF8_STRING", bytes("caption")}, {"image/png", png}});
      ASSERT_TRUE(owner.owning());
      auto got = poll_until(*p);
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, (MarkedItem{ClipboardImage{png}, false}));
      // Something this program wrote, by its marker, is never reported.
      corvane_testkit::XSelectionOwner own(XvfbGtk::display(),
                                           {{"UTF8_STRING", bytes("echo")}, {std::string(cb::ORIGIN_TYPE), bytes("1")}});
      ASSERT_TRUE(own.owning());
      for (int i = 0; i < 10; ++i) {
        EXPECT_FALSE(p->poll_change_marked());
        std::this_thread::sleep_for(30ms);
      }
      EXPECT_EQ(p->read_item_marked(), (MarkedItem{ClipboardText{"echo"}, false}));
    }
  });
}

// What other applications see of our writes: the content under its usual
// targets and the origin marker, the sensitive markers only on a sensitive
// item.
TEST_F(GtkClipboardOnXvfb, OurWritesOfferTheirContentAndTheOriginMarker) {
  std::vector<std::uint8_t> png{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 9, 8, 7, 6, 5};
  XvfbGtk::run_on_worker([&] {
    auto p = provider();
    ASSERT_TRUE(p);
    p->write_text_marked("plain words", false);
    auto r = run_child({"/usr/bin/xclip", "-selection", "clipboard", "-o"}, quick_child());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "plain words");
    EXPECT_EQ(xclip_out("text/plain;charset=utf-8"), "plain words");
    EXPECT_EQ(xclip_out(std::string(cb::ORIGIN_TYPE)), "1");
    std::string targets = xclip_out("TARGETS");
    EXPECT_NE(targets.find(cb::ORIGIN_TYPE), std::string::npos) << targets;
    for (auto t : {cb::CONCEALED_TYPE, cb::TRANSIENT_TYPE, cb::PASSWORD_HINT_TYPE}) {
      EXPECT_EQ(targets.find(t), std::string::npos) << t << " in " << targets;
    }
    p->write_image_png_marked(png, false);
    auto img = run_child({"/usr/bin/xclip", "-selection", "clipboard", "-o", "-t", "image/png"}, quick_child());
    EXPECT_EQ(std::vector<std::uint8_t>(img.out.begin(), img.out.end()), png);
    targets = xclip_out("TARGETS");
    EXPECT_NE(targets.find(cb::ORIGIN_TYPE), std::string::npos) << targets;
    EXPECT_EQ(targets.find("UTF8_STRING"), std::string::npos) << targets;
    EXPECT_FALSE(p->poll_change_marked());
  });
}

// A file manager's copy: a text/uri-list naming a PNG file stands for that
// file's bytes.
TEST_F(GtkClipboardOnXvfb, ACopiedPngFileIsReadFromDisk) {
  corvane_testkit::TempDir dir;
  std::string png{"\x89PNG\r\n\x1a\n", 8};
  for (int i = 0; i < 5000; ++i) png.push_back(static_cast<char>(i * 7));
  corvane_testkit::write_file(dir.path() / "shot 1.png", png);
  corvane_testkit::write_file(dir.path() / "list", "file://" + dir.path().string() + "/shot%201.png\r\n");
  XvfbGtk::run_on_worker([&] {
    auto p = provider();
    ASSERT_TRUE(p);
    (void)p->poll_change_marked();
    auto owner = xclip_copy(dir.path() / "list", "text/uri-list");
    auto got = poll_until(*p);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (MarkedItem{ClipboardImage{std::vector<std::uint8_t>(png.begin(), png.end())}, false}));
  });
}

// The main loop busy for 400 ms: a poll answers nothing before the loop is
// free, and a later poll still reports what was copied.
TEST_F(GtkClipboardOnXvfb, ABlockedMainLoopCostsOnePollNotTheChange) {
  corvane_testkit::TempDir dir;
  corvane_testkit::write_file(dir.path() / "t.txt", "copied while busy");
  XvfbGtk::run_on_worker([&] {
    auto p = provider(60s, 250ms);
    ASSERT_TRUE(p);
    (void)p->poll_change_marked();
    auto owner = xclip_copy(dir.path() / "t.txt", "UTF8_STRING");
    std::atomic<bool> blocked_done{false};
    corvane_platform_linux::main_loop::post_to_main([&] {
      std::this_thread::sleep_for(400ms);
      blocked_done = true;
    });
    // GTK has not seen the copy while its loop is busy, so the change count
    // the poll reads off the main thread has not moved: nothing, at once
    // (at most the read time-out when it must ask the main thread).
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(p->poll_change_marked());
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(blocked_done.load()) << "the poll waited for the busy loop";
    EXPECT_LT(waited, 350ms);
    auto got = poll_until(*p);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (MarkedItem{ClipboardText{"copied while busy"}, false}));
  });
}

// The wipe check finds the main loop busy past its 1.5 s: Unavailable, and
// the check, run late, still clears the item.
TEST_F(GtkClipboardOnXvfb, AWipeThatFindsTheLoopBusyStillClearsLate) {
  XvfbGtk::run_on_worker([&] {
    auto p = provider(300ms);
    ASSERT_TRUE(p);
    LogCapture logs;
    p->write_text_marked("s3cret", true);
    corvane_platform_linux::main_loop::post_to_main([] { std::this_thread::sleep_for(2200ms); });
    ASSERT_TRUE(wait_outcome(logs, "Unavailable")) << logs.dump();
    // Queued behind the late check, so it runs after it.
    ASSERT_TRUE(corvane_platform_linux::main_loop::on_main(5000ms, [] {}));
    EXPECT_EQ(xclip_out("UTF8_STRING"), "");
  });
}

// Called on the main thread itself the provider runs inline, without a hop.
TEST_F(GtkClipboardOnXvfb, OnTheMainThreadReadsRunInline) {
  XvfbGtk::run_on_worker([&] {
    auto p = provider();
    ASSERT_TRUE(p);
    p->write_text_marked("inline", false);
    auto got = corvane_platform_linux::main_loop::on_main(2000ms, [&] {
      const auto start = std::chrono::steady_clock::now();
      auto text = p->read_text();
      return std::make_pair(text, std::chrono::steady_clock::now() - start);
    });
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, "inline");
    EXPECT_LT(got->second, 100ms);
  });
}

}  // namespace
}  // namespace gtk_clipboard_test
