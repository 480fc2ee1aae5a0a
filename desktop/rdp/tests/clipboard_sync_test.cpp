// The live RDP session's clipboard synchroniser and file clipboard over the
// Linux clipboard provider on a pasteboard in memory: what is offered to the
// session's link and what lands on the clipboard, the file lists copied
// locally, the files received into private directories.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corvane_desktop/rdp/clipboard_sync.h"
#include "corvane_desktop/rdp/file_clipboard.h"
#include "corvane_platform_linux/clipboard.h"
#include "corvane_testkit/fake_pasteboard.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/temp_dir.h"

namespace rdp_clipboard_sync_test {
namespace {

namespace cb = corvane_platform_linux::clipboard;
namespace payload = corvane_rdp::clipboard_payload;
using namespace corvane_desktop::rdp;
using corvane_testkit::FakePasteboard;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

const Bytes kPng{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 1, 2, 3};

struct Link final : clipboard_sync::ClipboardLink {
  std::vector<std::string> calls;  // "enable 1", "text ...", "image <n>", "files a,b"
  std::vector<std::vector<payload::ClipboardFile>> sent_files;
  std::vector<payload::ClipboardPayload> payloads;
  std::vector<std::string> remote;

  bool send_image(Bytes png) override {
    calls.push_back("image " + std::to_string(png.size()));
    return true;
  }
  bool send_files(std::vector<payload::ClipboardFile> files) override {
    std::string names;
    for (const auto& f : files) names += (names.empty() ? "" : ",") + f.name;
    calls.push_back("files " + names);
    sent_files.push_back(std::move(files));
    return true;
  }
  std::vector<payload::ClipboardPayload> take_payloads() override { return std::exchange(payloads, {}); }
  void set_enabled(bool enabled) override { calls.push_back(enabled ? "enable 1" : "enable 0"); }
  void send_text(std::string text) override { calls.push_back("text " + text); }
  std::vector<std::string> take_remote() override { return std::exchange(remote, {}); }
  std::vector<std::string> take_calls() { return std::exchange(calls, {}); }
};

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

void write_file(const fs::path& p, const Bytes& data) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// One clipboard in memory seen through the provider and the file side, as
// the session's pump sees the desktop's.
struct Rig {
  corvane_testkit::TempDir dir;
  fs::path temp = dir.path() / "tmp";
  std::shared_ptr<FakePasteboard> board = std::make_shared<FakePasteboard>();
  std::shared_ptr<corvane_testkit::FakeMainThread> main = std::make_shared<corvane_testkit::FakeMainThread>();
  std::shared_ptr<cb::FilePasteboard> files = std::make_shared<cb::FilePasteboard>(board, main);
  std::unique_ptr<clipboard_sync::ClipboardSync> sync;
  Link link;

  explicit Rig(cb::OriginItems origins = cb::OriginItems::Ignore) {
    fs::create_directories(temp);
    sync = std::make_unique<clipboard_sync::ClipboardSync>(std::make_unique<cb::GtkClipboardProvider>(board, main, cb::Timeouts{}, origins),
                                                           std::make_unique<file_clipboard::FileClipboard>(files, temp));
  }
  void tick(bool on = true) { sync->tick(on, link); }
  // Another application copies these paths as a file manager does.
  void copy_paths(const std::vector<std::string>& paths, std::map<std::string, Bytes> more = {}) {
    std::vector<std::string> uris;
    for (const auto& p : paths) uris.push_back(*cb::uri_of_local_path(p));
    more[std::string(cb::URI_LIST_TYPE)] = bytes_of(cb::uri_list_text(uris));
    board->copy(std::move(more));
  }
  std::vector<fs::path> received_dirs() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(temp)) out.push_back(e.path());
    return out;
  }
};

