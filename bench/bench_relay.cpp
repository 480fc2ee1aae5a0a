// The relay against its peers, all in one run on 127.0.0.1:
//
//   throughput  128 MiB of 64 KiB video frames from a host through a relayed
//               session (corvane-relay as people run it, ws://, the pair made
//               by a typed code), against the same WebSocket bytes through a
//               plain TCP forward (socat -b 131072) to a WebSocket sink; five
//               passes of each in turn, medians compared;
//   latency     2000 round trips of an 8-byte ping, viewer to host and back,
//               through the relay against the same over a direct connection
//               (the LAN path) to an echoing WebSocket server;
//   memory      the relay's resident memory per idle registered host with
//               10,000 hosts registered over wss:// (its private CA), and the
//               same over ws:// for comparison;
//   sessions    20 relayed sessions at once over wss://, each host sending
//               20 Mbit/s, and the relay's share of a core for them;
//   setup       connect to established against the host runtime in this
//               process, through the relay over wss:// against its LAN
//               WebSocket (medians of 30).
//
// Ends with (ours over the peer, as the relay's issue names them):
//   ratio throughput <relay MB/s / socat MB/s>         goal >= 0.8
//   ratio latency_ms <relay p50 - LAN p50, in ms>       goal <= 1
//   ratio memory <KiB per idle host with 10,000, TLS>   goal <= 32
//   ratio setup <relay median / LAN median>             goal <= 3
//
//   taskset -c 4-9 build/bench/bench_relay
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <span>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "corvane_proto/codec.h"
#include "corvane_proto/frame.h"
#include "corvane_proto/message_type.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/python.h"
#include "corvane_testkit/resident_memory.h"
#include "corvane_testkit/tcp_port.h"
#include "common.h"
#include "session_rig.h"

namespace {

namespace mt = corvane_proto::msg_type;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using corvane_proto::Bytes;
using corvane_proto::Value;
using ByteSpan = std::span<const std::uint8_t>;
using corvane_testkit::BackgroundChild;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t FRAME_BYTES = 64 * 1024;
constexpr std::size_t FRAMES = 2048;  // 128 MiB a pass
constexpr int PASSES = 5;
constexpr int ROUND_TRIPS = 2000;
constexpr int IDLE_HOSTS = 10000;

Bytes plain(std::uint8_t type, std::initializer_list<Value> elements) {
  return corvane_proto::build_raw_message(type, 0, 0, corvane_proto::write_body(elements));
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "bench_relay: %s\n", why.c_str());
  std::_Exit(1);
}

// A blocking WebSocket client, the same code at every end the benchmark
// times, so that the relay and its peers are measured with one client.
class SyncWs {
 public:
  SyncWs() : ws_(io_) {}
  // The empty text, or what failed.
  std::string try_connect(const std::string& url) {
    std::smatch m;
    if (!std::regex_match(url, m, std::regex("ws://([0-9.]+):([0-9]+)(/.*)"))) return "not a ws:// URL: " + url;
    boost::system::error_code ec;
    tcp::socket& s = ws_.next_layer();
    if (s.is_open()) s.close(ec);
    s.connect(tcp::endpoint(boost::asio::ip::make_address(m[1].str()), static_cast<std::uint16_t>(std::stoi(m[2]))), ec);
    if (!ec) s.set_option(tcp::no_delay(true), ec);
    ws_.read_message_max(1 << 20);
    // As the host's relay client writes: one frame a message, masked through
    // a buffer as large as the viewer's.
    ws_.auto_fragment(false);
    ws_.write_buffer_bytes(128 * 1024);
    if (!ec) ws_.handshake(m[1].str() + ":" + m[2].str(), m[3].str(), ec);
    ws_.binary(true);
    return ec ? ec.message() : std::string();
  }
  void connect(const std::string& url) {
    if (auto error = try_connect(url); !error.empty()) fail("connect " + url + ": " + error);
  }
  void send(const Bytes& frame) {
    boost::system::error_code ec;
    ws_.write(boost::asio::buffer(frame), ec);
    if (ec) fail("a write failed: " + ec.message());
  }
  // The next message; its bytes stay in last() until the next read.
  std::size_t read() {
    buffer_.consume(buffer_.size());
    boost::system::error_code ec;
    const std::size_t n = ws_.read(buffer_, ec);
    if (ec) fail("a read failed: " + ec.message());
    return n;
  }
  ByteSpan last() const {
    const auto d = buffer_.cdata();
    return {static_cast<const std::uint8_t*>(d.data()), d.size()};
  }
  // Reads until a message of `type` arrives.
  void read_type(std::uint8_t type) {
    while (read() < 1 || last()[0] != type) {
    }
  }
  void close() {
    boost::system::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
  }

