// The viewer of the two-process session tests. Its state directory is the
// one XDG_CONFIG_HOME names.
//
//   corvane-test-viewer init                    prints "<device id> <public key, Base64>"
//   corvane-test-viewer pin <host id> <key>     pins a host (roster "paired-hosts")
//   corvane-test-viewer connect <url> <host id> [--relay] [--hold] [--as <client id>]
//                               [--pull <root> <path> <out file>]
//       connects with the pinned key and prints one line per step:
//       "established <sid> <hash>" (also logged as "viewer session
//       established"), "pong <payload hex>", "ended" after SESSION_END;
//       or "failed <0|1> <reason>", or "closed <cause>". With --pull it
//       asks for the host's roots ("roots <id>,<id>...") and pulls the file
//       into <out file> ("pulled <bytes> <sha-256 hex>", or "fs-error <code>
//       <detail>", or "pull-failed <why>") before the ping. After "ended" it
//       waits for stdin to close, then closes the transport. Exit 0 after a
//       session, 2 without one.
//       --hold keeps the session after the first pong ("holding"): every
//       line on stdin sends one more ping ("pong <hex>" or "no-pong"), but
//       a line "frames <n>" waits up to 20 s for <n> more pictures
//       ("frames <n>" or "frames-short <got>"); the end of stdin ends the
//       session ("ended") and the program.
//       --as claims another client device id than this viewer's own (its
//       own key still signs the handshake), as a hostile device would.
//       --files runs the viewer's file state over the session instead of the
//       ping: requests from stdin, the transfer page's events on stdout, one
//       JSON line each (viewer_files_mode.cpp).
//   connect ... [--codec <name>] [--full-control] [--move <x>,<y>] [--frames <n> [--dump <file>]]
//               [--count <seconds> [--settle <seconds>]]
//       --codec offers only that codec ("h264", "h265"); --full-control asks
//       for a session that may steer the host; --move (full control) sends
//       one pointer move in video pixels ("moved <x>,<y>"); --frames waits
//       for <n> pictures ("frames <n> config-first=<0|1> keyframe-first=<0|1>"
//       or "frames-short <got>"), with --dump writing the configuration and
//       pictures as they came, one stream, to <file>; --count counts the
//       pictures and their bytes for <seconds>, sending a receiver report
//       of them every second ("counted <pictures> <bytes>
//       <seconds> <longest gap between the counted pictures' capture
//       times, ms>"); with --settle the count begins after that lead-in
//       (pictures received and reported meanwhile; "settled <pictures>
//       <seconds>" says them as the count begins). These run after
//       "established", before the ping.
//   connect ... --flood <seconds>
//       a hostile viewer of full control: for <seconds> it sends, every
//       10 ms, rounds of bad requests (a replayed sealed frame, requests
//       for the roots, the home folder and a root that does not exist,
//       clipboard text and a clipboard body that does not decode,
//       a clipboard image over the cap, CLIENT_INFO again, a display index
//       that does not exist, a pointer event off the numbers) while it
//       reads what the host sends; then "flooded <rounds>", before the
//       ping.
#include <cstdlib>
#include <deque>
#include <limits>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "corvane_core/base64.h"
#include "corvane_core/identity.h"
#include "corvane_core/logging.h"
#include "corvane_core/rosters.h"
#include "corvane_proto/blob_engine.h"
#include "corvane_proto/clipboard.h"
#include "corvane_proto/fs.h"
#include "corvane_proto/message_type.h"
#include "corvane_testkit/blob_fakes.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/hex.h"
#include "corvane_testkit/viewer_connection.h"
#include "corvane_viewer_core/control.h"
#include "corvane_viewer_core/io/context.h"
#include "corvane_desktop/viewer_files.h"
#include "viewer_files_mode.h"