TEST(RdpClipboardSync, LocalTextIsOfferedOnceAndTheServersTextIsWrittenWithoutAnEcho) {
  Rig rig;
  rig.board->copy({{"UTF8_STRING", bytes_of("before the session")}});
  corvane_testkit::LogCapture logs;
  rig.tick();
  EXPECT_EQ(rig.link.take_calls(), (std::vector<std::string>{"enable 1"}));  // what was there before: never

  rig.board->copy({{"UTF8_STRING", bytes_of("copied h\xc3\xa9re")}});
  rig.tick();
  rig.tick();
  EXPECT_EQ(rig.link.take_calls(), (std::vector<std::string>{"text copied h\xc3\xa9re"}));
  auto lines = logs.with_message("[CV-RDP] clipboard: local text offered");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(*lines[0].field("bytes"), "12");

  rig.link.remote = {"from the server", "second"};
  rig.tick();
  EXPECT_EQ(rig.board->target("UTF8_STRING"), bytes_of("second"));
  EXPECT_EQ(rig.board->target(std::string(cb::ORIGIN_TYPE)), bytes_of("1"));
  EXPECT_EQ(rig.board->target(std::string(cb::CONCEALED_TYPE)), std::nullopt);
  EXPECT_EQ(logs.with_message("[CV-RDP] clipboard: remote text applied").size(), 2u);
  EXPECT_EQ(rig.sync->applied(), 2u);
  for (int i = 0; i < 3; ++i) rig.tick();
  EXPECT_TRUE(rig.link.take_calls().empty());  // not sent back

  // Text another part of this program wrote carries the marker: not offered.
  rig.board->copy({{"UTF8_STRING", bytes_of("ours")}, {std::string(cb::ORIGIN_TYPE), bytes_of("1")}});
  rig.tick();
  EXPECT_TRUE(rig.link.take_calls().empty());
  EXPECT_EQ(rig.sync->offered(), 1u);
}

TEST(RdpClipboardSync, OffCarriesNothingAndOnAgainSkipsWhatWasCopiedMeanwhile) {
  Rig rig;
  rig.tick(false);
  EXPECT_EQ(rig.link.take_calls(), (std::vector<std::string>{"enable 0"}));
  rig.board->copy({{"UTF8_STRING", bytes_of("while off")}});
  rig.copy_paths({(rig.dir.path() / "none").string()});
  rig.link.remote = {"remote while off"};
  rig.tick(false);
  EXPECT_TRUE(rig.link.take_calls().empty());
  EXPECT_EQ(rig.board->writes(), 0);
  rig.tick(true);
  rig.tick(true);
  EXPECT_EQ(rig.link.take_calls(), (std::vector<std::string>{"enable 1"}));
  rig.board->copy({{"UTF8_STRING", bytes_of("after")}});
  rig.tick(true);
  EXPECT_EQ(rig.link.take_calls(), (std::vector<std::string>{"text after"}));
}

TEST(RdpClipboardSync, ImagesBothWaysAndAPayloadListAppliesAllButTheEmpty) {
  Rig rig;
  rig.tick();
  (void)rig.link.take_calls();
  rig.board->copy({{"image/png", kPng}});
  rig.tick();
  EXPECT_EQ(rig.link.take_calls(), (std::vector<std::string>{"image 11"}));

  Bytes other = kPng;
  other.push_back(9);
  rig.link.payloads = {payload::ClipboardPayload{payload::Empty{}}, payload::ClipboardPayload{payload::Image{other}},
                       payload::ClipboardPayload{payload::Files{{{"a.txt", bytes_of("abc")}}}}};
  rig.tick();
  EXPECT_EQ(rig.sync->applied(), 2u);
  const auto dirs = rig.received_dirs();
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(read_file(dirs[0] / "a.txt"), bytes_of("abc"));
  // The files came last: the clipboard lists them, marked as ours.
  EXPECT_TRUE(rig.board->target(std::string(cb::URI_LIST_TYPE)));
  EXPECT_EQ(rig.board->target(std::string(cb::ORIGIN_TYPE)), bytes_of("1"));
  rig.tick();
  EXPECT_TRUE(rig.link.take_calls().empty());
}

