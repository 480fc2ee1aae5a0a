// Video over the LAN WebSocket on loopback, in one binary and one run:
//   sealed  1 MiB video payloads sealed and fragmented by FrameSender, queued
//           with LanServer::send_to and written by the server's connection
//           writer; a Beast client shaped like the viewer (a reading thread
//           handing messages over a channel to an opening thread) opens
//           every fragment with the viewer's session.
//   plain   the same 1 MiB as the same number of messages (the fragment
//           sizes of the sealed row) written unsealed by a plain Beast
//           WebSocket server and read by a Beast client that only counts.
// Throughput is payload bytes per second. The goal is sealed >= 50% of plain.
// At most kWindow frames are in flight; an iteration sends one frame. The
// server runs on one io thread; sealing runs on the benchmark thread, as on
// the host runtime's loop.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "corvane_core/crypto.h"
#include "corvane_core/logging.h"
#include "common.h"
#include "corvane_host_core/frame.h"
#include "corvane_host_core/io/lan.h"
#include "corvane_proto/frame.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace crypto = corvane_core::crypto;
using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using namespace corvane_host_core::transport;

constexpr std::size_t kFrame = 1 << 20;
// Frames in flight. The sealed row sends keyframes: delta video queued past
// 4 MiB is refused by design, which would cap the window at 2 frames.
constexpr std::uint64_t kWindow = 4;

using bench::payload;

bench::SessionPair handshake() {
  return bench::handshake(crypto::generate_keypair().value(), crypto::generate_keypair().value());
}

// What the receiving client has taken in: whole 1 MiB frames.
class Progress {
 public:
  void frame_done() {
    {
      std::lock_guard lock(mu_);
      ++frames_;
    }
    cv_.notify_all();
  }
  void fail() {
    {
      std::lock_guard lock(mu_);
      failed_ = true;
    }
    cv_.notify_all();
  }
  // False when the client failed or nothing arrived for 10 s.
  bool wait_for(std::uint64_t frames) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return failed_ || frames_ >= frames; }) && !failed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t frames_ = 0;
  bool failed_ = false;
};

// Connects the receiving end and says hello, so the server learns the connection.
websocket::stream<tcp::socket> connect_client(asio::io_context& io, std::uint16_t port) {
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  ws.read_message_max(lan::MAX_MESSAGE_BYTES);
  ws.handshake("127.0.0.1", "/ws");
  ws.binary(true);
  const std::uint8_t hello[] = {1};
  ws.write(asio::buffer(hello));
  return ws;
}

// The sealed row's viewer, shaped like the viewer: one thread reads
// messages off the socket into a channel (its transport task), another
// opens every fragment (its session loop) and counts a frame at its last
// fragment.
void run_viewer(std::uint16_t port, crypto::NoiseSession& viewer, Progress& progress) {
  auto [tx, rx] = corvane_core::channel::unbounded<Bytes>();
  std::thread opener([rx = std::move(rx), &viewer, &progress]() mutable {
    while (auto message = rx.recv()) {
      auto frame = corvane_proto::parse_frame(*message, corvane_proto::BodyLength::Exact);
      if (!frame) return progress.fail();
      auto plain = viewer.decrypt_v2(frame->body);
      if (!plain || plain->size() < crypto::FRAGMENT_HEADER_LEN) return progress.fail();
      const auto& p = *plain;
      const unsigned index = (p[4] << 8) | p[5];
      const unsigned count = (p[6] << 8) | p[7];
      if (index + 1 == count) progress.frame_done();
    }
  });
  try {
    asio::io_context io;
    auto ws = connect_client(io, port);
    for (;;) {
      Bytes message;
      auto buffer = asio::dynamic_buffer(message, lan::MAX_MESSAGE_BYTES);
      beast::error_code ec;
      ws.read(buffer, ec);
      if (ec) break;
      tx.send(std::move(message));
    }
  } catch (const std::exception&) {
    progress.fail();
  }
  tx = corvane_core::channel::Sender<Bytes>();
  opener.join();
}