namespace {

namespace net = boost::asio;
namespace logging = corvane_core::logging;
using corvane_testkit::to_hex;

int usage() {
  std::cerr << "usage: corvane-test-viewer init | pin <host id> <key> | connect <url> <host id> [--relay] [--hold] "
               "[--as <client id>] [--pull <root> <path> <out>] [--files] [--codec <name>] [--full-control] "
               "[--move <x>,<y>] [--frames <n> [--dump <file>]] [--count <seconds> [--settle <seconds>]] [--flood <seconds>]\n";
  return 64;
}

void say(const std::string& line) { std::cout << line << std::endl; }

// Lines of stdin, read on a thread of their own and handed to the loop.
struct StdinLines {
  explicit StdinLines(const net::any_io_executor& executor) : wake(executor, net::steady_timer::time_point::max()) {}
  std::deque<std::string> lines;
  bool eof = false;
  net::steady_timer wake;

  static std::shared_ptr<StdinLines> start(const net::any_io_executor& executor) {
    auto state = std::make_shared<StdinLines>(executor);
    std::thread([executor, state] {
      std::string line;
      while (std::getline(std::cin, line)) {
        net::post(executor, [state, line] {
          state->lines.push_back(line);
          state->wake.cancel();
        });
      }
      net::post(executor, [state] {
        state->eof = true;
        state->wake.cancel();
      });
    }).detach();
    return state;
  }

  // The next line; nothing once stdin has ended.
  net::awaitable<std::optional<std::string>> next() {
    while (lines.empty() && !eof) {
      wake.expires_at(net::steady_timer::time_point::max());
      co_await wake.async_wait(net::as_tuple(net::use_awaitable));
    }
    if (lines.empty()) co_return std::nullopt;
    std::string line = std::move(lines.front());
    lines.pop_front();
    co_return line;
  }
};

struct PullRequest {
  std::string root, path, out;
};

// What the viewer does with the session's video and input before the ping.
struct MediaSteps {
  std::optional<double> flood_seconds;
  std::optional<std::pair<double, double>> move;
  std::optional<std::size_t> frames;
  std::optional<std::string> dump;
  std::optional<double> count_seconds;
  double settle_seconds = 0;
};

// The --flood rounds, four every 10 ms.
net::awaitable<void> flood(corvane_testkit::ViewerConnection& conn, const std::string& sid, double seconds) {
  namespace mt = corvane_proto::msg_type;
  namespace blob = corvane_proto::blob;
  using namespace std::chrono_literals;
  const auto stale = conn.seal(mt::E2E_PING, corvane_viewer_core::control::e2e_ping_payload(1));
  if (!stale) co_return;
  conn.send_frame(*stale);
  const auto text = corvane_proto::clipboard::encode_marked(sid, "flooded clipboard text", false);
  blob::BlobOffer image;
  image.session_id = sid;
  image.kind = blob::BlobKind::ClipboardPng;
  image.name = "clipboard.png";
  image.mime = "image/png";
  image.size = 64u << 20;
  image.chunk_bytes = 64000;
  corvane_proto::MouseEvent off;
  off.x = std::numeric_limits<double>::quiet_NaN();
  off.y = 1;
  off.event_type = corvane_proto::MouseEventType::Move;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                         std::chrono::duration<double>(seconds));
  std::uint64_t rounds = 0;
  std::uint32_t req = 1;
  while (std::chrono::steady_clock::now() < end && !conn.transport_closed()) {
    for (int i = 0; i < 4; ++i, ++rounds) {
      conn.send_frame(*stale);
      conn.send_sealed(mt::FS_ROOTS_REQ, corvane_proto::fs::encode_roots_req({sid, req++}));
      for (const char* root : {"home", "no-such-root"}) {
        if (auto list = corvane_proto::fs::encode_list_req({sid, req++, root, "", ""})) {
          conn.send_sealed(mt::FS_LIST_REQ, *list);
        }
      }
      if (text) conn.send_sealed(mt::CLIPBOARD, *text);
      conn.send_sealed(mt::CLIPBOARD, {0xc1, 0xff});
      image.xfer_id = req++;
      if (auto offer = blob::encode_offer(image)) conn.send_sealed(mt::BLOB_OFFER, *offer);
      conn.send_client_info_again();
      conn.select_display(99);
      conn.send_mouse(off);
    }
    // What the host answered meanwhile.
    const auto tick = std::chrono::steady_clock::now() + 10ms;
    while (std::chrono::steady_clock::now() < tick) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(tick - std::chrono::steady_clock::now());
      if (!co_await conn.next_message(std::max(left, 1ms))) break;
    }
  }
  say("flooded " + std::to_string(rounds));
}