// As the live session's provider reports them: an item another part of the
// program wrote (it carries the origin marker) is never offered; the link
// is switched off and on and the pass ends before the server's texts. The
// provider's own writes and the file lists written here stay silent.
TEST(RdpClipboardSync, AMarkedItemNotThisProvidersSwitchesTheLinkOffAndOnAndEndsThePass) {
  Rig rig(cb::OriginItems::Report);
  rig.tick();
  EXPECT_EQ(rig.link.take_calls(), (std::vector<std::string>{"enable 1"}));
  rig.link.remote = {"from the server"};
  rig.board->copy({{"UTF8_STRING", bytes_of("the viewer session's")}, {std::string(cb::ORIGIN_TYPE), bytes_of("1")}});
  rig.tick();
  EXPECT_EQ(rig.link.take_calls(), (std::vector<std::string>{"enable 0", "enable 1"}));
  EXPECT_EQ(rig.sync->marked(), 1u);
  EXPECT_EQ(rig.sync->offered(), 0u);
  EXPECT_EQ(rig.sync->applied(), 0u);  // the server's text waits for the next pass
  rig.tick();
  EXPECT_TRUE(rig.link.take_calls().empty());
  EXPECT_EQ(rig.sync->applied(), 1u);
  rig.tick();  // its own write of that text is not reported back
  rig.board->copy({{"image/png", kPng}, {std::string(cb::ORIGIN_TYPE), bytes_of("1")}});
  rig.tick();
  EXPECT_EQ(rig.link.take_calls(), (std::vector<std::string>{"enable 0", "enable 1"}));
  EXPECT_EQ(rig.sync->marked(), 2u);

  rig.link.payloads = {payload::ClipboardPayload{payload::Files{{{"a.txt", bytes_of("abc")}}}}};
  rig.tick();
  rig.tick();
  EXPECT_TRUE(rig.link.take_calls().empty());
  EXPECT_EQ(rig.sync->marked(), 2u);
  // An unmarked copy is offered as before.
  rig.board->copy({{"UTF8_STRING", bytes_of("typed here")}});
  rig.tick();
  EXPECT_EQ(rig.link.take_calls(), (std::vector<std::string>{"text typed here"}));
}

TEST(RdpFileClipboard, CopiedFilesAreOfferedByteForByte) {
  Rig rig;
  rig.tick();
  (void)rig.link.take_calls();
  std::vector<std::string> paths;
  for (int i = 0; i < 3; ++i) {
    const auto p = rig.dir.path() / ("f" + std::to_string(i) + (i == 2 ? " with space.bin" : ".txt"));
    Bytes data(1000 * (i + 1));
    for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<std::uint8_t>(k * 13 + i);
    write_file(p, data);
    paths.push_back(p.string());
  }
  rig.copy_paths(paths, {{"UTF8_STRING", bytes_of("names as text")}});
  rig.tick();
  EXPECT_EQ(rig.link.take_calls(), (std::vector<std::string>{"files f0.txt,f1.txt,f2 with space.bin"}));
  ASSERT_EQ(rig.link.sent_files.size(), 1u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rig.link.sent_files[0][i].data, read_file(paths[i])) << i;
  rig.tick();
  EXPECT_TRUE(rig.link.take_calls().empty());

  // The file managers' own form is read as well.
  rig.board->copy({{std::string(cb::GNOME_FILES_TYPE),
                    bytes_of("copy\n" + *cb::uri_of_local_path(paths[1]))}});
  rig.tick();
  EXPECT_EQ(rig.link.take_calls(), (std::vector<std::string>{"files f1.txt"}));
}