// The plain row's reader: reads into one reused buffer and counts a frame
// per kFrame payload bytes.
void run_reader(std::uint16_t port, Progress& progress) {
  try {
    asio::io_context io;
    auto ws = connect_client(io, port);
    beast::flat_buffer buffer;
    std::size_t payload_bytes = 0;
    for (;;) {
      beast::error_code ec;
      const std::size_t n = ws.read(buffer, ec);
      if (ec) return;
      buffer.consume(n);
      for (payload_bytes += n; payload_bytes >= kFrame; payload_bytes -= kFrame) progress.frame_done();
    }
  } catch (const std::exception&) {
    progress.fail();
  }
}

void sealed(benchmark::State& state) {
  asio::io_context io;
  auto [tx, rx] = corvane_core::channel::bounded<HostInbound>(INBOUND_CAPACITY);
  auto server = lan::LanServer::start(io.get_executor(), std::nullopt, tx);
  if (!server) return state.SkipWithError("bind failed");
  std::thread io_thread([&] { io.run(); });

  auto pair = handshake();
  Progress progress;
  std::thread client([&] { run_viewer(server->port(), pair.viewer, progress); });
  auto hello = rx.recv_timeout(std::chrono::seconds(10));
  if (!hello || !hello->is<HostInbound::LanFrame>()) {
    io.stop();
    io_thread.join();
    client.join();
    return state.SkipWithError("no connection");
  }
  const std::uint64_t conn = hello->get_if<HostInbound::LanFrame>()->conn_id;

  corvane_host_core::frame::FrameSender sender;
  sender.set_peer_fragmentation(true);
  corvane_host_core::traits::EncodedPacket packet{payload(kFrame), std::nullopt, 0, true};
  std::uint64_t sent = 0;
  for (auto _ : state) {
    auto frames = sender.build_video(pair.host, packet);
    if (!frames) {
      state.SkipWithError("sealing failed");
      break;
    }
    for (auto& f : *frames) server->send_to(conn, std::move(f));
    ++sent;
    if (sent > kWindow && !progress.wait_for(sent - kWindow)) {
      state.SkipWithError("frames lost");
      break;
    }
  }
  progress.wait_for(sent);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrame));
  const auto drops = server->take_video_drops(conn);
  state.counters["dropped"] = static_cast<double>(drops.first + drops.second);

  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    server->close_all();
    co_await server->stop_accepting();
  }, [](std::exception_ptr) {});
  client.join();
  rx = InboundReceiver();
  io_thread.join();
}
BENCHMARK(sealed)->Name("lan_sealed_video_1MiB")->UseRealTime()->MinTime(2.0);

// The same bytes unsealed through a plain Beast WebSocket server.
void plain(benchmark::State& state) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Progress progress;
  std::thread client([&] { run_reader(acceptor.local_endpoint().port(), progress); });
  websocket::stream<tcp::socket> ws(acceptor.accept());
  ws.next_layer().set_option(tcp::no_delay(true));
  ws.next_layer().set_option(asio::socket_base::send_buffer_size(lan::SEND_BUFFER_BYTES));
  ws.write_buffer_bytes(lan::WRITE_BUFFER_BYTES);
  ws.auto_fragment(false);
  ws.binary(true);
  ws.accept();
  beast::flat_buffer hello;
  ws.read(hello);

  const Bytes frame = payload(kFrame);
  std::uint64_t sent = 0;
  for (auto _ : state) {
    for (std::size_t off = 0; off < kFrame; off += crypto::FRAGMENT_CHUNK_LEN) {
      ws.write(asio::buffer(frame.data() + off, std::min(crypto::FRAGMENT_CHUNK_LEN, kFrame - off)));
    }
    ++sent;
    if (sent > kWindow && !progress.wait_for(sent - kWindow)) {
      state.SkipWithError("frames lost");
      break;
    }
  }
  progress.wait_for(sent);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrame));
  beast::error_code ec;
  ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  client.join();
}
BENCHMARK(plain)->Name("lan_plain_websocket_1MiB")->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  corvane_core::logging::set_level(corvane_core::logging::Level::Warn);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