net::awaitable<void> media_steps(corvane_testkit::ViewerConnection& conn, const MediaSteps& steps,
                                 const std::string& session_id) {
  if (steps.flood_seconds) co_await flood(conn, session_id, *steps.flood_seconds);
  namespace rc = corvane_viewer_core::receive;
  using namespace std::chrono_literals;
  if (steps.move) {
    corvane_proto::MouseEvent m;
    m.x = steps.move->first;
    m.y = steps.move->second;
    m.event_type = corvane_proto::MouseEventType::Move;
    conn.send_mouse(m);
    std::ostringstream line;
    line << "moved " << m.x << "," << m.y;
    say(line.str());
  }
  if (steps.frames) {
    std::string stream;
    std::size_t pictures = 0;
    std::size_t configs = 0;
    bool config_first = false;
    bool keyframe_first = false;
    while (pictures < *steps.frames) {
      auto media = co_await conn.next_media(10s);
      if (!media) break;
      if (auto* config = std::get_if<rc::VideoConfig>(&*media)) {
        if (configs++ == 0 && pictures == 0) config_first = true;
        stream.append(config->data.begin(), config->data.end());
        continue;
      }
      const auto& picture = std::get<rc::Video>(*media);
      if (pictures++ == 0) keyframe_first = picture.keyframe;
      stream.append(picture.data.begin(), picture.data.end());
    }
    if (steps.dump) corvane_testkit::write_file(*steps.dump, stream);
    if (pictures < *steps.frames) {
      say("frames-short " + std::to_string(pictures));
    } else {
      say("frames " + std::to_string(pictures) + " config-first=" + (config_first ? "1" : "0") +
          " keyframe-first=" + (keyframe_first ? "1" : "0"));
    }
  }
  if (steps.count_seconds) {
    const auto span = [](double seconds) {
      return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    };
    const auto begun = std::chrono::steady_clock::now();
    auto start = begun + span(steps.settle_seconds);
    auto deadline = start + span(*steps.count_seconds);
    bool settling = steps.settle_seconds > 0;
    std::uint64_t pictures = 0;
    std::uint64_t bytes = 0;
    std::uint64_t last_capture_us = 0;
    std::uint64_t longest_gap_us = 0;
    // Like a real viewer, a receiver report a second of what arrived.
    auto window_start = begun;
    std::uint64_t window_pictures = 0;
    std::uint64_t window_bytes = 0;
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (settling && now >= start) {
        // The lead-in's pictures are said and the count begins.
        std::ostringstream line;
        line << "settled " << pictures << " " << std::chrono::duration<double>(now - begun).count();
        say(line.str());
        settling = false;
        pictures = 0;
        bytes = 0;
        start = now;
        deadline = start + span(*steps.count_seconds);
      }
      if (now - window_start >= 1s) {
        const double secs = std::chrono::duration<double>(now - window_start).count();
        corvane_proto::ReceiverReport report;
        report.session_id = session_id;
        report.received_fps = static_cast<double>(window_pictures) / secs;
        report.received_bytes_per_s = static_cast<double>(window_bytes) / secs;
        report.frames = corvane_proto::ReceiverReport::FrameStats{0, 0.0, 0, report.received_fps, 0.0};
        (void)conn.send_receiver_report(report);
        window_start = now;
        window_pictures = 0;
        window_bytes = 0;
      }
      const auto left = std::min<std::chrono::steady_clock::duration>(settling ? start - now : deadline - now,
                                                                      window_start + 1s - now);
      if (!settling && deadline - now <= std::chrono::steady_clock::duration::zero()) break;
      auto media = co_await conn.next_media(std::chrono::duration_cast<std::chrono::milliseconds>(left) + 1ms);
      if (!media) continue;
      if (auto* picture = std::get_if<rc::Video>(&*media)) {
        if (!settling && picture->has_timestamp) {
          if (pictures > 0 && last_capture_us != 0 && picture->timestamp > last_capture_us) {
            longest_gap_us = std::max(longest_gap_us, picture->timestamp - last_capture_us);
          }
          last_capture_us = picture->timestamp;
        }
        ++pictures;
        bytes += picture->data.size();
        ++window_pictures;
        window_bytes += picture->data.size();
      }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::ostringstream line;
    line << "counted " << pictures << " " << bytes << " " << seconds << " " << static_cast<double>(longest_gap_us) / 1000.0;
    say(line.str());
  }
}