// Text or a picture on the clipboard is looked at once per change: the
// passes after it ask the clipboard's owner nothing. A look that got no
// answer in time is made again on the next pass.
TEST(RdpFileClipboard, EachChangeIsLookedAtOnceAndAnUnansweredLookAgain) {
  Rig rig;
  rig.board->set_count_anywhere(true);  // as GTK's pasteboard
  rig.tick();
  (void)rig.link.take_calls();
  for (const auto& [what, copied] : {std::pair<std::string, std::map<std::string, Bytes>>{"text", {{"UTF8_STRING", bytes_of("t")}}},
                                     {"a picture", {{"image/png", kPng}}}}) {
    SCOPED_TRACE(what);
    rig.board->copy(copied);
    rig.tick();
    EXPECT_EQ(rig.link.take_calls().size(), 1u);
    EXPECT_FALSE(rig.board->take_requests().empty());
    const auto posts = rig.main->posts();
    for (int pass = 0; pass < 100; ++pass) rig.tick();
    EXPECT_EQ(rig.board->take_requests(), std::vector<std::string>{});
    EXPECT_EQ(rig.main->posts(), posts);
  }

  write_file(rig.dir.path() / "late.txt", bytes_of("late"));
  rig.main->set_stalled(true);
  rig.copy_paths({(rig.dir.path() / "late.txt").string()});
  rig.tick();
  EXPECT_TRUE(rig.link.take_calls().empty());
  rig.main->set_stalled(false);
  rig.main->run_pending();  // their answers come too late and are dropped
  rig.tick();
  EXPECT_EQ(rig.link.take_calls(), (std::vector<std::string>{"files late.txt"}));
}

TEST(RdpFileClipboard, RefusedFileListsOfferNothing) {
  Rig rig;
  const fs::path d = rig.dir.path();
  write_file(d / "a.txt", bytes_of("a"));
  write_file(d / "A.TXT", bytes_of("b"));
  fs::create_directory(d / "folder");
  fs::create_symlink(d / "a.txt", d / "link.txt");
  std::vector<std::string> seventeen;
  for (int i = 0; i < 17; ++i) {
    write_file(d / ("n" + std::to_string(i)), bytes_of("x"));
    seventeen.push_back((d / ("n" + std::to_string(i))).string());
  }
  // Sparse files: over 64 MiB alone, and two that are only over together.
  for (auto [name, size] : {std::pair{"huge.bin", (64u << 20) + 1}, {"half1.bin", 33u << 20}, {"half2.bin", 33u << 20}}) {
    std::ofstream(d / name).close();
    fs::resize_file(d / name, size);
  }
  write_file(d / "CON.txt", bytes_of("device name"));
  struct Case {
    const char* what;
    std::vector<std::string> paths;
    std::map<std::string, Bytes> more;
  };
  const Case cases[] = {
      {"seventeen files", seventeen, {}},
      {"a folder", {(d / "a.txt").string(), (d / "folder").string()}, {}},
      {"a symbolic link", {(d / "link.txt").string()}, {}},
      {"names differing only in case", {(d / "a.txt").string(), (d / "A.TXT").string()}, {}},
      {"one file over 64 MiB", {(d / "huge.bin").string()}, {}},
      {"over 64 MiB together", {(d / "half1.bin").string(), (d / "half2.bin").string()}, {}},
      {"a device name", {(d / "CON.txt").string()}, {}},
      {"a missing file", {(d / "missing").string()}, {}},
      {"concealed", {(d / "a.txt").string()}, {{std::string(cb::CONCEALED_TYPE), {}}}},
      {"transient", {(d / "a.txt").string()}, {{std::string(cb::TRANSIENT_TYPE), {}}}},
      {"written by this program", {(d / "a.txt").string()}, {{std::string(cb::ORIGIN_TYPE), bytes_of("1")}}},
  };
  rig.tick();
  (void)rig.link.take_calls();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rig.copy_paths(c.paths, c.more);
    rig.tick();
    EXPECT_TRUE(rig.link.take_calls().empty());
    if (!c.more.empty()) {
      // A marked item's file list is never read: only its targets are.
      (void)rig.board->take_requests();
      auto read = rig.files->read_paths();
      ASSERT_TRUE(read);
      EXPECT_EQ(*read, std::nullopt);
      EXPECT_EQ(rig.board->take_requests(), (std::vector<std::string>{"types"}));
    }
  }
  // A file on another host is not a local file.
  rig.board->copy({{std::string(cb::URI_LIST_TYPE), bytes_of("file://elsewhere/etc/hosts\r\n")}});
  rig.tick();
  EXPECT_TRUE(rig.link.take_calls().empty());
  // After all that, one good file still goes.
  rig.copy_paths({(d / "a.txt").string()});
  rig.tick();
  EXPECT_EQ(rig.link.take_calls(), (std::vector<std::string>{"files a.txt"}));
}

