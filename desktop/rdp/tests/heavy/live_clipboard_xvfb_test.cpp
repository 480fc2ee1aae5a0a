// The live RDP session's clipboard and sound against corvane-test-rdp-server:
// xclip on the test's Xvfb is the local other application, the server's
// commands and events the remote one; the sound plays into a private
// PulseAudio and is recorded from its sink's monitor. Also the page giving
// up while the session asks for a password, and pointer mapping at a scale
// factor of 2, and resizes of the window reaching the server (and none of
// a presented session's window).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvane_core/json.h"
#include "corvane_desktop/app.h"
#include "corvane_desktop/rdp/commands.h"
#include "corvane_desktop/rdp/keyring_store.h"
#include "corvane_desktop/rdp/live_session.h"
#include "corvane_desktop/rdp/local_display.h"
#include "corvane_desktop/viewer_commands.h"
#include "corvane_platform_linux/clipboard.h"
#include "corvane_platform_linux/main_loop.h"
#include "corvane_rdp/clipboard_payload.h"
#include "corvane_rdp/io/session.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/pulse_server.h"
#include "corvane_testkit/resources.h"
#include "corvane_testkit/run_awaitable.h"
#include "corvane_testkit/secret_service.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/test_rdp_server.h"
#include "corvane_testkit/threads.h"
#include "corvane_testkit/xvfb_gtk.h"

#include "live_rig.h"