// The viewer's side of a pull over the sealed session, with the blob
// engine's streaming receiver.
net::awaitable<void> pull(corvane_testkit::ViewerConnection& conn, const std::string& sid, const PullRequest& req) {
  namespace fs = corvane_proto::fs;
  namespace blob = corvane_proto::blob;
  namespace be = corvane_proto::blob_engine;
  namespace rc = corvane_viewer_core::receive;
  namespace mt = corvane_proto::msg_type;
  using namespace std::chrono_literals;
  conn.send_sealed(mt::FS_ROOTS_REQ, fs::encode_roots_req(fs::FsRootsReq{sid, 1}));
  auto roots = co_await conn.next_file_message(10s);
  if (!roots || !std::holds_alternative<rc::Fs>(*roots) ||
      !std::holds_alternative<fs::FsRootsResp>(std::get<rc::Fs>(*roots).message.message)) {
    say("pull-failed no roots");
    co_return;
  }
  std::string ids;
  for (const auto& r : std::get<fs::FsRootsResp>(std::get<rc::Fs>(*roots).message.message).roots) {
    ids += (ids.empty() ? "" : ",") + r.id;
  }
  say("roots " + ids);

  constexpr std::uint32_t XFER = 0x8000'0001;
  conn.send_sealed(mt::FS_PULL_REQ, fs::encode_pull_req(fs::FsPullReq{sid, 2, req.root, req.path, XFER}).value());
  auto sink = std::make_shared<corvane_testkit::SinkRecord>();
  std::optional<be::StreamingBlobReceiver<corvane_testkit::MemorySink, be::Sha256Hasher>> rx;
  for (;;) {
    auto msg = co_await conn.next_file_message(30s);
    if (!msg) {
      say("pull-failed timed out");
      co_return;
    }
    if (auto* f = std::get_if<rc::Fs>(&*msg)) {
      if (auto* e = std::get_if<fs::FsError>(&f->message.message)) {
        say("fs-error " + std::to_string(static_cast<int>(e->code)) + " " + e->detail);
        co_return;
      }
      continue;
    }
    const auto& m = std::get<rc::Blob>(*msg).message;
    const auto now = std::chrono::steady_clock::now();
    if (const auto* offer = std::get_if<blob::BlobOffer>(&m)) {
      auto [r, accept] = be::StreamingBlobReceiver<corvane_testkit::MemorySink, be::Sha256Hasher>::start(
          *offer, 16, corvane_testkit::MemorySink(sink), be::Sha256Hasher{}, now);
      rx.emplace(std::move(r));
      conn.send_sealed(mt::BLOB_ACCEPT, blob::encode_accept(accept));
    } else if (const auto* chunk = std::get_if<blob::BlobChunk>(&m); chunk && rx) {
      auto ack = rx->on_chunk(*chunk, now);
      if (!ack) {
        say("pull-failed " + ack.error().to_string());
        co_return;
      }
      if (*ack) conn.send_sealed(mt::BLOB_ACK, blob::encode_ack(**ack));
      if (rx->next_needed() == rx->total()) {
        const bool ok = rx->finish().has_value();
        conn.send_sealed(mt::BLOB_DONE, blob::encode_done(rx->done(ok, "")));
        if (!ok) {
          say("pull-failed digest");
          co_return;
        }
        corvane_testkit::write_file(req.out, std::string(sink->data.begin(), sink->data.end()));
        say("pulled " + std::to_string(sink->data.size()) + " " + to_hex(be::sha256(sink->data)));
        co_return;
      }
    } else if (const auto* abort = std::get_if<blob::BlobAbort>(&m)) {
      say("pull-failed aborted " + abort->reason);
      co_return;
    }
  }
}