 private:
  boost::asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
  boost::beast::flat_buffer buffer_;
};

std::filesystem::path relay_program() {
  return corvane_testkit::test_program("x").parent_path().parent_path() / "relay" / "corvane-relay";
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// corvane-relay as a person starts it, serving ws:// on a loopback port, or
// wss:// with the private CA it makes.
struct RelayProcess {
  corvane_testkit::TempDir dir;
  std::unique_ptr<BackgroundChild> child;
  std::string url;
  std::string ca;

  explicit RelayProcess(bool tls = false) {
    std::vector<std::string> argv{relay_program().string(), "--state-dir", (dir.path() / "state").string(),
                                  "--log-file", (dir.path() / "relay.log").string()};
    if (tls) {
      argv.insert(argv.end(), {"--listen", "127.0.0.1:0"});
      ca = (dir.path() / "state" / "ca.pem").string();
    } else {
      argv.insert(argv.end(), {"--listen", "none", "--plain-port", "0"});
    }
    child = std::make_unique<BackgroundChild>(argv);
    for (;;) {
      auto line = child->read_line(20s);
      if (!line) fail("the relay did not start");
      std::smatch m;
      if (std::regex_search(*line, m, std::regex("listening on (wss?)://127\\.0\\.0\\.1:([0-9]+)/ws"))) {
        url = m[1].str() + "://127.0.0.1:" + m[2].str() + "/ws";
        return;
      }
    }
  }
  ~RelayProcess() { (void)child->stop(10s); }
};

// A host and a viewer paired by a typed code through the relay, with a
// relayed session between them.
struct RelayedSession {
  SyncWs host, viewer;

  explicit RelayedSession(const std::string& url) {
    host.connect(url);
    host.send(plain(mt::AGENT_REGISTER, {Value::str("bench-host"), Value::str("Bench"), Value::str("Linux"),
                                         Value::str("0.0.103")}));
    host.read_type(mt::AGENT_STATUS);
    host.send(plain(mt::MSG_PAIRING_INIT, {Value::str("bench-host"), Value::str("Bench"), Value::str("Linux"),
                                           Value::bin(Bytes(32, 1)), Value::str("135790")}));
    // A heartbeat's round trip cannot be seen, so the pairer tries until
    // the relay has read the round: a confirm that comes first is a wrong
    // code.
    SyncWs pairer;
    pairer.connect(url);
    for (int i = 0;; ++i) {
      pairer.send(plain(mt::PAIRING_CONFIRM, {Value::str("bench-viewer"), Value::bin(Bytes(32, 2)), Value::str("135790"),
                                              Value::nil(), Value::str("bench-viewer"), Value::str("Bench")}));
      if (pairer.read() > 0 && pairer.last()[0] == mt::MSG_PAIRING_INIT) break;
      if (i == 5) fail("pairing by code");
    }
    pairer.close();
    viewer.connect(url);
    viewer.send(plain(mt::AUTH_REQUEST, {Value::str("bench-viewer"), Value::str("Corvane-Desktop/0.0.103")}));
    viewer.read_type(mt::AUTH_RESPONSE);
    viewer.send(plain(mt::SESSION_REQUEST, {Value::str("bench-host"), Value::boolean(true)}));
    viewer.read_type(mt::SESSION_READY);
    host.read_type(mt::SESSION_READY);
  }
};

// A WebSocket server on 127.0.0.1 for one connection at a time: a sink that
// counts what arrives, or an echo that sends every message back.
class WsPeer {
 public:
  enum class Mode { Sink, Echo };
  explicit WsPeer(Mode mode) : mode_(mode), acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~WsPeer() {
    // A connection of its own wakes the accept that waits.
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket wake(io_);
    wake.connect(acceptor_.local_endpoint(), ec);
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Waits until `n` bytes of messages arrived; when the last one did.
  Clock::time_point wait_bytes(std::uint64_t n) {
    while (bytes_.load() < n) std::this_thread::sleep_for(1ms);
    return last_;
  }

 private:
  void serve() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec || stop_) return;
      socket.set_option(tcp::no_delay(true));
      websocket::stream<tcp::socket> ws(std::move(socket));
      ws.read_message_max(1 << 20);
      ws.accept(ec);
      if (ec) continue;
      boost::beast::flat_buffer buffer;
      for (;;) {
        const std::size_t n = ws.read(buffer, ec);
        if (ec) break;
        if (mode_ == Mode::Echo) {
          ws.binary(true);
          ws.write(buffer.data(), ec);
          if (ec) break;
        } else {
          last_ = Clock::now();
          bytes_.fetch_add(n);
        }
        buffer.consume(buffer.size());
      }
    }
  }

  Mode mode_;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<bool> stop_{false};
  Clock::time_point last_{};
};