TEST(RdpFileClipboard, ReceivedFilesLandInAFreshPrivateDirectoryAndTheLastStaysWhileListed) {
  corvane_testkit::TempDir dir;
  auto board = std::make_shared<FakePasteboard>();
  auto main = std::make_shared<corvane_testkit::FakeMainThread>();
  auto side = std::make_shared<cb::FilePasteboard>(board, main);
  auto entries = [&] {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir.path())) out.push_back(e.path());
    return out;
  };
  fs::path first;
  {
    file_clipboard::FileClipboard files(side, dir.path());
    ASSERT_TRUE(files.write({{"one.txt", bytes_of("1")}, {"two.bin", Bytes{0, 1, 2}}}));
    ASSERT_EQ(entries().size(), 1u);
    first = entries()[0];
    EXPECT_EQ(first.filename().string().rfind("corvane-rdp-clipboard-", 0), 0u);
    EXPECT_EQ(first.filename().string().size(), std::string("corvane-rdp-clipboard-").size() + 6);
    EXPECT_EQ(mode_of(first), 0700u);
    EXPECT_EQ(mode_of(first / "two.bin"), 0600u);
    EXPECT_EQ(read_file(first / "two.bin"), (Bytes{0, 1, 2}));
    const auto list = board->target(std::string(cb::URI_LIST_TYPE));
    ASSERT_TRUE(list);
    EXPECT_EQ(std::string(list->begin(), list->end()),
              cb::uri_list_text({*cb::uri_of_local_path((first / "one.txt").string()),
                                 *cb::uri_of_local_path((first / "two.bin").string())}));
    // Not read back as a local copy.
    EXPECT_FALSE(files.poll());

    // A refused payload writes nothing.
    EXPECT_FALSE(files.write({{"../up", bytes_of("x")}}));
    EXPECT_FALSE(files.write({{"a", bytes_of("x")}, {"A", bytes_of("y")}}));
    EXPECT_EQ(entries(), std::vector<fs::path>{first});

    ASSERT_TRUE(files.write({{"three.txt", bytes_of("3")}}));
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_NE(entries()[0], first);  // the previous batch is gone
    first = entries()[0];
  }
  // The clipboard still lists the last batch: kept.
  EXPECT_EQ(entries(), std::vector<fs::path>{first});
  fs::remove_all(first);
  {
    file_clipboard::FileClipboard files(side, dir.path());
    ASSERT_TRUE(files.write({{"four.txt", bytes_of("4")}}));
    board->copy({{"UTF8_STRING", bytes_of("someone copied")}});
  }
  // Someone copied after it: removed.
  EXPECT_TRUE(entries().empty());
}

TEST(RdpFileClipboard, UriLinesAndPaths) {
  EXPECT_EQ(cb::parse_uri_lines("# comment\r\nfile:///a\r\n\r\nfile:///b%20c", false),
            (std::vector<std::string>{"file:///a", "file:///b%20c"}));
  EXPECT_EQ(cb::parse_uri_lines("cut\nfile:///a\nfile:///b", true), (std::vector<std::string>{"file:///a", "file:///b"}));
  EXPECT_EQ(cb::local_path_of_uri("file:///b%20c"), "/b c");
  EXPECT_EQ(cb::local_path_of_uri("file://localhost/tmp/x"), "/tmp/x");
  EXPECT_EQ(cb::local_path_of_uri("file://elsewhere/tmp/x"), std::nullopt);
  EXPECT_EQ(cb::local_path_of_uri("https://example.org/x"), std::nullopt);
  EXPECT_EQ(cb::uri_of_local_path("/tmp/a b#c"), "file:///tmp/a%20b%23c");
  EXPECT_EQ(cb::uri_of_local_path("relative"), std::nullopt);
}

}  // namespace
}  // namespace rdp_clipboard_sync_test
