#include "corvane_platform_linux/clipboard.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "corvane_platform_linux/png_from_local_file.h"
#include "corvane_testkit/fake_pasteboard.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/temp_dir.h"

namespace clipboard_test {
namespace {

namespace cb = corvane_platform_linux::clipboard;
namespace pl = corvane_platform_linux::png_from_local_file;
using corvane_core::platform::ClipboardImage;
using corvane_core::platform::ClipboardText;
using corvane_core::platform::MarkedItem;
using corvane_testkit::FakeMainThread;
using corvane_testkit::FakePasteboard;
using corvane_testkit::LogCapture;
using Bytes = cb::Bytes;
using namespace std::chrono_literals;

Bytes png_bytes(std::size_t n, std::uint8_t salt = 0) {
  Bytes b{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  while (b.size() < n) b.push_back(static_cast<std::uint8_t>(b.size() * 3 + salt));
  b.resize(n);
  return b;
}

std::map<std::string, Bytes> text_copy(std::string_view text) {
  return {{std::string(cb::TEXT_TYPE), FakePasteboard::bytes(text)}};
}

cb::Timeouts quick() {
  cb::Timeouts t;
  t.start = 50ms;
  t.read = 50ms;
  t.write = 50ms;
  t.wipe_check = 50ms;
  t.wipe_delay = 20ms;
  return t;
}

struct Board {
  std::shared_ptr<FakePasteboard> pb = std::make_shared<FakePasteboard>();
  std::shared_ptr<FakeMainThread> main = std::make_shared<FakeMainThread>();
  std::optional<cb::GtkClipboardProvider> provider;
  explicit Board(cb::Timeouts t = quick()) { provider.emplace(pb, main, t); }
};

bool wait_for(const LogCapture& logs, std::string_view message, std::string_view outcome) {
  for (int i = 0; i < 500; ++i) {
    for (const auto& r : logs.with_message(message)) {
      if (r.field("outcome") && *r.field("outcome") == outcome) return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(GtkClipboardProvider, TheFirstPollAfterAStartThatTimedOutOnlyRecordsTheCount) {
  auto pb = std::make_shared<FakePasteboard>();
  auto main = std::make_shared<FakeMainThread>();
  main->set_stalled(true);
  cb::GtkClipboardProvider provider(pb, main, quick());
  EXPECT_FALSE(provider.last_change());
  main->set_stalled(false);
  pb->copy(text_copy("one"));
  EXPECT_FALSE(provider.poll_change_marked());
  EXPECT_TRUE(provider.last_change());
  pb->copy(text_copy("two"));
  EXPECT_EQ(provider.poll_change_marked(), (MarkedItem{ClipboardText{"two"}, false}));
  EXPECT_FALSE(provider.poll_change_marked());
}

TEST(GtkClipboardProvider, OwnWritesAndTheirEchoesAreNeverReported) {
  Board b;
  auto& p = *b.provider;
  p.write_text_marked("hello", false);
  EXPECT_FALSE(p.poll_change_marked());
  // Another application copies the same text: still taken for our echo.
  b.pb->copy(text_copy("hello"));
  EXPECT_FALSE(p.poll_change_marked());
  // Anything with the origin marker is this program's, whoever wrote it.
  b.pb->copy({{std::string(cb::TEXT_TYPE), FakePasteboard::bytes("other")}, {std::string(cb::ORIGIN_TYPE), {}}});
  EXPECT_FALSE(p.poll_change_marked());
  // An image write forgets the text; a text write keeps the image memory.
  const Bytes png = png_bytes(100);
  p.write_image_png_marked(png, false);
  EXPECT_FALSE(p.poll_change_marked());
  EXPECT_EQ(b.pb->target(std::string(cb::PNG_TYPE)), png);
  b.pb->copy(text_copy("hello"));
  EXPECT_EQ(p.poll_change_marked(), (MarkedItem{ClipboardText{"hello"}, false}));
}

TEST(GtkClipboardProvider, AnImageWinsOverTextAndEitherMarkerMakesItSensitive) {
  Board b;
  auto& p = *b.provider;
  const Bytes png = png_bytes(64);
  b.pb->copy({{std::string(cb::TEXT_TYPE), FakePasteboard::bytes("caption")}, {std::string(cb::PNG_TYPE), png}});
  EXPECT_EQ(p.poll_change_marked(), (MarkedItem{ClipboardImage{png}, false}));
  b.pb->copy({{std::string(cb::TEXT_TYPE), FakePasteboard::bytes("pw")}, {std::string(cb::TRANSIENT_TYPE), {}}});
  EXPECT_EQ(p.poll_change_marked(), (MarkedItem{ClipboardText{"pw"}, true}));
  b.pb->copy({{std::string(cb::PNG_TYPE), png}, {std::string(cb::CONCEALED_TYPE), {}}});
  EXPECT_EQ(p.poll_change_marked(), (MarkedItem{ClipboardImage{png}, true}));
  b.pb->copy({{"application/x-other", FakePasteboard::bytes("?")}});
  EXPECT_FALSE(p.poll_change_marked());
  // The current item, whatever wrote it.
  p.write_text_marked("mine", true);
  EXPECT_EQ(p.read_item_marked(), (MarkedItem{ClipboardText{"mine"}, true}));
  EXPECT_EQ(p.read_text(), "mine");
}

TEST(GtkClipboardProvider, ACopiedPngFileBecomesTheImageWithinItsLimits) {
  corvane_testkit::TempDir dir;
  auto write = [&](const std::string& name, const Bytes& data) {
    corvane_testkit::write_file(dir.path() / name, std::string(data.begin(), data.end()));
    return "file://" + (dir.path() / name).string();
  };
  const Bytes max = png_bytes(4'194'304, 1);
  struct Case {
    std::string url;
    bool image;
  } cases[] = {
      {write("max.png", max), true},
      {write("empty.png", {}), false},
      {write("big.png", png_bytes(4'194'305)), false},
      {write("not.png", FakePasteboard::bytes("not a png at all")), false},
      {"file://" + dir.path().string(), false},
  };
  for (const auto& c : cases) {
    Board b;
    // Data under the PNG target without the signature is passed over for the URL.
    b.pb->copy({{std::string(cb::PNG_TYPE), FakePasteboard::bytes("GIF89a...")},
                {std::string(cb::URI_LIST_TYPE), FakePasteboard::bytes("# comment\r\n" + c.url + "\r\n")},
                {std::string(cb::TEXT_TYPE), FakePasteboard::bytes(c.url)}});
    auto got = b.provider->poll_change_marked();
    ASSERT_TRUE(got) << c.url;
    EXPECT_EQ(std::holds_alternative<ClipboardImage>(got->item), c.image) << c.url;
    if (c.image) {
      EXPECT_EQ(std::get<ClipboardImage>(got->item).png, max);
    }
  }
}

TEST(PngFromLocalFile, FileUrlsMapToPaths) {
  struct Case {
    std::string_view url;
    std::optional<std::string> path;
  } cases[] = {
      {"file:///Users/a%20b/x.png", "/Users/a b/x.png"},
      {"file://localhost/x.png", "/x.png"},
      {"file://LOCALHOST/x.png", "/x.png"},
      {"file://127.0.0.1/x.png", "/x.png"},
      {"file:///x.png?1#2", "/x.png"},
      {"  file:/x.png\n", "/x.png"},
      {"file:///a+b%2Fc", "/a+b/c"},
      {"file://otherhost/x.png", std::nullopt},
      {"FILE:///x.png", std::nullopt},
      {"file:x.png", std::nullopt},
      {"file:///x%2", std::nullopt},
      {"file:///x%zz.png", std::nullopt},
      {"file:///x%00.png", std::nullopt},
      {"file:///%ff", std::nullopt},
      {"file://localhost", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pl::file_url_path(c.url), c.path) << c.url;
}

TEST(GtkClipboardProvider, NonPngBytesAreNotWritten) {
  Board b;
  LogCapture logs;
  b.provider->write_image_png_marked(FakePasteboard::bytes("plain bytes"), false);
  EXPECT_EQ(b.pb->writes(), 0);
  EXPECT_TRUE(logs.contains("clipboard image not written: the bytes are not a PNG"));
}

TEST(GtkClipboardProvider, SensitiveWritesCarryTheMarkersAndAreWipedUnlessReplaced) {
  {
    Board b;
    LogCapture logs;
    b.provider->write_text_marked("secret", true);
    for (auto t : {cb::CONCEALED_TYPE, cb::TRANSIENT_TYPE, cb::ORIGIN_TYPE}) {
      EXPECT_TRUE(b.pb->target(std::string(t))) << t;
    }
    EXPECT_EQ(b.pb->target(std::string(cb::PASSWORD_HINT_TYPE)), FakePasteboard::bytes("secret"));
    ASSERT_TRUE(wait_for(logs, "sensitive clipboard item wipe check", "Wiped")) << logs.dump();
    EXPECT_TRUE(b.pb->types().empty());
  }
  {
    cb::Timeouts t = quick();
    t.wipe_delay = 300ms;
    Board b(t);
    LogCapture logs;
    b.provider->write_image_png_marked(png_bytes(50), true);
    b.pb->copy(text_copy("new"));
    ASSERT_TRUE(wait_for(logs, "sensitive clipboard item wipe check", "Superseded")) << logs.dump();
    EXPECT_EQ(b.pb->target(std::string(cb::TEXT_TYPE)), FakePasteboard::bytes("new"));
  }
  {
    cb::Timeouts t = quick();
    t.wipe_delay = 200ms;
    Board b(t);
    LogCapture logs;
    b.provider->write_text_marked("secret", true);
    b.main->set_stalled(true);
    ASSERT_TRUE(wait_for(logs, "sensitive clipboard item wipe check", "Unavailable")) << logs.dump();
    b.main->run_pending();  // the check still runs, late
    EXPECT_TRUE(b.pb->types().empty());
  }
}

TEST(GtkClipboardProvider, AWriteThatLandsLateIsLoggedAndStillWiped) {
  Board b;
  LogCapture logs;
  b.main->set_stalled(true);
  b.provider->write_text_marked("late secret", true);
  EXPECT_TRUE(logs.contains("clipboard text write did not reach the main thread in time; it will land late"));
  b.provider->write_image_png_marked(png_bytes(20), false);
  EXPECT_TRUE(logs.contains("clipboard image write did not reach the main thread in time; it will land late"));
  b.main->set_stalled(false);
  b.main->run_pending();
  EXPECT_EQ(b.pb->writes(), 2);
  EXPECT_FALSE(b.provider->poll_change_marked());  // the origin marker still holds it back
}

TEST(GtkClipboardProvider, ALateSensitiveWriteIsWipedWithTheCountItLeft) {
  Board b;
  LogCapture logs;
  b.main->set_stalled(true);
  b.provider->write_text_marked("late secret", true);
  b.main->set_stalled(false);
  b.main->run_pending();
  ASSERT_TRUE(wait_for(logs, "sensitive clipboard item wipe check", "Wiped")) << logs.dump();
  EXPECT_TRUE(b.pb->types().empty());
}

TEST(GtkClipboardProvider, OnTheMainThreadCallsRunInline) {
  Board b;
  b.main->set_current(true);
  b.pb->copy(text_copy("inline"));
  EXPECT_EQ(b.provider->poll_change_marked(), (MarkedItem{ClipboardText{"inline"}, false}));
  const auto posts = b.main->posts();
  b.provider->write_text_marked("x", false);
  EXPECT_EQ(b.main->posts(), posts);
}

}  // namespace
}  // namespace clipboard_test