net::awaitable<int> session(corvane_testkit::ViewerConnectOptions options, bool hold,
                            std::optional<PullRequest> pull_req, bool files, MediaSteps steps) {
  const std::string url = options.url;
  const bool relay = options.relay;
  corvane_testkit::ViewerConnection conn(co_await net::this_coro::executor, std::move(options));
  const auto outcome = co_await conn.establish();
  using Kind = corvane_testkit::ViewerOutcome::Kind;
  if (outcome.kind == Kind::Failed) {
    say("failed " + std::string(outcome.fail->retryable ? "1 " : "0 ") + outcome.fail->reason);
    co_return 2;
  }
  if (outcome.kind == Kind::Closed) {
    say("closed " + (outcome.cause ? outcome.cause->display() : std::string("?")));
    co_return 2;
  }
  logging::info("corvane_test_viewer", "viewer session established",
                {{"session_id", outcome.session_id}, {"handshake_hash", to_hex(outcome.handshake_hash)}});
  say("established " + outcome.session_id + " " + to_hex(outcome.handshake_hash));
  co_await media_steps(conn, steps, outcome.session_id);
  if (files) co_return co_await viewer_files_mode::run(conn, outcome.session_id, url, relay);
  if (pull_req) co_await pull(conn, outcome.session_id, *pull_req);
  const auto pong = co_await conn.ping(1234, std::chrono::seconds(10));
  say(pong ? "pong " + to_hex(*pong) : std::string("no-pong"));
  // Stdin is read on a thread of its own so that the loop goes on
  // delivering while the test decides.
  auto input = StdinLines::start(co_await net::this_coro::executor);
  if (hold) {
    say("holding");
    std::uint64_t t = 1235;
    while (auto line = co_await input->next()) {
      if (line->starts_with("frames ")) {
        const std::size_t want = std::strtoull(line->c_str() + 7, nullptr, 10);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::size_t got = 0;
        while (got < want) {
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                  std::chrono::steady_clock::now());
          if (left.count() <= 0) break;
          auto media = co_await conn.next_media(left);
          if (!media) break;
          if (std::holds_alternative<corvane_viewer_core::receive::Video>(*media)) ++got;
        }
        say(got < want ? "frames-short " + std::to_string(got) : "frames " + std::to_string(got));
        continue;
      }
      const auto again = co_await conn.ping(t++, std::chrono::seconds(10));
      say(again ? "pong " + to_hex(*again) : std::string("no-pong"));
    }
  }
  conn.end();
  say("ended");
  while (co_await input->next()) {
  }
  co_await conn.close();
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_default_logger(spdlog::stderr_logger_mt("stderr"));
  logging::init_from_env();
  if (argc < 2) return usage();
  const std::string command = argv[1];
  namespace st = corvane_core::storage;

  if (command == "init") {
    const auto id = st::get_or_create_client_device_id();
    const auto keys = corvane_core::crypto::load_or_generate_client_keypair();
    if (!id || !keys) return 1;
    std::cout << *id << " " << corvane_core::base64::encode(keys->public_key) << std::endl;
    return 0;
  }
  if (command == "pin" && argc == 4) {
    return st::add_paired_host_with_origin(argv[2], argv[3], "Test Host", st::PairingOrigin::Code) ? 0 : 1;
  }
  if (command != "connect" || argc < 4) return usage();

  // The environment is read here, once, and handed to the connection.
  const auto context = corvane_viewer_core::ViewerContext::create();
  corvane_testkit::ViewerConnectOptions options;
  options.establish_budget = context.settings.establish_timeout;
  options.reassembler_seed = context.reassembler_seed;
  options.url = argv[2];
  options.host_id = argv[3];
  bool hold = false;
  std::optional<PullRequest> pull_req;
  std::optional<std::string> claimed_id;
  bool files = false;
  MediaSteps steps;
  for (int i = 4; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--relay") {
      options.relay = true;
    } else if (arg == "--hold") {
      hold = true;
    } else if (arg == "--as" && i + 1 < argc) {
      claimed_id = argv[++i];
    } else if (arg == "--files") {
      files = true;
      // The viewer's file capability: local files, and files above 4 GiB
      // (the session's ceiling is 2^45).
      options.caps_byte = corvane_desktop::viewer_files::local_available() ? 0x02 | 0x08 : 0;
      options.view_only = false;
    } else if (arg == "--codec" && i + 1 < argc) {
      options.codecs = {argv[++i]};
    } else if (arg == "--full-control") {
      options.view_only = false;
    } else if (arg == "--move" && i + 1 < argc) {
      const std::string at = argv[++i];
      const auto comma = at.find(',');
      if (comma == std::string::npos) return usage();
      try {
        steps.move = std::pair{std::stod(at.substr(0, comma)), std::stod(at.substr(comma + 1))};
      } catch (...) {
        return usage();
      }
      options.view_only = false;
    } else if (arg == "--frames" && i + 1 < argc) {
      steps.frames = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--dump" && i + 1 < argc) {
      steps.dump = argv[++i];
    } else if (arg == "--flood" && i + 1 < argc) {
      steps.flood_seconds = std::strtod(argv[++i], nullptr);
      options.view_only = false;
    } else if (arg == "--count" && i + 1 < argc) {
      steps.count_seconds = std::strtod(argv[++i], nullptr);
    } else if (arg == "--settle" && i + 1 < argc) {
      steps.settle_seconds = std::strtod(argv[++i], nullptr);
    } else if (arg == "--pull" && i + 3 < argc) {
      pull_req = PullRequest{argv[i + 1], argv[i + 2], argv[i + 3]};
      options.caps_byte = 0x02;
      options.view_only = false;
      i += 3;
    } else {
      return usage();
    }
  }
  const auto id = st::get_or_create_client_device_id();
  const auto keys = corvane_core::crypto::load_or_generate_client_keypair();
  if (!id || !keys) return 1;
  options.client_device_id = claimed_id.value_or(*id);
  options.private_key.assign(keys->private_key.begin(), keys->private_key.end());
  for (const auto& host : st::load_paired_hosts()) {
    if (host.user_id != options.host_id) continue;
    if (auto key = corvane_core::base64::decode(host.public_key)) options.pinned_host_key = std::move(*key);
    break;
  }
  if (options.pinned_host_key.empty()) {
    std::cerr << "no pinned key for " << options.host_id << "\n";
    return 1;
  }

  net::io_context io;
  auto result = net::co_spawn(io, session(std::move(options), hold, std::move(pull_req), files, std::move(steps)),
                              net::use_future);
  io.run();
  const int code = result.get();
  std::cout.flush();
  std::_Exit(code);
}
