// The files mode of corvane-test-viewer (connect ... --files): the viewer's
// file state (ViewerFsState) on a 10 ms tick over the established session,
// as the viewer session's loop will run it.
//
// Each stdin line is one request, a JSON array:
//   ["roots"]  ["list", root, path, cursor]  ["create", root, path, kind]
//   ["delete", root, path]  ["cancel"]  ["ping"]
//   ["push", local root, local path, remote root, remote folder]
//   ["pull", remote root, remote path, local root, local folder]
// Each event for the transfer page is printed as one JSON line. Before the
// first: "files-ready <host file caps>". "closed" when the transport closes.
// A ping sends E2E_PING; its answer prints {"kind":"pong","t":<n>}, n
// counting the pings from 1.
// The end of stdin ends the session ("ended") and the program.
#include "viewer_files_mode.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "corvane_core/logging.h"
#include "corvane_desktop/viewer_files.h"
#include "corvane_viewer_core/transport_class.h"

namespace viewer_files_mode {
namespace {

namespace net = boost::asio;
namespace vf = corvane_desktop::viewer_files;
namespace rc = corvane_viewer_core::receive;
using Clock = std::chrono::steady_clock;

constexpr auto TICK = std::chrono::milliseconds(10);

void say(const std::string& line) { std::cout << line << std::endl; }

// Stdin, read on a thread of its own; the loop polls it every tick.
struct Input {
  std::mutex mu;
  std::deque<std::string> lines;
  bool eof = false;

  static std::shared_ptr<Input> start() {
    auto in = std::make_shared<Input>();
    std::thread([in] {
      std::string line;
      while (std::getline(std::cin, line)) {
        std::lock_guard lock(in->mu);
        in->lines.push_back(line);
      }
      std::lock_guard lock(in->mu);
      in->eof = true;
    }).detach();
    return in;
  }
};

std::optional<vf::FsRequest> parse(const std::string& line) {
  const auto j = nlohmann::json::parse(line, nullptr, false);
  if (!j.is_array() || j.empty() || !j[0].is_string()) return std::nullopt;
  auto arg = [&](std::size_t i) { return i < j.size() && j[i].is_string() ? j[i].get<std::string>() : std::string(); };
  const std::string op = arg(0);
  if (op == "roots") return vf::FsRequest{vf::FsRequest::Roots{}};
  if (op == "list") return vf::FsRequest{vf::FsRequest::List{arg(1), arg(2), arg(3)}};
  if (op == "push") return vf::FsRequest{vf::FsRequest::Push{arg(1), arg(2), arg(3), arg(4)}};
  if (op == "pull") return vf::FsRequest{vf::FsRequest::Pull{arg(1), arg(2), arg(3), arg(4)}};
  if (op == "delete") return vf::FsRequest{vf::FsRequest::Delete{arg(1), arg(2)}};
  if (op == "cancel") return vf::FsRequest{vf::FsRequest::Cancel{}};
  if (op == "create" && j.size() == 4 && j[3].is_number_unsigned()) {
    return vf::FsRequest{vf::FsRequest::Create{arg(1), arg(2), j[3].get<std::uint8_t>()}};
  }
  return std::nullopt;
}

}  // namespace

net::awaitable<int> run(corvane_testkit::ViewerConnection& conn, const std::string& session_id,
                        const std::string& url, bool relay) {
  namespace tc = corvane_viewer_core::transport_class;
  const auto klass = static_cast<std::uint8_t>(tc::for_session(relay, relay ? std::nullopt : std::optional<std::string_view>(url)));
  auto state = vf::ViewerFsState::begin_session(session_id, conn.host_file_caps(), klass);
  say("files-ready " + std::to_string(conn.host_file_caps()));
  auto send = [&](const vf::Messages& out) {
    for (const auto& [type, body] : out) (void)conn.send_sealed(type, body);
  };
  auto input = Input::start();
  bool open = true;
  std::uint64_t pings = 0;
  auto next_tick = Clock::now() + TICK;
  for (;;) {
    {
      std::lock_guard lock(input->mu);
      for (; !input->lines.empty(); input->lines.pop_front()) {
        if (input->lines.front() == R"(["ping"])") {
          if (open) (void)conn.send_ping(++pings);
        } else if (auto request = parse(input->lines.front())) {
          vf::queue_request(std::move(*request));
        } else {
          say("bad-request");
        }
      }
      if (input->eof) break;
    }
    if (Clock::now() >= next_tick) {
      const auto now = Clock::now();
      if (open) {
        send(state.drain_requests(now));
        send(state.tick(now));
      }
      vf::TRANSFER_ACTIVE.store(state.transfer_running());
      for (const auto& event : vf::take_events()) say(event.dump());
      next_tick = Clock::now() + TICK;
    }
    if (!open) {
      co_await net::steady_timer(co_await net::this_coro::executor, TICK).async_wait(net::use_awaitable);
      continue;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - Clock::now());
    auto message = co_await conn.next_message(std::max(left, std::chrono::milliseconds(1)));
    if (!message) {
      if (conn.transport_closed()) {
        open = false;
        state.end_session();
        say("closed");
      }
      continue;
    }
    if (auto* pong = std::get_if<rc::E2ePong>(&*message)) {
      std::uint64_t t = 0;
      for (std::size_t i = 0; i < pong->payload.size() && i < 8; ++i) t = (t << 8) | pong->payload[i];
      say(nlohmann::json{{"kind", "pong"}, {"t", t}}.dump());
    } else if (auto* fs = std::get_if<rc::Fs>(&*message)) {
      send(state.on_fs_frame(fs->message));
    } else if (auto* blob = std::get_if<rc::Blob>(&*message); blob && state.routes_blob(blob->message)) {
      send(state.on_blob_frame(blob->message, Clock::now()));
    }
  }
  if (open) {
    state.end_session();
    conn.end();
  }
  say("ended");
  co_await conn.close();
  co_return 0;
}

}  // namespace viewer_files_mode