namespace rdp_live_clipboard_xvfb_test {
namespace {

// Runs whole sessions, windows included, and compares what the test server reports with what
// xclip, xdotool, xwininfo or a sound recording show locally. wait_for waits for a matching server
// event, while seen returns those so far, so counting before and after a step shows whether it
// sent something. A test first moves to a fresh process, sets its environment before the display
// opens, runs the session inside run_on_worker and calls end_at_exit after that returns. The
// initializer sets FreeRDP's log level before main and keeps one already set.
const bool quiet_freerdp = [] { return ::setenv("WLOG_LEVEL", "ERROR", 0) == 0; }();

using namespace std::chrono_literals;
using namespace corvane_desktop::rdp;
using Json = corvane_core::json::Json;
using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;
namespace live = live_session::live;
namespace main_loop = corvane_platform_linux::main_loop;
namespace payload = corvane_rdp::clipboard_payload;
namespace cb = corvane_platform_linux::clipboard;
namespace fs = std::filesystem;
using corvane_testkit::threads_left;
using corvane_testkit::threads_named;

constexpr const char* kUser = "tester";
constexpr const char* kPassword = "s3cret";

// Reading a selection can block for as long as its owner does not answer, so the helper tools get
// ten seconds and then count as failed.
corvane_testkit::ChildOptions quick() {
  corvane_testkit::ChildOptions o;
  o.timeout = 10s;
  return o;
}

// Gives an empty string when xclip fails, for instance because the owner does not offer the
// target, so callers can simply poll until the text fits.
std::string xclip_out(const std::string& target) {
  auto r = corvane_testkit::run_child({"/usr/bin/xclip", "-selection", "clipboard", "-o", "-t", target}, quick());
  return r.exit_code == 0 ? r.out : std::string();
}

// xclip owning the clipboard with one target until another owner comes.
std::unique_ptr<corvane_testkit::BackgroundChild> xclip_copy(const fs::path& file, const std::string& target) {
  // With -quiet xclip stays in the foreground instead of forking, so the child held here is the
  // process that owns the selection. The caller keeps it while others paste.
  return std::make_unique<corvane_testkit::BackgroundChild>(std::vector<std::string>{
      "/usr/bin/xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i", file.string()});
}

void write_bytes(const fs::path& p, const Bytes& data) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// Stream buffer iterators take the bytes as they are, whitespace included. A file that cannot be
// opened gives an empty result.
Bytes read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::string hex(const Bytes& bytes) {
  static const char* DIGITS = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    // High half first, in lower case, as in the server's reports: 0x0a becomes "0a".
    out.push_back(DIGITS[b >> 4]);
    out.push_back(DIGITS[b & 15]);
  }
  return out;
}

// The server's file contents: byte i of file n is (7 i + n) mod 256.
Bytes server_file(std::size_t size, std::size_t n) {
  Bytes out(size);
  // The cast does the modulo: byte 40 of file 1 is 281, stored as 25. Different files therefore
  // start differently, and a mix-up shows.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + n);
  return out;
}

using rdp_live_rig::Rig;

bool start_and_log_on(Rig& rig, corvane_testkit::TestRdpServer& server, const Json& req) {
  return rig.start_and_log_on(server, req, kPassword);
}

// A session to `server` with `security`; true once the server saw the
// client's first (empty) clipboard format list.
bool connect(Rig& rig, corvane_testkit::TestRdpServer& server, const char* security) {
  // Logging on comes first in the && chain. Waiting for the format list afterwards means the
  // clipboard channel is in use before a test copies something.
  return start_and_log_on(rig, server,
                          Json{{"name", "Test server"},
                               {"address", "127.0.0.1:" + std::to_string(server.port())},
                               {"username", kUser},
                               {"security", security}}) &&
         server.wait_for("clip-formats").has_value();
}

using rdp_live_rig::end_session;

// The path a file URI names.
std::string path_of(const std::string& uri) { return cb::local_path_of_uri(uri).value_or(""); }

// The blocks share one session and run in order, so each starts with the clipboard the one before
// left behind.
TEST(RdpLiveClipboardXvfb, TextImagesAndFilesBothWaysWithXclip) {
  // Returns when a fresh process has already run the body. GTK's display and the environment
  // variables some tests set belong to a whole process, so the tests do not share one.
  if (corvane_testkit::ran_in_fresh_process()) return;
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  ASSERT_FALSE(corvane_testkit::XvfbGtk::display(1920, 1080).empty()) << "Xvfb or GTK did not start";
  auto server = corvane_testkit::TestRdpServer::start_tls();
  Rig rig;
  corvane_testkit::TempDir local;
  // This switch is global to the process; it is set before the session starts, and a later block
  // turns it off and on again.
  corvane_desktop::viewer_commands::VIEWER_CLIPBOARD_AUTO_SYNC.store(true);

  corvane_testkit::XvfbGtk::run_on_worker([&] {
    // Started before the session, so that no log line from it is missed.
    corvane_testkit::LogCapture logs;
    ASSERT_TRUE(connect(rig, *server, "tls_only"));

    {
      SCOPED_TRACE("local text to the server, once, with its log line");
      corvane_testkit::write_file(local.path() / "t.txt", "copied here \u00e9");
      // Kept to the end of the block: xclip has to be alive to hand over the text when the server
      // asks for it.
      auto owner = xclip_copy(local.path() / "t.txt", "UTF8_STRING");
      // Format 13 is CF_UNICODETEXT, and it has to be the whole list. Matching on it also passes
      // over the empty list sent at the start.
      ASSERT_TRUE(server->wait_for("clip-formats", [](const json& e) {
        return e["formats"].size() == 1 && e["formats"][0]["id"] == 13;
      }));
      server->command({{"cmd", "clip-request-text"}});
      auto pasted = server->wait_for("clip-data", [](const json& e) { return e.contains("text"); });
      ASSERT_TRUE(pasted);
      EXPECT_EQ((*pasted)["text"], "copied here \u00e9");
      ASSERT_TRUE(corvane_testkit::eventually(
          [&] { return !logs.with_message("[CV-RDP] clipboard: local text offered").empty(); }, 5s));
      // Leaves time for a second log line to turn up before the lines are counted; one copy must
      // give one line.
      std::this_thread::sleep_for(300ms);
      const auto lines = logs.with_message("[CV-RDP] clipboard: local text offered");
      ASSERT_EQ(lines.size(), 1u);
      // Bytes of UTF-8, not characters: the twelve of "copied here " and two for the accented
      // letter.
      EXPECT_EQ(*lines[0].field("bytes"), "14");
    }
    {
      SCOPED_TRACE("the server's text on the local clipboard, marked, not sent back");
      server->command({{"cmd", "clip-offer-text"}, {"text", "from the server\r\nline 2"}});
      // The server's text uses CRLF line ends, and the local clipboard has to hold it with plain
      // LF.
      ASSERT_TRUE(corvane_testkit::eventually([] { return xclip_out("UTF8_STRING") == "from the server\nline 2"; }, 10s))
          << xclip_out("UTF8_STRING");
      // An extra target on the clipboard marks the content as put there by the session.
      EXPECT_EQ(xclip_out(std::string(cb::ORIGIN_TYPE)), "1");
      const std::size_t lists = server->seen("clip-formats").size();
      // Text offered back to the server would show as a new format list within this time; the
      // count has to stay as it was.
      std::this_thread::sleep_for(700ms);
      EXPECT_EQ(server->seen("clip-formats").size(), lists);
    }
    {
      SCOPED_TRACE("PNG both ways");
      // A 40-byte bitmap header and one row of pixels. Two pixels of three bytes make 6, padded to
      // 8 because DIB rows end on a multiple of four.
      Bytes dib(40 + 8, 0);
      // Header size 40, width 2, height 1, one plane, 24 bits a pixel. Pixels are stored blue
      // first, so the first is pure blue and the second, from byte 43, has half green.
      dib[0] = 40, dib[4] = 2, dib[8] = 1, dib[12] = 1, dib[14] = 24, dib[40] = 0xFF, dib[44] = 0x80;
      server->command({{"cmd", "clip-offer-dib"}, {"hex", hex(dib)}});
      ASSERT_TRUE(corvane_testkit::eventually([&] { return !xclip_out("image/png").empty(); }, 10s));
      const std::string png = xclip_out("image/png");
      // Compared after converting back, because the same picture can be written as PNG in many
      // ways while the DIB has to match byte for byte.
      EXPECT_EQ(payload::png_to_dib(Bytes(png.begin(), png.end())), dib);

      Bytes mine = dib;
      // Changes the first pixel, so the picture the server receives cannot be mistaken for its own
      // coming back.
      mine[40] = 0x12, mine[41] = 0x34, mine[42] = 0x56;
      write_bytes(local.path() / "mine.png", *payload::dib_to_png(mine));
      auto owner = xclip_copy(local.path() / "mine.png", "image/png");
      // Format 8 is CF_DIB. Two formats are expected here, with the bitmap first.
      ASSERT_TRUE(server->wait_for("clip-formats", [](const json& e) {
        return e["formats"].size() == 2 && e["formats"][0]["id"] == 8;
      }));
      server->command({{"cmd", "clip-request"}, {"format", 8}});
      auto pasted = server->wait_for("clip-data", [](const json& e) { return e["format"] == 8; });
      ASSERT_TRUE(pasted);
      EXPECT_EQ((*pasted)["hex"], hex(mine));
    }
    {
      SCOPED_TRACE("three local files through text/uri-list, byte for byte");
      std::vector<Bytes> contents;
      std::string list;
      for (int i = 0; i < 3; ++i) {
        // Sizes of 300, 1000 and 1700 bytes, so files given in the wrong order would differ in
        // length too.
        Bytes data(300 + 700 * i);
        for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<std::uint8_t>(k * 31 + i);
        // The space in the name has to be escaped in the URI and come out as a space again in the
        // server's list.
        const auto p = local.path() / ("file " + std::to_string(i) + ".bin");
        write_bytes(p, data);
        contents.push_back(data);
        // Lines of a text/uri-list end in CRLF, the last one included.
        list += *cb::uri_of_local_path(p.string()) + "\r\n";
      }
      corvane_testkit::write_file(local.path() / "list", list);
      auto owner = xclip_copy(local.path() / "list", "text/uri-list");
      // Matched by name, because a registered format has no fixed number; the id the client
      // announced is read below and used for the request.
      auto announced = server->wait_for("clip-formats", [](const json& e) {
        return e["formats"].size() == 1 && e["formats"][0]["name"] == "FileGroupDescriptorW";
      });
      ASSERT_TRUE(announced);
      const int list_id = (*announced)["formats"][0]["id"];
      server->command({{"cmd", "clip-request"}, {"format", list_id}});
      auto got = server->wait_for("clip-data", [&](const json& e) { return e["format"] == list_id; });
      ASSERT_TRUE(got);
      ASSERT_EQ((*got)["files"].size(), 3u) << got->dump();
      for (int i = 0; i < 3; ++i) {
        EXPECT_EQ((*got)["files"][i]["name"], "file " + std::to_string(i) + ".bin");
        EXPECT_EQ((*got)["files"][i]["size"], contents[i].size());
        // The stream number ties an answer to its request: 100, 101 and 102 for the three files.
        const int stream = 100 + i;
        // Flag 2 asks for a range of the file's bytes, as opposed to its size, and the range here
        // is the whole file.
        server->command({{"cmd", "clip-request-contents"}, {"stream", stream}, {"index", i}, {"flags", 2},
                         {"position", 0}, {"length", contents[i].size()}});
        auto answer = server->wait_for("clip-contents", [&](const json& e) { return e["stream"] == stream; });
        ASSERT_TRUE(answer);
        EXPECT_EQ((*answer)["hex"], hex(contents[i])) << i;
      }
    }
    fs::path kept;
    {
      SCOPED_TRACE("the server's files in a fresh private directory, the previous one removed");
      std::optional<fs::path> previous;
      // Two rounds, because the directory of the first can be checked for removal once the second
      // offer has replaced it.
      for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // A different first name in each round keeps the second from being satisfied by the list
        // the first left on the clipboard.
        const std::string name = round == 0 ? "report.txt" : "second.bin";
        server->command({{"cmd", "clip-offer-files"},
                         {"files", json::array({{{"name", name}, {"size", 70'000 + round}}, {{"name", "b.txt"}, {"size", 5}}})}});
        std::vector<std::string> uris;
        ASSERT_TRUE(corvane_testkit::eventually(
            [&] {
              // Stored outside the lambda, so the list that met the condition is the one examined
              // below.
              uris = cb::parse_uri_lines(xclip_out("text/uri-list"), false);
              return uris.size() == 2 && fs::path(path_of(uris[0])).filename() == name;
            },
            10s))
            << xclip_out("text/uri-list");
        // File managers read their own target rather than text/uri-list, and both must name the
        // same files in the same order.
        EXPECT_EQ(cb::parse_uri_lines(xclip_out(std::string(cb::GNOME_FILES_TYPE)), true), uris);
        EXPECT_EQ(xclip_out(std::string(cb::ORIGIN_TYPE)), "1");
        const fs::path dir = fs::path(path_of(uris[0])).parent_path();
        EXPECT_EQ(dir.filename().string().rfind("corvane-rdp-clipboard-", 0), 0u) << dir;
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        // The mask drops the file type bits. Owner access alone is allowed, as the directory holds
        // files copied from the remote computer.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        // File 0 has 70,000 bytes, then 70,001 in the second round, and file 1 has 5.
        EXPECT_EQ(read_bytes(path_of(uris[0])), server_file(70'000 + round, 0));
        EXPECT_EQ(read_bytes(path_of(uris[1])), server_file(5, 1));
        // Empty in the first round, when there is no earlier directory yet.
        if (previous) {
          EXPECT_FALSE(fs::exists(*previous)) << *previous;
        }
        previous = dir;
      }
      kept = *previous;
      // Not offered back to the server.
      const std::size_t lists = server->seen("clip-formats").size();
      std::this_thread::sleep_for(700ms);
      EXPECT_EQ(server->seen("clip-formats").size(), lists);
    }
    {
      SCOPED_TRACE("off: an empty list, and nothing copied meanwhile is offered when on again");
      corvane_desktop::viewer_commands::VIEWER_CLIPBOARD_AUTO_SYNC.store(false);
      // Turning the switch off has to withdraw what was offered, and an empty format list does
      // that.
      ASSERT_TRUE(server->wait_for("clip-formats", [](const json& e) { return e["formats"].empty(); }, 10s));
      corvane_testkit::write_file(local.path() / "off.txt", "while off");
      auto owner = xclip_copy(local.path() / "off.txt", "UTF8_STRING");
      // Lets the copy happen well before the switch goes on again, so it cannot pass for one made
      // afterwards.
      std::this_thread::sleep_for(300ms);
      const std::size_t lists = server->seen("clip-formats").size();
      corvane_desktop::viewer_commands::VIEWER_CLIPBOARD_AUTO_SYNC.store(true);
      std::this_thread::sleep_for(700ms);
      // Lists sent after switching on are allowed, but they must be empty: the text copied while
      // off stays local.
      for (std::size_t i = lists; i < server->seen("clip-formats").size(); ++i) {
        EXPECT_TRUE(server->seen("clip-formats")[i]["formats"].empty()) << server->seen("clip-formats")[i].dump();
      }
    }
    // The session ends while the clipboard still lists a file: it stays.
    server->command({{"cmd", "clip-offer-files"}, {"files", json::array({{{"name", "last.txt"}, {"size", 3}}})}});
    std::vector<std::string> uris;
    ASSERT_TRUE(corvane_testkit::eventually(
        [&] {
          uris = cb::parse_uri_lines(xclip_out("text/uri-list"), false);
          return uris.size() == 1 && fs::path(path_of(uris[0])).filename() == "last.txt";
        },
        10s));
    end_session();
    // A program may still paste the listed file after the session has ended, so ending must not
    // delete it.
    EXPECT_TRUE(fs::exists(path_of(uris[0])));
    // The session leaves this directory behind on purpose here, so the test removes it.
    fs::remove_all(fs::path(path_of(uris[0])).parent_path());
  });
  live::end_at_exit();
}

TEST(RdpLiveClipboardXvfb, TheServersToneIsHeardAt440Hz) {
  if (corvane_testkit::ran_in_fresh_process()) return;
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::PulseAudio);
  ASSERT_FALSE(corvane_testkit::XvfbGtk::display(1920, 1080).empty()) << "Xvfb or GTK did not start";
  // The sound server is started, and named in the environment, before the session: PulseAudio
  // clients take the server and the sink from these variables when they connect.
  auto pulse = corvane_testkit::PulseServer::start();
  ::setenv("PULSE_SERVER", pulse->server().c_str(), 1);
  ::setenv("PULSE_SINK", "viewersink", 1);
  auto server = corvane_testkit::TestRdpServer::start_tls();
  Rig rig;
  const auto recording = pulse->dir() / "played.raw";

  corvane_testkit::XvfbGtk::run_on_worker([&] {
    ASSERT_TRUE(connect(rig, *server, "tls_only"));
    // The tone can be played once client and server have exchanged their sound formats.
    ASSERT_TRUE(server->wait_for("sound-formats"));
    auto recorder = pulse->record("viewersink", recording);
    std::error_code size_error;
    // On failure file_size returns the largest value of its type, so the error is kept and the
    // size counted as 0 below.
    const auto settled_size = fs::file_size(recording, size_error);
    // A 48,000 Hz sound, then at once a 44,100 Hz one: the output follows
    // the format.
    server->command({{"cmd", "tone"}, {"rate", 48000}, {"ms", 1000}});
    // The report with "frames" ends the first tone; waiting for it keeps the change of rate
    // between the two tones and not inside one.
    ASSERT_TRUE(server->wait_for("tone", [](const json& e) { return e.contains("frames"); }, 20s));
    server->command({{"cmd", "tone"}, {"rate", 44100}, {"ms", 2000}});
    // Waits for a count and then looks at the last report, so a tone that failed shows its message
    // instead of a plain timeout.
    ASSERT_TRUE(corvane_testkit::eventually([&] { return server->seen("tone").size() >= 2; }, 20s));
    EXPECT_TRUE(server->seen("tone").back().contains("frames")) << server->seen("tone").back().dump();
    // parec writes what it took as it goes: 3.5 s of frames after the
    // recording settled cover both tones.
    EXPECT_TRUE(corvane_testkit::eventually(
        [&] {
          std::error_code ec;
          // Eight bytes a frame, two channels of 32-bit floats: 48,000 * 8 * 7 / 2 = 1,344,000
          // bytes for 3.5 s.
          return fs::file_size(recording, ec) >= (size_error ? 0 : settled_size) + 48000u * 8 * 7 / 2;
        },
        15s));
    // The recording is stopped before the session ends and before the file is read below.
    recorder.reset();
    end_session();
  });
  live::end_at_exit();
  ::unsetenv("PULSE_SERVER");
  ::unsetenv("PULSE_SINK");

  const auto left = corvane_testkit::left_channel_f32le(read_bytes(recording));
  // The loudest 0.5 s windows: the tone, at 440 Hz and nothing else.
  constexpr std::size_t kWindow = 24000;
  // Half-second windows at 48,000 Hz. Six of them are 3 s, the length of both tones together.
  ASSERT_GE(left.size(), kWindow * 6) << "recorded " << left.size() << " frames";
  int heard = 0;
  // Windows follow one another without overlap, and a remainder shorter than half a second is left
  // out.
  for (std::size_t start = 0; start + kWindow <= left.size(); start += kWindow) {
    std::span<const float> window(left.data() + start, kWindow);
    const double at = corvane_testkit::tone_db(window, 48000, 440);
    // Skips windows without the tone, such as the silence before it. A tone at the wrong pitch
    // falls out here too: 44,100 Hz sound played at 48,000 would be near 479 Hz.
    if (at < -30) continue;
    ++heard;
    // Sound at other pitches must be at least 20 dB weaker, which rules out noise or distortion
    // that merely contains 440 Hz.
    for (double other : {300.0, 600.0, 1000.0}) EXPECT_LT(corvane_testkit::tone_db(window, 48000, other), at - 20) << other;
  }
  // The first tone lasts 1 s and can touch three windows at most, so reaching four takes the
  // second tone as well.
  EXPECT_GE(heard, 4) << "windows with the tone";
}

TEST(RdpLiveClipboardXvfb, EndingWhileAuthenticatingDisconnects) {
  if (corvane_testkit::ran_in_fresh_process()) return;
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  ASSERT_FALSE(corvane_testkit::XvfbGtk::display(1920, 1080).empty()) << "Xvfb or GTK did not start";
  auto server = corvane_testkit::TestRdpServer::start_nla(kUser, kPassword);
  Rig rig;
  corvane_testkit::XvfbGtk::run_on_worker([&] {
    // Starts without the helper that logs on, because the test has to stop at the password.
    auto started = rig.start(Json{{"name", "Test server"},
                                  {"address", "127.0.0.1:" + std::to_string(server->port())},
                                  {"username", kUser},
                                  {"security", "nla_required"}});
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(corvane_testkit::eventually([] { return live::snapshot().certificate.has_value(); }, 20s));
    ASSERT_TRUE(live::send(live::control::Certificate{true}));
    ASSERT_TRUE(corvane_testkit::eventually([] { return live::snapshot().needs_password; }, 20s))
        << live::snapshot().to_json().dump();
    EXPECT_EQ(live::snapshot().phase, "authenticating");
    // Taken before ending, since a user's own ending must not add a failure to the page.
    const auto before = live::snapshot().failure;
    // The page's rdp_end_session.
    ASSERT_TRUE(live::send(live::control::End{}));
    ASSERT_TRUE(corvane_testkit::eventually([] { return live::snapshot().phase == "disconnected"; }, 10s))
        << live::snapshot().to_json().dump();
    EXPECT_EQ(live::snapshot().failure, before);
    // Waits for the session to stop being live before joining its thread; the counts below are
    // taken after the join.
    EXPECT_TRUE(corvane_testkit::eventually([] { return !live::is_live(); }, 10s));
    live::join_finished_pump();
    EXPECT_EQ(threads_left(corvane_rdp::session::THREAD_NAME), 0);
    EXPECT_EQ(live::platform::window_count(), 0u);
    // The server must not have seen the client get as far as an active desktop.
    EXPECT_TRUE(server->seen("activated").empty());
  });
  live::end_at_exit();
}

// At a scale factor of 2 the window's points are two device pixels each:
// pointer moves over the window reach the server as far apart in remote
// pixels as they were in device pixels.
TEST(RdpLiveScaleXvfb, AtRatioTwoPointerMovesKeepTheirDevicePixelDistances) {
  if (corvane_testkit::ran_in_fresh_process()) return;
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  ::setenv("GDK_SCALE", "2", 1);
  // GDK reads GDK_SCALE when it starts up, so the variable is set before the display is opened.
  ASSERT_FALSE(corvane_testkit::XvfbGtk::display(1920, 1080).empty()) << "Xvfb or GTK did not start";
  auto server = corvane_testkit::TestRdpServer::start_tls();
  Rig rig;
  corvane_testkit::XvfbGtk::run_on_worker([&] {
    const auto primary = local_display::machine_facts(*rig.app).primary();
    ASSERT_TRUE(primary && *primary);
    // Confirms the premise. At a scale of 1 points and device pixels are the same, and the
    // distances below would prove nothing.
    ASSERT_EQ((*primary)->scale, 2.0);
    ASSERT_TRUE(start_and_log_on(rig, *server,
                                 Json{{"name", "Scaled"},
                                      {"address", "127.0.0.1:" + std::to_string(server->port())},
                                      {"username", kUser},
                                      {"security", "tls_only"},
                                      {"desktop_size", Json::array({"fixed", 1280, 800})},
                                      {"display", {{"desktop_scale_factor", 200}}}}));
    auto info = server->wait_for("client-info");
    ASSERT_TRUE(info);
    // The fixed size is in remote pixels: the scale factor of 200 must not turn 1280 into 2560.
    EXPECT_EQ((*info)["width"], 1280);
    EXPECT_EQ((*info)["height"], 800);
    std::string xid, out;
    ASSERT_TRUE(corvane_testkit::eventually(
        [&] {
          out = corvane_testkit::run_child({"/usr/bin/xwininfo", "-name", "Scaled"}, quick()).out;
          const auto at = out.find("Window id: ");
          if (at == std::string::npos) return false;
          // "Window id: " is eleven characters long, and the id runs from there to the next space.
          xid = out.substr(at + 11, out.find(' ', at + 11) - (at + 11));
          return !xid.empty();
        },
        10s))
        << out;
    // Two places 100 x 60 device pixels apart are 100 x 60 pixels apart on
    // the server (the window's own frame sets where they begin). Moves are
    // sent only once the engine is connected: repeated until both arrive.
    auto at = [&](const json& e) { return std::pair<int, int>{e["x"], e["y"]}; };
    std::optional<std::pair<int, int>> first, second;
    ASSERT_TRUE(corvane_testkit::eventually(
        [&] {
          (void)corvane_testkit::run_child({"/usr/bin/xdotool", "mousemove", "--window", xid, "300", "300"}, quick());
          // Taken between the two moves, so the event at before - 1 belongs to the time before the
          // second move and the last event to the time after it.
          const auto before = server->seen("mouse").size();
          (void)corvane_testkit::run_child({"/usr/bin/xdotool", "mousemove", "--window", xid, "400", "360"}, quick());
          if (!corvane_testkit::eventually([&] { return server->seen("mouse").size() > before; }, 1s)) return false;
          // No event had arrived before the second move, so there is no first place to measure
          // from, and before - 1 would wrap. The next try repeats both moves.
          if (before == 0) return false;
          first = at(server->seen("mouse")[before - 1]);
          second = at(server->seen("mouse").back());
          return true;
        },
        15s))
        << (server->seen("mouse").empty() ? std::string("no mouse event") : server->seen("mouse").back().dump());
    // The server must see the full 400 - 300 and 360 - 300. Treating device pixels as points would
    // change both distances.
    EXPECT_EQ(second->first - first->first, 100);
    EXPECT_EQ(second->second - first->second, 60);
    end_session();
  });
  live::end_at_exit();
}


// The X window of the session's window titled `title`, its place on the
// screen and its size.
struct XWindow {
  // Kept as the text xwininfo prints, which xdotool accepts as it stands.
  std::string id;
  int x = 0, y = 0;
  int width = 0, height = 0;
};

// Asks afresh on each call, so polling it follows a window that is still changing. Gives nothing
// while no window has the title.
std::optional<XWindow> x_window(const std::string& title) {
  const auto out = corvane_testkit::run_child({"/usr/bin/xwininfo", "-name", title}, quick()).out;
  const auto at = out.find("Window id: ");
  if (at == std::string::npos) return std::nullopt;
  XWindow w;
  w.id = out.substr(at + 11, out.find(' ', at + 11) - (at + 11));
  const auto number_after = [&](const std::string& label) {
    const auto p = out.find(label);
    // atoi stops at the first character after the number. A label that is absent gives -1, which
    // the size check below turns into no window.
    return p == std::string::npos ? -1 : std::atoi(out.c_str() + p + label.size());
  };
  // The full label is needed, since xwininfo also prints a relative upper-left position.
  w.x = number_after("Absolute upper-left X: ");
  w.y = number_after("Absolute upper-left Y: ");
  w.width = number_after("Width: ");
  w.height = number_after("Height: ");
  if (w.id.empty() || w.width <= 0 || w.height <= 0) return std::nullopt;
  return w;
}

// Two pointer moves `dx` x `dy` device pixels apart over the window, as the
// server saw them; repeated until both arrive.
std::optional<std::pair<int, int>> pointer_distance(corvane_testkit::TestRdpServer& server, const std::string& xid,
                                                    int dx, int dy) {
  std::optional<std::pair<int, int>> distance;
  const bool seen = corvane_testkit::eventually(
      [&] {
        // The pointer's way into the window comes first and is not measured.
        const auto entered = server.seen("mouse").size();
        (void)corvane_testkit::run_child({"/usr/bin/xdotool", "mousemove", "--window", xid, "150", "120"}, quick());
        // No event within a second means the session is not taking the pointer yet, so the attempt
        // fails and is repeated from the start.
        if (!corvane_testkit::eventually([&] { return server.seen("mouse").size() > entered; }, 1s)) return false;
        const auto before_first = server.seen("mouse").size();
        (void)corvane_testkit::run_child({"/usr/bin/xdotool", "mousemove", "--window", xid, "200", "150"}, quick());
        if (!corvane_testkit::eventually([&] { return server.seen("mouse").size() > before_first; }, 1s)) return false;
        // The newest event is read after a new one was seen, so the position belongs to this move
        // and not to the way in.
        const auto first = server.seen("mouse").back();
        const auto before = server.seen("mouse").size();
        (void)corvane_testkit::run_child(
            {"/usr/bin/xdotool", "mousemove", "--window", xid, std::to_string(200 + dx), std::to_string(150 + dy)},
            quick());
        if (!corvane_testkit::eventually([&] { return server.seen("mouse").size() > before; }, 1s)) return false;
        const auto second = server.seen("mouse").back();
        // The JSON numbers are converted to int first, so a move to the left or up would come out
        // negative.
        distance = {int(second["x"]) - int(first["x"]), int(second["y"]) - int(first["y"])};
        return true;
      },
      15s);
  // A value is returned just when one attempt went through to its end.
  return seen ? distance : std::nullopt;
}

// Resizing the session's window sends the server a layout of the window's
// size in device pixels (even, at least 640 x 640); once the server takes
// the new size, the window's pixels map one to one onto the server's again.
void resize_reaches_the_server(int scale) {
  auto server = corvane_testkit::TestRdpServer::start_tls();
  Rig rig;
  corvane_testkit::XvfbGtk::run_on_worker([&] {
    Json req{{"name", "Resized"},
             {"address", "127.0.0.1:" + std::to_string(server->port())},
             {"username", kUser},
             {"security", "tls_only"}};
    // The factor is a percentage, 200 at scale 2; at scale 1 the request leaves it out.
    if (scale > 1) req["display"] = {{"desktop_scale_factor", 100 * scale}};
    ASSERT_TRUE(start_and_log_on(rig, *server, req));
    // Layouts travel over the display control channel, so it has to be open before the window is
    // resized.
    ASSERT_TRUE(server->wait_for("display-control"));
    // The first picture makes the session connected.
    server->command({{"cmd", "paint"}, {"x", 0}, {"y", 0}, {"width", 64}, {"height", 64}, {"color", 0x336699}});
    ASSERT_TRUE(corvane_testkit::eventually([] { return live::snapshot().phase == "connected"; }, 20s))
        << live::snapshot().to_json().dump();
    // The window opens at the default 1280 x 800 points; what its X window
    // has beyond that is its frame (the header bar).
    std::optional<XWindow> opened;
    ASSERT_TRUE(corvane_testkit::eventually([&] { return (opened = x_window("Resized")).has_value(); }, 10s));
    // At scale 2 the content opens at 2560 x 1600 device pixels, and what is left over is the
    // frame.
    const int frame_w = opened->width - 1280 * scale;
    const int frame_h = opened->height - 800 * scale;
    // A negative frame would mean the window opened smaller than its default, and the sizes
    // computed from it below would be wrong.
    ASSERT_GE(frame_w, 0);
    ASSERT_GE(frame_h, 0);

    struct Case {
      const char* what;
      // The content size asked for, in points, followed by the layout expected in device pixels.
      int points_w, points_h;
      int layout_w, layout_h;
    };
    // At scale 1, 1001 x 701 is rounded down to 1000 x 700; at scale 2 it is 2002 x 1402 and
    // already even. 300 x 250 stays below 640 even when doubled.
    const Case cases[] = {
        {"odd points", 1001, 701, scale == 1 ? 1000 : 2002, scale == 1 ? 700 : 1402},
        {"below the smallest desktop", 300, 250, 640, 640},
        {"back to a larger size", 1200, 760, 1200 * scale, 760 * scale},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      // Layouts up to here belong to earlier cases and are not looked at again.
      const std::size_t before = server->seen("layout").size();
      // xdotool sets the size of the X window with its frame, so the frame is added for the
      // content to get the wanted size.
      const auto r = corvane_testkit::run_child({"/usr/bin/xdotool", "windowsize", opened->id,
                                                 std::to_string(c.points_w * scale + frame_w),
                                                 std::to_string(c.points_h * scale + frame_h)},
                                                quick());
      ASSERT_EQ(r.exit_code, 0) << r.err;
      std::optional<json> layout;
      ASSERT_TRUE(corvane_testkit::eventually(
          [&] {
            const auto all = server->seen("layout");
            // A resize may send passing sizes before the final one, so the new layouts are
            // searched for the expected size instead of taking the first.
            for (std::size_t i = before; i < all.size(); ++i) {
              const auto& m = all[i]["monitors"];
              if (m.size() == 1 && m[0]["width"] == c.layout_w && m[0]["height"] == c.layout_h) layout = all[i];
            }
            return layout.has_value();
          },
          15s))
          << (server->seen("layout").size() > before ? server->seen("layout").back().dump() : std::string("no layout"));
      EXPECT_EQ((*layout)["monitors"][0]["left"], 0);
      EXPECT_EQ((*layout)["monitors"][0]["top"], 0);
      // Flag 1 marks the primary monitor, which a single monitor at 0, 0 has to be.
      EXPECT_EQ((*layout)["monitors"][0]["flags"], 1);
    }
    // The server takes the last size; the window's surface follows it.
    const std::size_t resized_before = server->seen("resized").size();
    server->command({{"cmd", "resize"}, {"width", 1200 * scale}, {"height", 760 * scale}});
    ASSERT_TRUE(corvane_testkit::eventually([&] { return server->seen("resized").size() > resized_before; }, 15s));
    ASSERT_FALSE(server->seen("resized").back().contains("error")) << server->seen("resized").back().dump();
    // The client must be active at the new width, 2400 at scale 2, before the pointer is measured;
    // otherwise the old mapping would be measured.
    ASSERT_TRUE(server->wait_for("activated", [&](const json& e) { return e["width"] == 1200 * scale; }));
    const auto distance = pointer_distance(*server, opened->id, 100, 60);
    ASSERT_TRUE(distance);
    // Within a pixel: the window's content may be a pixel over the even
    // desktop it asked for (before the server followed, 100 x 60 came out
    // as about 107 x 63).
    EXPECT_NEAR(distance->first, 100, 1) << live::snapshot().to_json().dump();
    EXPECT_NEAR(distance->second, 60, 1) << live::snapshot().to_json().dump();
    end_session();
  });
  live::end_at_exit();
}

TEST(RdpLiveResizeXvfb, AResizedWindowReachesTheServerAsALayout) {
  if (corvane_testkit::ran_in_fresh_process()) return;
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  ASSERT_FALSE(corvane_testkit::XvfbGtk::display(1920, 1080).empty()) << "Xvfb or GTK did not start";
  resize_reaches_the_server(1);
}

TEST(RdpLiveResizeXvfb, AtRatioTwoTheLayoutIsInDevicePixels) {
  if (corvane_testkit::ran_in_fresh_process()) return;
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  ::setenv("GDK_SCALE", "2", 1);
  // At scale 2 the window opens with 2560 x 1600 device pixels of content, so the screen has to be
  // larger than in the other tests.
  ASSERT_FALSE(corvane_testkit::XvfbGtk::display(3200, 2000).empty()) << "Xvfb or GTK did not start";
  resize_reaches_the_server(2);
}

// A session presented full screen keeps the screen's size: its borderless
// window resized or moved by someone else sends the server no layout.
TEST(RdpLiveResizeXvfb, APresentedSessionSendsNoLayoutWhenItsWindowIsResizedOrMoved) {
  if (corvane_testkit::ran_in_fresh_process()) return;
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  ASSERT_FALSE(corvane_testkit::XvfbGtk::display(1920, 1080).empty()) << "Xvfb or GTK did not start";
  auto server = corvane_testkit::TestRdpServer::start_tls();
  Rig rig;
  corvane_testkit::XvfbGtk::run_on_worker([&] {
    ASSERT_TRUE(start_and_log_on(rig, *server,
                                 Json{{"name", "Presented"},
                                      {"address", "127.0.0.1:" + std::to_string(server->port())},
                                      {"username", kUser},
                                      {"security", "tls_only"},
                                      {"display", {{"screen_mode", 2}}}}));
    auto info = server->wait_for("client-info");
    ASSERT_TRUE(info);
    // Full screen takes the whole 1920 x 1080 screen, not the 1280 x 800 a window opens with.
    EXPECT_EQ((*info)["width"], 1920);
    EXPECT_EQ((*info)["height"], 1080);
    ASSERT_TRUE(server->wait_for("display-control"));
    server->command({{"cmd", "paint"}, {"x", 0}, {"y", 0}, {"width", 64}, {"height", 64}, {"color", 0x336699}});
    ASSERT_TRUE(corvane_testkit::eventually([] { return live::snapshot().phase == "connected"; }, 20s))
        << live::snapshot().to_json().dump();
    std::optional<XWindow> window;
    // Waits for the full size, because the window can exist before it covers the screen.
    ASSERT_TRUE(corvane_testkit::eventually(
        [&] { return (window = x_window("Presented")) && window->width == 1920 && window->height == 1080; }, 10s))
        << (window ? std::to_string(window->width) + "x" + std::to_string(window->height) : "no window");
    EXPECT_EQ(window->x, 0);
    EXPECT_EQ(window->y, 0);
    // Counted once the window covers the screen, so anything sent while it was being set up does
    // not matter.
    const std::size_t layouts = server->seen("layout").size();

    struct Step {
      const char* what;
      std::vector<std::string> xdotool;
      // The place and size X must report after the step, with whatever the step leaves unchanged.
      int x, y, width, height;
    };
    // The steps build on each other: the move keeps 1000 x 700, and the last one restores the size
    // but stays at 300, 200.
    const Step steps[] = {
        {"resized", {"windowsize", window->id, "1000", "700"}, 0, 0, 1000, 700},
        {"moved", {"windowmove", window->id, "300", "200"}, 300, 200, 1000, 700},
        {"back to the screen's size", {"windowsize", window->id, "1920", "1080"}, 300, 200, 1920, 1080},
    };
    for (const auto& step : steps) {
      SCOPED_TRACE(step.what);
      std::vector<std::string> argv{"/usr/bin/xdotool"};
      argv.insert(argv.end(), step.xdotool.begin(), step.xdotool.end());
      const auto r = corvane_testkit::run_child(argv, quick());
      ASSERT_EQ(r.exit_code, 0) << r.err;
      std::optional<XWindow> now;
      // Makes sure the change really took effect; if it had been ignored, the missing layout would
      // say nothing.
      ASSERT_TRUE(corvane_testkit::eventually(
          [&] {
            now = x_window("Presented");
            return now && now->x == step.x && now->y == step.y && now->width == step.width &&
                   now->height == step.height;
          },
          10s))
          << (now ? std::to_string(now->width) + "x" + std::to_string(now->height) + "+" + std::to_string(now->x) +
                        "+" + std::to_string(now->y)
                  : "no window");
      // Pointer moves over the window, made after the change, reach the
      // server: the window has taken the change by then, and a layout it
      // sent for it would have left before them.
      ASSERT_TRUE(pointer_distance(*server, window->id, 100, 60));
    }
    // Expects the wait to run out: for a further 1.5 s no layout may be added to the count taken
    // before the steps.
    EXPECT_FALSE(corvane_testkit::eventually([&] { return server->seen("layout").size() > layouts; }, 1500ms))
        << server->seen("layout").back().dump();
    end_session();
  });
  live::end_at_exit();
}

}  // namespace
}  // namespace rdp_live_clipboard_xvfb_test
