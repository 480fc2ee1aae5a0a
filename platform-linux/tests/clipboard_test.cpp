/*
 * Runs the clipboard provider against a fake pasteboard and a fake main thread that can be
 * stalled, so that echoes, time-outs and late work can be staged at will. A test copies to the
 * pasteboard as another application would, or writes through the provider, and then polls: the
 * provider compares the pasteboard's change count with the last one it saw. Sensitive writes also
 * start a delayed wipe on another thread, whose outcome the tests learn from captured logs.
 * Separate cases check how file URLs and raw payloads are turned into PNG bytes.
 */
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

// Builds n bytes that begin with the eight-byte PNG signature and go on with a pattern, so they
// pass a signature check but are no real picture. Each filler byte is its index times three plus
// the salt, cut to eight bits: with salt 0, index 8 gives 24 and index 100 gives 300 - 256 = 44.
Bytes png_bytes(std::size_t n, std::uint8_t salt = 0) {
  Bytes b{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  while (b.size() < n) b.push_back(static_cast<std::uint8_t>(b.size() * 3 + salt));
  b.resize(n);
  return b;
}

std::map<std::string, Bytes> text_copy(std::string_view text) {
  return {{std::string(cb::TEXT_TYPE), FakePasteboard::bytes(text)}};
}

// Start, read, write and wipe check each give up after 50 ms, so a test that stalls the main
// thread pays little for an unanswered call.
cb::Timeouts quick() {
  cb::Timeouts t;
  t.start = 50ms;
  t.read = 50ms;
  t.write = 50ms;
  t.wipe_check = 50ms;
  // Wipe threads outlive their test and log process-wide: a test that does
  // not wait for its wipe must not have it land in a later test's capture.
  t.wipe_delay = 60s;
  return t;
}

cb::Timeouts wiped_after(std::chrono::milliseconds delay) {
  cb::Timeouts t = quick();
  t.wipe_delay = delay;
  return t;
}

// The test shares both fakes with the provider, so it can copy, stall or count behind the
// provider's back. The main thread answers while the provider is built, so it starts with a known
// change count.
struct Board {
  std::shared_ptr<FakePasteboard> pb = std::make_shared<FakePasteboard>();
  std::shared_ptr<FakeMainThread> main = std::make_shared<FakeMainThread>();
  std::optional<cb::GtkClipboardProvider> provider;
  explicit Board(cb::Timeouts t = quick()) { provider.emplace(pb, main, t); }
};

// The wipe thread logs at a time the test can't predict, so the capture is searched every 10 ms,
// up to 500 times, or for about five seconds. Records without an outcome field are passed over.
bool wait_for(const LogCapture& logs, std::string_view message, std::string_view outcome) {
  for (int i = 0; i < 500; ++i) {
    for (const auto& r : logs.with_message(message)) {
      if (r.field("outcome") && *r.field("outcome") == outcome) return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Logs are captured process-wide, so a wipe another test scheduled may log
// its line during this one: a test that waits for its own wipe also waits for
// the board it wrote to to be empty.
bool wait_until_empty(const FakePasteboard& pb) {
  for (int i = 0; i < 500 && !pb.types().empty(); ++i) std::this_thread::sleep_for(10ms);
  return pb.types().empty();
}

TEST(GtkClipboardProvider, TheFirstPollAfterAStartThatTimedOutOnlyRecordsTheCount) {
  auto pb = std::make_shared<FakePasteboard>();
  auto main = std::make_shared<FakeMainThread>();
  // The stall has to come before the provider is built: its first read of the change count then
  // times out and last_change stays empty.
  main->set_stalled(true);
  cb::GtkClipboardProvider provider(pb, main, quick());
  EXPECT_FALSE(provider.last_change());
  main->set_stalled(false);
  pb->copy(text_copy("one"));
  // With no earlier count to compare against, the provider can't tell whether "one" is new, so
  // this poll stores the count and reports nothing. The copy of "two" then differs from the stored
  // count and is reported.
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
  // These are the words held back as an echo a few steps above; with the remembered text gone,
  // they count as someone else's copy.
  b.pb->copy(text_copy("hello"));
  EXPECT_EQ(p.poll_change_marked(), (MarkedItem{ClipboardText{"hello"}, false}));
}

TEST(GtkClipboardProvider, AnImageWinsOverTextAndEitherMarkerMakesItSensitive) {
  Board b;
  auto& p = *b.provider;
  const Bytes png = png_bytes(64);
  b.pb->copy({{std::string(cb::TEXT_TYPE), FakePasteboard::bytes("caption")}, {std::string(cb::PNG_TYPE), png}});
  EXPECT_EQ(p.poll_change_marked(), (MarkedItem{ClipboardImage{png}, false}));
  // The transient marker has an empty payload: its presence among the targets is what makes the
  // item sensitive. The concealed marker below works the same way on an image.
  b.pb->copy({{std::string(cb::TEXT_TYPE), FakePasteboard::bytes("pw")}, {std::string(cb::TRANSIENT_TYPE), {}}});
  EXPECT_EQ(p.poll_change_marked(), (MarkedItem{ClipboardText{"pw"}, true}));
  b.pb->copy({{std::string(cb::PNG_TYPE), png}, {std::string(cb::CONCEALED_TYPE), {}}});
  EXPECT_EQ(p.poll_change_marked(), (MarkedItem{ClipboardImage{png}, true}));
  b.pb->copy({{"application/x-other", FakePasteboard::bytes("?")}});
  EXPECT_FALSE(p.poll_change_marked());
  // The current item, whatever wrote it.
  p.write_text_marked("mine", true);
  // Unlike a poll, this read doesn't skip the provider's own write, and it finds the sensitive
  // flag again from the markers written with the text.
  EXPECT_EQ(p.read_item_marked(), (MarkedItem{ClipboardText{"mine"}, true}));
  EXPECT_EQ(p.read_text(), "mine");
}

TEST(GtkClipboardProvider, ACopiedPngFileBecomesTheImageWithinItsLimits) {
  corvane_testkit::TempDir dir;
  auto write = [&](const std::string& name, const Bytes& data) {
    corvane_testkit::write_file(dir.path() / name, std::string(data.begin(), data.end()));
    return "file://" + (dir.path() / name).string();
  };
  // The limit is 4 MiB and inclusive: 4 * 1024 * 1024 = 4,194,304 bytes are accepted, and the file
  // with one byte more is refused.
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
    // A file that can't serve as the image does not lose the change: the item is then the text
    // target, so there is a result in each case and only its kind differs.
    ASSERT_TRUE(got) << c.url;
    EXPECT_EQ(std::holds_alternative<ClipboardImage>(got->item), c.image) << c.url;
    if (c.image) {
      EXPECT_EQ(std::get<ClipboardImage>(got->item).png, max);
    }
  }
}

// The host may be empty, localhost in lower or upper case, or 127.0.0.1. Surrounding white space,
// a query and a fragment are dropped, escapes are decoded (%2F becomes a slash) and + stays a
// plus. An upper-case scheme, a relative path, another host, a broken escape, a NUL or the byte
// 0xFF, which UTF-8 never contains, gives no path.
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
  // The signature is checked before anything reaches the pasteboard, so refused bytes do not
  // displace what the clipboard already holds.
  EXPECT_EQ(b.pb->writes(), 0);
  EXPECT_TRUE(logs.contains("clipboard image not written: the bytes are not a PNG"));
}

TEST(GtkClipboardProvider, SensitiveWritesCarryTheMarkersAndAreWipedUnlessReplaced) {
  {
    Board b(wiped_after(20ms));
    LogCapture logs;
    b.provider->write_text_marked("secret", true);
    for (auto t : {cb::CONCEALED_TYPE, cb::TRANSIENT_TYPE, cb::ORIGIN_TYPE}) {
      EXPECT_TRUE(b.pb->target(std::string(t))) << t;
    }
    EXPECT_EQ(b.pb->target(std::string(cb::PASSWORD_HINT_TYPE)), FakePasteboard::bytes("secret"));
    ASSERT_TRUE(wait_for(logs, "sensitive clipboard item wipe check", "Wiped")) << logs.dump();
    EXPECT_TRUE(wait_until_empty(*b.pb));
  }
  {
    // The 300 ms leave the test time to copy "new" before the check. That copy moves the change
    // count past the one the wipe holds, so the check clears nothing.
    Board b(wiped_after(300ms));
    LogCapture logs;
    b.provider->write_image_png_marked(png_bytes(50), true);
    b.pb->copy(text_copy("new"));
    ASSERT_TRUE(wait_for(logs, "sensitive clipboard item wipe check", "Superseded")) << logs.dump();
    EXPECT_EQ(b.pb->target(std::string(cb::TEXT_TYPE)), FakePasteboard::bytes("new"));
  }
  {
    Board b(wiped_after(200ms));
    LogCapture logs;
    b.provider->write_text_marked("secret", true);
    // The write itself landed on a responsive main thread; only the check, due 200 ms after it,
    // meets the stall and gives up after its own 50 ms.
    b.main->set_stalled(true);
    ASSERT_TRUE(wait_for(logs, "sensitive clipboard item wipe check", "Unavailable")) << logs.dump();
    b.main->run_pending();  // the check still runs, late
    // Unavailable means no answer in time, not a cancelled wipe: the queued check still finds its
    // count current and clears the item.
    EXPECT_TRUE(b.pb->types().empty());
  }
}

TEST(GtkClipboardProvider, AWriteThatLandsLateIsLoggedAndStillWiped) {
  Board b;
  LogCapture logs;
  // Both writes below stop waiting after 50 ms but stay queued, so run_pending carries out both
  // and the pasteboard counts two.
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
  Board b(wiped_after(20ms));
  LogCapture logs;
  b.main->set_stalled(true);
  b.provider->write_text_marked("late secret", true);
  b.main->set_stalled(false);
  // The write gets its change count only now, after write_text_marked has returned. The wipe has
  // to compare against this count: with one taken before the landing it would see a changed
  // pasteboard and report Superseded.
  b.main->run_pending();
  ASSERT_TRUE(wait_for(logs, "sensitive clipboard item wipe check", "Wiped")) << logs.dump();
  EXPECT_TRUE(wait_until_empty(*b.pb));
}

TEST(GtkClipboardProvider, OnTheMainThreadCallsRunInline) {
  Board b;
  b.main->set_current(true);
  b.pb->copy(text_copy("inline"));
  EXPECT_EQ(b.provider->poll_change_marked(), (MarkedItem{ClipboardText{"inline"}, false}));
  // Taken after the poll, so the comparison covers the write alone. Posting to the main thread and
  // then waiting on that same thread would block until the time-out.
  const auto posts = b.main->posts();
  b.provider->write_text_marked("x", false);
  EXPECT_EQ(b.main->posts(), posts);
}

// The empty input gives the FNV-1a offset basis itself. For "a" the basis is first XORed with 0x61
// and then multiplied by the prime 0x100000001b3; the other order would be FNV-1, with a different
// hash.
TEST(GtkClipboardProvider, ImageHashesAreFnv1a64) {
  struct Case {
    std::string_view in;
    std::uint64_t hash;
  } cases[] = {
      {"", 0xcbf29ce484222325ull},
      {"a", 0xaf63dc4c8601ec8cull},
      {"foobar", 0x85944171f73967e8ull},
  };
  for (const auto& c : cases) EXPECT_EQ(cb::fnv1a64(FakePasteboard::bytes(c.in)), c.hash) << c.in;
}

// A poll looks at the content only for a change someone else made: an
// unchanged count costs no request, our own marker only the target list,
// and the text is asked for only when there is no image.
TEST(GtkClipboardProvider, APollReadsOnlyWhatItNeeds) {
  Board b;
  auto& p = *b.provider;
  const std::string png_request = "bytes " + std::string(cb::PNG_TYPE);
  EXPECT_FALSE(p.poll_change_marked());
  p.write_text_marked("mine", false);
  EXPECT_FALSE(p.poll_change_marked());
  EXPECT_EQ(b.pb->take_requests(), std::vector<std::string>{});
  b.pb->copy({{std::string(cb::TEXT_TYPE), FakePasteboard::bytes("x")}, {std::string(cb::ORIGIN_TYPE), {}}});
  EXPECT_FALSE(p.poll_change_marked());
  // Taking the requests also empties the list, so each check sees only what came after the one
  // before. Here the origin marker among the targets ends the poll.
  EXPECT_EQ(b.pb->take_requests(), std::vector<std::string>{"types"});
  b.pb->copy({{std::string(cb::TEXT_TYPE), FakePasteboard::bytes("caption")}, {std::string(cb::PNG_TYPE), png_bytes(30)}});
  EXPECT_TRUE(p.poll_change_marked());
  EXPECT_EQ(b.pb->take_requests(), (std::vector<std::string>{"types", png_request}));
  b.pb->copy(text_copy("words"));
  EXPECT_TRUE(p.poll_change_marked());
  EXPECT_EQ(b.pb->take_requests(), (std::vector<std::string>{"types", "text"}));
  EXPECT_FALSE(p.poll_change_marked());
  EXPECT_EQ(b.pb->take_requests(), std::vector<std::string>{});
}

// Text is taken for our echo by its content alone; an image only when the
// clipboard still holds the very write (its count) with the same bytes, so
// another application copying the same picture later is reported.
TEST(GtkClipboardProvider, AnImageEchoIsKnownByItsHashAndCount) {
  Board b;
  auto& p = *b.provider;
  const Bytes png = png_bytes(80, 5);
  p.write_image_png_marked(png, false);
  EXPECT_EQ(p.last_change(), b.pb->change_count());
  EXPECT_FALSE(p.poll_change_marked());
  // Same bytes, but no origin marker and a later count than the write left, so the matching hash
  // alone does not make it an echo.
  b.pb->copy({{std::string(cb::PNG_TYPE), png}});
  EXPECT_EQ(p.poll_change_marked(), (MarkedItem{ClipboardImage{png}, false}));
  p.write_text_marked("said", false);
  b.pb->copy(text_copy("said"));
  EXPECT_FALSE(p.poll_change_marked());
}

// A main thread that does not answer: reads and polls give nothing within
// their time-out and change nothing, and a later poll still reports what
// was copied meanwhile.
TEST(GtkClipboardProvider, AStalledMainThreadCostsAMissedResultNotTheChange) {
  Board b;
  auto& p = *b.provider;
  // The count from before the stall must survive it: if a poll that timed out moved it on, the
  // copy made meanwhile would be lost.
  const auto seen = p.last_change();
  b.main->set_stalled(true);
  b.pb->copy(text_copy("while stalled"));
  EXPECT_FALSE(p.read_text());
  EXPECT_FALSE(p.read_item_marked());
  EXPECT_FALSE(p.poll_change_marked());
  EXPECT_EQ(p.last_change(), seen);
  b.main->set_stalled(false);
  // One late job for each of the two reads and the poll. Had the late poll stored the new count,
  // the poll below would find nothing changed.
  EXPECT_EQ(b.main->run_pending(), 3u);  // the late work still runs; its answers are dropped
  EXPECT_EQ(p.poll_change_marked(), (MarkedItem{ClipboardText{"while stalled"}, false}));
}

// A pasteboard whose count any thread may read (GTK's): a poll with nothing
// copied since the last look, and the file list's sequence, never go to the
// main thread, which may even be stalled; a copy is still reported.
TEST(GtkClipboardProvider, UnchangedPollsStayOffTheMainThreadWhenTheCountIsReadableAnywhere) {
  Board b;
  b.pb->set_count_anywhere(true);
  auto& p = *b.provider;
  EXPECT_FALSE(p.poll_change_marked());
  const auto posts = b.main->posts();
  b.main->set_stalled(true);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(p.poll_change_marked());
  cb::FilePasteboard files(b.pb, b.main, quick());
  EXPECT_EQ(files.sequence(), b.pb->change_count());
  EXPECT_EQ(b.main->posts(), posts);
  b.main->set_stalled(false);
  b.pb->copy(text_copy("after"));
  EXPECT_EQ(files.sequence(), b.pb->change_count());
  EXPECT_EQ(p.poll_change_marked(), (MarkedItem{ClipboardText{"after"}, false}));
  // Only the count can be read from any thread; reading the targets and the text still has to go
  // through the main thread.
  EXPECT_GT(b.main->posts(), posts);
  EXPECT_FALSE(p.poll_change_marked());
}

TEST(GtkClipboardProvider, TheCurrentItemIsReadWhateverItsOrigin) {
  corvane_testkit::TempDir dir;
  const Bytes png = png_bytes(90, 2);
  corvane_testkit::write_file(dir.path() / "copied.png", std::string(png.begin(), png.end()));
  Board b;
  auto& p = *b.provider;
  EXPECT_FALSE(p.read_item_marked());
  b.pb->copy({{std::string(cb::TEXT_TYPE), FakePasteboard::bytes("caption")},
              {std::string(cb::PNG_TYPE), png_bytes(40)},
              {std::string(cb::TRANSIENT_TYPE), {}}});
  EXPECT_EQ(p.read_item_marked(), (MarkedItem{ClipboardImage{png_bytes(40)}, true}));
  EXPECT_EQ(p.read_text(), "caption");
  b.pb->copy({{std::string(cb::URI_LIST_TYPE), FakePasteboard::bytes("file://" + (dir.path() / "copied.png").string())}});
  EXPECT_EQ(p.read_item_marked(), (MarkedItem{ClipboardImage{png}, false}));
  EXPECT_FALSE(p.read_text());
  // Reads leave the poll's memory alone: the change is still reported.
  EXPECT_EQ(p.poll_change_marked(), (MarkedItem{ClipboardImage{png}, false}));
}

// The payloads a clipboard item offers, over real files.
TEST(PngFromLocalFile, ThePayloadsGiveTheFirstPngTheyStandFor) {
  corvane_testkit::TempDir dir;
  const auto& d = dir.path();
  auto put = [&](const std::string& name, const Bytes& data) {
    corvane_testkit::write_file(d / name, std::string(data.begin(), data.end()));
  };
  // Sizes and salts differ between the files used as expected results, so equal bytes also prove
  // which file was read.
  const Bytes a = png_bytes(200, 1);
  const Bytes spaced = png_bytes(120, 2);
  const Bytes max = png_bytes(4'194'304, 3);
  const Bytes data = png_bytes(60, 4);
  put("a.png", a);
  put("a b.png", spaced);
  put("max.png", max);
  put("big.png", png_bytes(4'194'305, 5));
  put("empty.png", {});
  put("jpeg.png", Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01, 0x01});
  std::filesystem::create_symlink(d / "a.png", d / "link.png");
  std::filesystem::create_directory(d / "dir.png");
  const std::string p = d.string();
  const std::string u = "file://" + p;
  const Bytes seven(a.begin(), a.begin() + 7);
  // Data with the signature is used before any URL; otherwise the URLs are tried in order and the
  // first that yields a PNG ends the search. In the last case the JPEG and the https address are
  // passed over, "a b.png" is taken and a.png after it has no say.
  struct Case {
    std::optional<Bytes> data;
    std::vector<std::string> urls;
    std::optional<Bytes> png;
  } cases[] = {
      {data, {u + "/a.png"}, data},
      {seven, {u + "/a.png"}, a},
      {FakePasteboard::bytes("GIF89a and more"), {u + "/a.png"}, a},
      {seven, {}, std::nullopt},
      {std::nullopt, {u + "/a%20b.png"}, spaced},
      {std::nullopt, {"file://localhost" + p + "/a.png"}, a},
      {std::nullopt, {"file://LOCALHOST" + p + "/a.png"}, a},
      {std::nullopt, {"file://127.0.0.1" + p + "/a.png"}, a},
      {std::nullopt, {"file://server" + p + "/a.png"}, std::nullopt},
      {std::nullopt, {"file://localhost"}, std::nullopt},
      {std::nullopt, {"file:" + p + "/a.png"}, a},
      {std::nullopt, {"FILE://" + p + "/a.png"}, std::nullopt},
      {std::nullopt, {"file:a.png"}, std::nullopt},
      {std::nullopt, {u + "/a.png#x"}, a},
      {std::nullopt, {u + "/a.png?y=1"}, a},
      {std::nullopt, {u + "/a%2.png"}, std::nullopt},
      {std::nullopt, {u + "/a%zz.png"}, std::nullopt},
      {std::nullopt, {u + "/a.png%00.txt"}, std::nullopt},
      {std::nullopt, {u + "/max.png"}, max},
      {std::nullopt, {u + "/big.png"}, std::nullopt},
      {std::nullopt, {u + "/empty.png"}, std::nullopt},
      {std::nullopt, {u + "/jpeg.png"}, std::nullopt},
      {std::nullopt, {u + "/dir.png"}, std::nullopt},
      {std::nullopt, {u + "/missing.png"}, std::nullopt},
      {std::nullopt, {u + "/link.png"}, a},
      {std::nullopt, {" \t" + u + "/a.png\r\n"}, a},
      {std::nullopt, {u + "/jpeg.png", "https://example.invalid/a.png", u + "/a%20b.png", u + "/a.png"}, spaced},
  };
  for (const auto& c : cases) {
    const std::string what = (c.data ? std::to_string(c.data->size()) + " bytes" : std::string("no data")) +
                             (c.urls.empty() ? std::string() : ", " + c.urls.front());
    const auto got = pl::png_from_pasteboard_payloads(c.data, c.urls);
    ASSERT_EQ(got.has_value(), c.png.has_value()) << what;
    if (got) {
      EXPECT_TRUE(*got == *c.png) << what;
    }
  }
}

}  // namespace
}  // namespace clipboard_test