const Bytes& video_frame() {
  static const Bytes frame = corvane_proto::build_raw_message(mt::VIDEO_FRAME, 0x0c, 0,
                                                              Bytes(FRAME_BYTES - corvane_proto::FRAME_HEADER_LEN, 7));
  return frame;
}

// MB/s of FRAMES frames from `sender` until `arrived` says the last one is in.
template <class Arrived>
double throughput(SyncWs& sender, Arrived arrived) {
  const auto start = Clock::now();
  for (std::size_t i = 0; i < FRAMES; ++i) sender.send(video_frame());
  const auto end = arrived();
  return static_cast<double>(FRAMES * FRAME_BYTES) / 1e6 / std::chrono::duration<double>(end - start).count();
}

double relay_throughput(const std::string& url) {
  RelayedSession s(url);
  Clock::time_point last{};
  std::thread reader([&] {
    for (std::size_t i = 0; i < FRAMES; ++i) {
      if (s.viewer.read() != FRAME_BYTES) fail("the viewer lost a frame");
    }
    last = Clock::now();
  });
  return throughput(s.host, [&] {
    reader.join();
    return last;
  });
}

double socat_throughput() {
  WsPeer sink(WsPeer::Mode::Sink);
  const std::uint16_t front = corvane_testkit::free_tcp_port();
  BackgroundChild socat({"/usr/bin/socat", "-b", "131072", "TCP-LISTEN:" + std::to_string(front) + ",bind=127.0.0.1,reuseaddr",
                         "TCP:127.0.0.1:" + std::to_string(sink.port()) + ",nodelay"});
  SyncWs sender;
  for (int i = 0;; ++i) {
    const auto error = sender.try_connect("ws://127.0.0.1:" + std::to_string(front) + "/ws");
    if (error.empty()) break;
    if (i == 100) fail("socat: " + error);
    std::this_thread::sleep_for(20ms);  // socat's listener comes up
  }
  const double mbps = throughput(sender, [&] { return sink.wait_bytes(FRAMES * FRAME_BYTES); });
  sender.close();
  return mbps;
}

// Round trips of an 8-byte ping from `viewer` through whatever echoes it.
std::vector<double> round_trips(SyncWs& viewer) {
  std::vector<double> ms;
  Bytes body(8);
  for (int i = 0; i < ROUND_TRIPS + 50; ++i) {
    body[7] = static_cast<std::uint8_t>(i);
    const Bytes ping = corvane_proto::build_raw_message(mt::E2E_PING, 0x0c, static_cast<std::uint16_t>(i), body);
    const auto start = Clock::now();
    viewer.send(ping);
    viewer.read();
    if (!std::equal(ping.begin(), ping.end(), viewer.last().begin(), viewer.last().end())) fail("a ping came back wrong");
    if (i >= 50) ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return ms;
}

double relay_p50_ms(const std::string& url) {
  RelayedSession s(url);
  std::thread echo([&] {
    for (int i = 0; i < ROUND_TRIPS + 50; ++i) {
      s.host.read();
      s.host.send(Bytes(s.host.last().begin(), s.host.last().end()));
    }
  });
  const auto ms = round_trips(s.viewer);
  echo.join();
  return median(ms);
}

double lan_p50_ms() {
  WsPeer echo(WsPeer::Mode::Echo);
  SyncWs viewer;
  viewer.connect("ws://127.0.0.1:" + std::to_string(echo.port()) + "/ws");
  const auto ms = round_trips(viewer);
  viewer.close();
  return median(ms);
}

// KiB of the relay's resident memory per idle registered host, IDLE_HOSTS of them.
double kib_per_idle_host(bool tls) {
  corvane_testkit::TestRelayOptions o;
  o.private_ca = tls;
  o.plain = !tls;
  o.extra_args = {"--max-connections-per-address", "20000", "--max-connections", "20000"};
  corvane_testkit::TestRelay relay(o);
  const std::uint64_t before = corvane_testkit::resident_kib(relay.pid());
  std::vector<std::string> argv{corvane_testkit::python(),
                                corvane_testkit::source_path("bench/relay_hold.py").string(),
                                tls ? relay.wss_url() : relay.ws_url(), "hosts", std::to_string(IDLE_HOSTS)};
  if (tls) argv.insert(argv.end(), {"--ca", relay.ca_file().string()});
  const auto start = Clock::now();
  BackgroundChild hold(argv);
  const auto said = hold.read_line(300s);
  if (!said || *said != "registered " + std::to_string(IDLE_HOSTS)) fail("the idle hosts did not register");
  const auto took = std::chrono::duration<double>(Clock::now() - start).count();
  const auto stats = relay.command("stats");
  if (stats.value("hosts_online", 0) != IDLE_HOSTS) fail("the relay does not hold every host: " + stats.dump());
  const std::uint64_t held = corvane_testkit::resident_kib(relay.pid());
  hold.write_stdin("\n");
  (void)hold.read_line(60s);
  const double per_host = static_cast<double>(held - before) / IDLE_HOSTS;
  std::printf("memory %-4s %d idle hosts registered in %.1f s: %llu KiB before, %llu KiB with them: %.1f KiB each\n",
              tls ? "wss" : "ws", IDLE_HOSTS, took, static_cast<unsigned long long>(before),
              static_cast<unsigned long long>(held), per_host);
  return per_host;
}

// Relayed sessions carried at once over wss://: SESSIONS pairs, each host
// sending SESSION_RATE bytes a second; the relay's CPU for it, as the
// sessions one relay core would carry at that rate.
constexpr int SESSIONS = 20;
constexpr double SESSION_RATE = 2.5e6;  // 20 Mbit/s
void sessions_carried() {
  RelayProcess relay(true);
  std::vector<std::string> argv{corvane_testkit::python(), corvane_testkit::source_path("bench/relay_hold.py").string(),
                                relay.url, "sessions", std::to_string(SESSIONS), "--rate",
                                std::to_string(SESSION_RATE), "--seconds", "5", "--ca", relay.ca};
  BackgroundChild load(argv);
  const auto ready = load.read_line(120s);
  if (!ready || *ready != "sessions " + std::to_string(SESSIONS)) fail("the sessions did not start");
  const double cpu_before = bench::process_cpu_seconds(relay.child->pid());
  load.write_stdin("\n");
  const auto carried = load.read_line(120s);
  const double cpu = bench::process_cpu_seconds(relay.child->pid()) - cpu_before;
  std::istringstream words(carried.value_or(""));
  std::string word;
  double bytes = 0, seconds = 0;
  words >> word >> bytes >> seconds;
  if (word != "carried" || seconds <= 0) fail("the sessions did not end");
  const double share = cpu / seconds;
  std::printf("sessions %d relayed at once over wss:// at %.0f Mbit/s each: %.0f MB in %.1f s, the relay %.0f%% of a "
              "core: about %.0f such sessions a core\n",
              SESSIONS, SESSION_RATE * 8 / 1e6, bytes / 1e6, seconds, 100 * share,
              share > 0 ? SESSIONS / share : 0.0);
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

int cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

}  // namespace

int main() {
  // The host runtime's identities live in a state directory of the run's own.
  static corvane_testkit::TempStateDir state;
  std::printf("cores %d, load average %s\n", cores(), load_average().c_str());
  std::fflush(stdout);

  // Alternating passes, so that the other work of the machine weighs on
  // both alike; the medians are compared.
  RelayProcess relay;
  std::vector<double> relay_runs, socat_runs;
  double relay_cpu = 0, relay_wall = 0;
  for (int pass = 0; pass < PASSES; ++pass) {
    const double cpu_before = bench::process_cpu_seconds(relay.child->pid());
    const auto wall_before = Clock::now();
    relay_runs.push_back(relay_throughput(relay.url));
    relay_cpu += bench::process_cpu_seconds(relay.child->pid()) - cpu_before;
    relay_wall += std::chrono::duration<double>(Clock::now() - wall_before).count();
    socat_runs.push_back(socat_throughput());
  }
  const double relay_mbps = median(relay_runs);
  const double socat_mbps = median(socat_runs);
  std::printf("throughput median of %d passes: relay %.0f MB/s (%.0f to %.0f), socat %.0f MB/s (%.0f to %.0f); "
              "%zu MiB a pass in %zu KiB frames; the relay busy %.0f%% of its passes\n",
              PASSES, relay_mbps, *std::min_element(relay_runs.begin(), relay_runs.end()),
              *std::max_element(relay_runs.begin(), relay_runs.end()), socat_mbps,
              *std::min_element(socat_runs.begin(), socat_runs.end()),
              *std::max_element(socat_runs.begin(), socat_runs.end()), FRAMES * FRAME_BYTES >> 20, FRAME_BYTES >> 10,
              100 * relay_cpu / relay_wall);

  const double relay_ms = relay_p50_ms(relay.url);
  const double lan_ms = lan_p50_ms();
  std::printf("latency p50 round trip: relay %.3f ms, LAN %.3f ms (%d each)\n", relay_ms, lan_ms, ROUND_TRIPS);
  std::fflush(stdout);

  const double tls_kib = kib_per_idle_host(true);
  (void)kib_per_idle_host(false);
  sessions_carried();
  std::fflush(stdout);

  std::vector<double> lan, relayed;
  {
    bench::SessionRig rig;
    for (int i = 0; i < 30; ++i) {
      const auto l = rig.round(false);
      const auto r = rig.round(true);
      if (!l || !r) fail("a session did not establish");
      lan.push_back(std::chrono::duration<double, std::milli>(*l).count());
      relayed.push_back(std::chrono::duration<double, std::milli>(*r).count());
    }
  }
  std::printf("setup median: relay (wss://) %.2f ms, LAN %.2f ms (30 each)\n", median(relayed), median(lan));
  std::printf("load average %s\n", load_average().c_str());
  std::printf("ratio throughput %.3f\n", socat_mbps > 0 ? relay_mbps / socat_mbps : 0.0);
  std::printf("ratio latency_ms %.3f\n", relay_ms - lan_ms);
  std::printf("ratio memory %.1f\n", tls_kib);
  std::printf("ratio setup %.3f\n", median(lan) > 0 ? median(relayed) / median(lan) : 0.0);
  return 0;
}
