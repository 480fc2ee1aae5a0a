// The engine against FreeRDP's shadow server on the test's own Xvfb (the
// certificate review before any credential, TLS and NLA, pictures, the ends)
// and against the test RDP server (what the server received, the clipboard,
// sound).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <freerdp/error.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <memory_resource>
#include <string>
#include <thread>
#include <vector>

#include "corvane_rdp/io/server_name.h"
#include "corvane_rdp/io/session.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/resources.h"
#include "corvane_testkit/shadow_rdp.h"
#include "corvane_testkit/tcp_port.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/test_ca.h"
#include "corvane_testkit/test_rdp_server.h"
#include "corvane_testkit/threads.h"
#include "corvane_testkit/xrdp_peer.h"

namespace {

// FreeRDP's own log: errors only (it reads this once, at its first use).
const bool quiet_freerdp = [] { return ::setenv("WLOG_LEVEL", "ERROR", 0) == 0; }();

using namespace corvane_rdp;
using namespace std::chrono_literals;
using error::RdpError;
using session::RdpEvent;
using session::RdpSession;
using corvane_testkit::threads_left;
using corvane_testkit::threads_named;

// The test and the two objects handed to the engine share one of these through a shared_ptr, so
// the counts can still be read once the engine has destroyed those objects. They are atomic
// because the engine calls from its own thread while the test reads. The last flag starts true and
// stays so when nothing is acquired: it speaks of the order, and the acquires counter tells
// whether it happened.
struct Calls {
  std::atomic<int> reviews{0};
  std::atomic<int> acquires{0};
  std::atomic<bool> acquired_after_review{true};
};

// Stands in for the user who looks at the certificate. It counts the call before it answers, so a
// refused review is counted too, and the error it returns is the one the tests then expect in the
// Ended event.
class TestReview : public credentials::CertificateReview {
 public:
  TestReview(std::shared_ptr<Calls> calls, bool accept) : calls_(std::move(calls)), accept_(accept) {}
  std::expected<void, RdpError> review(const pin::CertificateFacts&) override {
    ++calls_->reviews;
    if (accept_) return {};
    return std::unexpected(RdpError::local_disconnect());
  }

 private:
  std::shared_ptr<Calls> calls_;
  bool accept_;
};

// Hands out a fixed password and notes whether a review had happened by then. An acquire that
// finds the review count at zero clears the shared flag for good, so one early request is enough
// to fail a test that checks it.
class TestCredentials : public credentials::CredentialSource {
 public:
  TestCredentials(std::shared_ptr<Calls> calls, std::string password)
      : calls_(std::move(calls)), password_(std::move(password)) {}
  std::expected<credentials::Secret, std::string> acquire() override {
    if (calls_->reviews == 0) calls_->acquired_after_review = false;
    ++calls_->acquires;
    // A copy is handed out, so password_ keeps its value and a second acquire would return the
    // same password.
    return credentials::Secret::copy_of(password_);
  }
  std::string label() const override { return "test"; }

 private:
  std::shared_ptr<Calls> calls_;
  std::string password_;
};

// Starts a session and collects its events.
struct EngineRun {
  // Declared first, so it exists when the constructor passes it on to the review and the
  // credentials.
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  std::optional<RdpSession> session;
  std::vector<RdpEvent> events;

  // With no stream given the engine opens its own TCP connection to the host and port in cfg. With
  // one given, the session runs over that stream instead. Destroying this object destroys the
  // session handle, which is why many tests put it in an inner block and count the engine's
  // threads after it.
  EngineRun(config::ConnectConfig cfg, std::string password, bool accept = true,
            std::unique_ptr<transport::Transport> stream = nullptr) {
    // Spawning can fail at once, for instance for an empty host. The error text goes into the
    // test's output then, and session stays empty.
    auto started = RdpSession::spawn_with_review_and_transport(
        std::move(cfg), std::make_unique<TestReview>(calls, accept),
        std::make_unique<TestCredentials>(calls, std::move(password)), std::move(stream));
    EXPECT_TRUE(started) << (started ? "" : started.error().display());
    if (started) session.emplace(std::move(*started));
  }

  // Collects events until `done` holds for one of them (true) or the time
  // runs out (false).
  bool until(const std::function<bool(const RdpEvent&)>& done, std::chrono::milliseconds within = 30s) {
    // The inner loop empties the queue without sleeping, and the outer one polls every 5 ms until
    // the deadline. Events are kept whether or not they match. The first match stops the loop and
    // leaves later events queued for the next call. `done` runs only when a new event has come, so
    // a condition over all collected events is checked again only with the next event.
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
      while (auto e = session->try_next_event()) {
        events.push_back(std::move(*e));
        if (done(events.back())) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // Waits for an Ended that has not been collected yet. Where an earlier until() may already have
  // stopped at it, the tests look it up with first() instead. The pointer leads into `events`, so
  // it holds only until more events are collected, because the vector may then move its elements.
  const session::event::Ended* ended(std::chrono::milliseconds within = 30s) {
    if (!until([](const RdpEvent& e) { return std::holds_alternative<session::event::Ended>(e); }, within)) {
      return nullptr;
    }
    return &std::get<session::event::Ended>(events.back());
  }
  // Returns the oldest collected event of type T, or null when there is none. It does not wait, so
  // an until() that brings the event in has to come before it. As with ended(), the pointer is to
  // be used before the next until().
  template <class T>
  const T* first() const {
    for (const auto& e : events) {
      if (const auto* t = std::get_if<T>(&e)) return t;
    }
    return nullptr;
  }
};

// A small fixed desktop on the loopback address. The pictures painted by the tests and their probe
// points rely on the 640 by 480 size. Tests that pass their own stream give port 0, as no address
// is dialled then.
config::ConnectConfig config_for(std::uint16_t port, config::RdpSecurity security, std::string user = "tester") {
  config::ConnectConfig cfg("127.0.0.1", std::move(user));
  cfg.port = port;
  cfg.width = 640;
  cfg.height = 480;
  cfg.security = security;
  return cfg;
}

// A TCP connection as a plain stream, the way a tunnel hands one over.
class SocketStream : public transport::Stream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  // The stream owns the descriptor. Whoever else holds its number, such as the time-out setter in
  // stream_to, may use it only while the stream lives.
  ~SocketStream() override { ::close(fd_); }
  std::expected<std::size_t, int> read(std::span<std::uint8_t> buffer) override {
    // A result of 0 is the peer's orderly close and is passed on as zero bytes, not as an error. A
    // receive time-out set on the socket comes back as -1, and so as an errno value.
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0) return std::unexpected(errno);
    return static_cast<std::size_t>(n);
  }
  std::expected<std::size_t, int> write(std::span<const std::uint8_t> bytes) override {
    // Without MSG_NOSIGNAL a write to a connection the peer has closed would raise SIGPIPE, whose
    // default action ends the whole test process. With it the write fails with EPIPE. A short
    // write returns the smaller count, and sending the rest is up to the caller.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) return std::unexpected(errno);
    return static_cast<std::size_t>(n);
  }
  // Nothing is buffered on this side, so there is nothing to push out.
  std::expected<void, int> flush() override { return {}; }
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::unique_ptr<transport::Transport> stream_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  auto stream = std::make_unique<SocketStream>(fd);
  // The transport takes the stream and a separate function that sets its read time-out. The
  // function holds the bare descriptor number because the stream itself has been moved away. The
  // transport owns the stream, so the number is good for as long as the transport is in use.
  return std::make_unique<transport::IoTransport>(
      std::move(stream), [fd](std::optional<std::chrono::milliseconds> timeout) -> std::expected<void, int> {
        // No time-out given means 15 s here. The milliseconds are split for timeval: 1500 ms
        // becomes 1 s and 500,000 microseconds, since the second field has to stay below one
        // million.
        const auto ms = timeout.value_or(std::chrono::seconds(15)).count();
        timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return std::unexpected(errno);
        return {};
      });
}

// A TCP connection whose reads wait at least 15 s for data, whatever
// time-out is set, until the first data came: as an SSH tunnel's stream
// waits through the jump host's log-in. It counts the reads that ended with
// nothing before that.
class FirstReadWaitsStream : public SocketStream {
 public:
  explicit FirstReadWaitsStream(int fd) : SocketStream(fd) {}
  std::expected<std::size_t, int> read(std::span<std::uint8_t> buffer) override {
    // Before the first data the wait is the larger of the set time-out and 15 s: a setting of 500
    // ms waits 15,000 ms, one of 20,000 ms keeps its 20,000. After that the set value counts
    // alone, so later reads return as quickly as the owner asked.
    const auto wait = first_data_.load() ? timeout_.load() : std::max<long long>(timeout_.load(), 15000);
    pollfd p{fd(), POLLIN, 0};
    // poll returns 0 only when the time ran out with nothing to read. Such a read is reported as
    // ETIMEDOUT, and counted only while no data has come yet. A readable socket, or one the peer
    // closed, goes on to the real read.
    if (::poll(&p, 1, static_cast<int>(wait)) == 0) {
      if (!first_data_.load()) ++*empty_before_data_;
      return std::unexpected(ETIMEDOUT);
    }
    auto n = SocketStream::read(buffer);
    // Zero bytes mean the peer closed, which is not data, so the flag stays as it was.
    if (n && *n > 0) first_data_.store(true);
    return n;
  }
  void set_timeout(std::optional<std::chrono::milliseconds> t) { timeout_.store(t.value_or(15s).count()); }
  // The counter is handed out as a shared_ptr so that a test can take it before it moves the
  // stream into the transport, and can still read it whatever has become of the stream.
  std::shared_ptr<std::atomic<int>> empty_reads() const { return empty_before_data_; }

 private:
  // The values are atomic because the time-out setter, the read and the test's own check need not
  // be on the same thread.
  std::atomic<long long> timeout_{500};
  std::atomic<bool> first_data_{false};
  std::shared_ptr<std::atomic<int>> empty_before_data_ = std::make_shared<std::atomic<int>>(0);
};

// TCP_NODELAY of this process's TCP connections to 127.0.0.1:`port`, one
// entry each.
std::vector<int> nodelay_towards(std::uint16_t port) {
  std::vector<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = -1;
    try {
      // Each entry's name is the number of an open descriptor. stoi throws on a name that is not a
      // number, and that entry is skipped.
      fd = std::stoi(entry.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // getpeername fails for files, pipes, listeners and sockets that are not connected, so those
    // drop out here. The port compared is the remote one, which picks the client's end of a
    // connection to the server. A listening socket on the same port has no peer and is not
    // counted.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET ||
        ntohs(peer.sin_port) != port) {
      continue;
    }
    int value = -1;
    socklen_t value_len = sizeof value;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &value_len) == 0) found.push_back(value);
  }
  return found;
}

// The BGRA pixel at (x, y) of the latest tile that covers it.
std::optional<std::uint32_t> pixel_at(const std::vector<RdpEvent>& events, std::uint32_t x, std::uint32_t y) {
  std::optional<std::uint32_t> found;
  // Walks the events oldest first and keeps overwriting the result, so where tiles overlap the
  // last one to arrive wins, as it would on the screen. The result stays empty when no tile has
  // covered the point so far, which differs from a black pixel.
  for (const auto& e : events) {
    const auto* batch = std::get_if<session::event::Tiles>(&e);
    if (!batch) continue;
    for (const auto& t : batch->tiles) {
      // The far edges are exclusive: a tile at x 100 with width 200 covers 100 to 299.
      if (x < t.x || y < t.y || x >= t.x + t.width || y >= t.y + t.height) continue;
      // Rows follow each other with no padding, four bytes a pixel. For a tile at (64, 64) of
      // width 64, the pixel at (70, 65) is one row down and six across, so it starts at byte (1 *
      // 64 + 6) * 4 = 280.
      const std::uint8_t* p = t.pixels.data() + (std::size_t{y - t.y} * t.width + (x - t.x)) * 4;
      // The bytes lie in the order blue, green, red, and the fourth is left out. The result reads
      // as 0xRRGGBB and can be compared directly with the colours given to the painters.
      found = std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
    }
  }
  return found;
}

// Compares blue, green and red one by one, so a large error in one channel cannot hide behind two
// exact ones. With a tolerance of 40, 0xD80A05 passes for 0xFF0000, as the differences are 39, 10
// and 5, while 0xD60000 does not, being 41 off in red.
bool near(std::uint32_t got, std::uint32_t want, int tolerance) {
  for (int shift : {0, 8, 16}) {
    const int a = static_cast<int>((got >> shift) & 0xff), b = static_cast<int>((want >> shift) & 0xff);
    if (std::abs(a - b) > tolerance) return false;
  }
  return true;
}

// Heap memory that counts what it hands out.
class CountingMemory final : public std::pmr::memory_resource {
 public:
  // Counts calls, not bytes, and is not lowered on release. It is atomic because the engine may
  // allocate on its own thread while the test reads.
  std::atomic<std::size_t> allocations{0};

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    ++allocations;
    return std::pmr::new_delete_resource()->allocate(bytes, alignment);
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override {
    std::pmr::new_delete_resource()->deallocate(p, bytes, alignment);
  }
  // Equality is identity here. A pmr container may take over another's buffer only when both
  // memories compare equal, so pixels cannot slip in from a different resource without an
  // allocation that is counted.
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

TEST(RdpSessionShadow, TlsConnectsAfterTheReviewAndDeliversThePaintedPicture) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  auto server = corvane_testkit::ShadowRdp::start_tls();
  // The whole screen is painted black first, so that the black probe further down has a known
  // colour too. sync() comes before the session starts, so the picture belongs to what the client
  // first sees.
  server->painter().fill(0, 0, 640, 480, 0x000000);
  server->painter().fill(100, 100, 200, 150, 0xFF0000);
  server->painter().fill(400, 300, 100, 100, 0x00FF00);
  server->painter().sync();
  auto memory = std::make_shared<CountingMemory>();
  {
    auto cfg = config_for(server->port(), config::RdpSecurity::TlsOnly);
    cfg.tile_memory = memory;
    EngineRun run(std::move(cfg), "unused");
    // Waiting for either event keeps a failed connection from using up the whole 30 s. The ASSERT
    // on Connected then prints the error of the Ended event that came instead.
    ASSERT_TRUE(run.until([](const RdpEvent& e) { return std::holds_alternative<session::event::Connected>(e) ||
                                                          std::holds_alternative<session::event::Ended>(e); }));
    const auto* cert = run.first<session::event::Certificate>();
    ASSERT_TRUE(cert);
    // The fingerprint reported to the owner has to be that of the certificate this very server
    // uses, as the server side computed it.
    EXPECT_EQ(cert->facts.sha256_hex(), server->pin_sha256());
    const auto* connected = run.first<session::event::Connected>();
    ASSERT_TRUE(connected) << std::get<session::event::Ended>(run.events.back()).error.display();
    EXPECT_FALSE(connected->nla);
    EXPECT_TRUE(connected->tls);
    EXPECT_EQ(connected->width, 640);
    EXPECT_EQ(connected->height, 480);
    EXPECT_EQ(run.calls->reviews, 1);
    EXPECT_TRUE(run.calls->acquired_after_review);
    // FreeRDP's channel threads carry the name of the thread that made them.
    EXPECT_GE(threads_named(session::THREAD_NAME), 1);
    // The engine's own TCP connection sends without Nagle's delay.
    EXPECT_EQ(nodelay_towards(server->port()), std::vector<int>{1});

    // The painted colours arrive (AVC420 through the graphics pipeline is
    // lossy: a tolerance).
    EXPECT_TRUE(run.until([&](const RdpEvent&) {
      auto red = pixel_at(run.events, 200, 175);
      auto green = pixel_at(run.events, 450, 350);
      return red && green && near(*red, 0xFF0000, 40) && near(*green, 0x00FF00, 40);
    }));
    // Every tile's pixels are in the memory the engine was given.
    std::size_t tiles = 0;
    for (const auto& e : run.events) {
      if (const auto* batch = std::get_if<session::event::Tiles>(&e)) {
        for (const auto& t : batch->tiles) {
          ++tiles;
          EXPECT_EQ(t.pixels.get_allocator().resource(), memory.get());
        }
      }
    }
    EXPECT_GT(tiles, 0u);
    // Each tile with pixels needs at least one allocation from the given memory, so the count
    // cannot be below the number of tiles. It may be higher, hence no equality.
    EXPECT_GE(memory->allocations.load(), tiles);
    // (200, 175) is the middle of the red rectangle, far from its edges, where lossy coding mixes
    // neighbouring colours. (20, 20) lies outside both rectangles and should have stayed black.
    auto red = pixel_at(run.events, 200, 175);
    auto black = pixel_at(run.events, 20, 20);
    ASSERT_TRUE(red && black);
    EXPECT_TRUE(near(*red, 0xFF0000, 40)) << std::hex << *red;
    EXPECT_TRUE(near(*black, 0x000000, 40)) << std::hex << *black;

    ASSERT_TRUE(run.session->send(session::command::Input{{input::MouseMove{10, 10}, input::Key{0, true, 0x00},
                                                           input::Key{0, false, 0x00}}}));
    // The shadow server opens no display-control channel: a resize is a note,
    // kept once however often it is asked for.
    ASSERT_TRUE(run.session->send(session::command::Resize{800, 600}));
    // The second request is there to show that the note is not repeated. The count of exactly 1
    // further down fails both for a missing note and for one note per request.
    ASSERT_TRUE(run.session->send(session::command::Resize{1024, 768}));
    // Commands are sent before the shutdown on the same session, so the end's telemetry can speak
    // of them.
    ASSERT_TRUE(run.session->send(session::command::Shutdown{}));
    const auto* ended = run.ended();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->error, RdpError::local_disconnect());
    EXPECT_TRUE(run.first<session::event::FrameDone>());
    EXPECT_EQ(ended->telemetry->end_reason, "local-disconnect");
    EXPECT_EQ(ended->telemetry->security, "tls");
    EXPECT_EQ(ended->telemetry->requested_security, "tls-only");
    // What TLS negotiated, as the TLS library names it.
    EXPECT_TRUE(ended->telemetry->tls_version == "TLSv1.2" || ended->telemetry->tls_version == "TLSv1.3")
        << ended->telemetry->tls_version.value_or("none");
    // The name has to be in the standard TLS_ form, whichever suite the two sides agreed on, so
    // the check does not depend on the TLS library's preferences.
    EXPECT_TRUE(ended->telemetry->cipher_suite && ended->telemetry->cipher_suite->starts_with("TLS_"))
        << ended->telemetry->cipher_suite.value_or("none");
    EXPECT_TRUE(ended->telemetry->connect_ms);
    EXPECT_TRUE(ended->telemetry->first_tiles_ms);
    EXPECT_FALSE(ended->telemetry->tiles_by_codec.empty());
    EXPECT_EQ(std::count(ended->telemetry->notes.begin(), ended->telemetry->notes.end(),
                         "the server never opened the MS-RDPEDISP display-control channel"),
              1);
    // Neither resize counts as a request made to the server, because there was no channel to send
    // one on. They show up only in the note.
    EXPECT_EQ(ended->telemetry->resize_requests, 0u);
    EXPECT_FALSE(ended->telemetry->display_control);
    // Nothing after the end; sending is refused.
    EXPECT_FALSE(run.session->try_next_event());
    std::this_thread::sleep_for(50ms);
    auto refused = run.session->send(session::command::Shutdown{});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "the connection dropped (session ended)");
  }
  // Checked after the inner block, where the handle has been destroyed. The engine's threads have
  // to be gone by then.
  EXPECT_EQ(threads_left(session::THREAD_NAME), 0);
}

TEST(RdpSessionShadow, NlaConnectionsAndTheirEnds) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  auto server = corvane_testkit::ShadowRdp::start_nla("tester", "s3cret");
  struct Case {
    const char* what;
    std::string password;
    bool accept;
    std::optional<RdpError> end;  // nullopt: connects
    int acquires;
  };
  // The last column tells how far a connection gets. A refused review stops before the password is
  // asked for, so acquires is 0. A wrong or an empty password is found out only after it was
  // acquired, so it is 1. The empty one has an error of its own, distinct from the server's
  // closing on a wrong one.
  const Case cases[] = {
      {"right password", "s3cret", true, std::nullopt, 1},
      // The shadow closes on a wrong password without a logon error.
      {"wrong password", "wrong", true, RdpError::transport("connection reset"), 1},
      {"review refused", "s3cret", false, RdpError::local_disconnect(), 0},
      {"empty password", "", true, RdpError::other("empty password"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EngineRun run(config_for(server->port(), config::RdpSecurity::Nla), c.password, c.accept);
    // Stops at whichever comes first, so the rows that connect and those that end share this wait.
    // For the rows that end, the Ended event is already collected here, which is why it is looked
    // up with first() below.
    ASSERT_TRUE(run.until([](const RdpEvent& e) { return std::holds_alternative<session::event::Connected>(e) ||
                                                          std::holds_alternative<session::event::Ended>(e); }));
    EXPECT_TRUE(run.first<session::event::Certificate>());
    EXPECT_EQ(run.calls->reviews, 1);
    EXPECT_EQ(run.calls->acquires, c.acquires);
    if (!c.end) {
      const auto* connected = run.first<session::event::Connected>();
      ASSERT_TRUE(connected) << std::get<session::event::Ended>(run.events.back()).error.display();
      EXPECT_TRUE(connected->nla);
      // Read from the live session, not from an Ended event, as this connection is still up.
      EXPECT_EQ(run.session->telemetry().security, "nla");
    } else {
      const auto* ended = run.first<session::event::Ended>();
      ASSERT_TRUE(ended);
      EXPECT_EQ(ended->error, *c.end) << ended->error.display();
      // An end must not be preceded by a Connected event, or the owner would have shown a session
      // that never logged on.
      EXPECT_FALSE(run.first<session::event::Connected>());
    }
  }
}

TEST(RdpSessionShadow, ConnectsOverAStreamTheOwnerGives) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  struct Case {
    const char* what;
    bool nla;
  };
  auto tls = corvane_testkit::ShadowRdp::start_tls();
  auto nla = corvane_testkit::ShadowRdp::start_nla("tester", "s3cret");
  tls->painter().fill(0, 0, 640, 480, 0x0000FF);
  tls->painter().sync();
  // Each server is started once and kept for its row. The password is passed in both rows, though
  // only the NLA server checks it.
  for (const auto& c : {Case{"tls", false}, Case{"nla", true}}) {
    SCOPED_TRACE(c.what);
    auto& server = c.nla ? *nla : *tls;
    {
      // No host to resolve: the stream is all there is.
      auto cfg = config_for(0, c.nla ? config::RdpSecurity::Nla : config::RdpSecurity::TlsOnly);
      // The .invalid name cannot be resolved and the port is 0. If the engine tried to connect by
      // itself the case would fail, so a Connected event shows that the given stream was used.
      cfg.host = "no-such.invalid";
      EngineRun run(std::move(cfg), "s3cret", true, stream_to(server.port()));
      ASSERT_TRUE(run.until([](const RdpEvent& e) { return std::holds_alternative<session::event::Connected>(e) ||
                                                            std::holds_alternative<session::event::Ended>(e); }));
      const auto* connected = run.first<session::event::Connected>();
      ASSERT_TRUE(connected) << std::get<session::event::Ended>(run.events.back()).error.display();
      EXPECT_EQ(connected->nla, c.nla);
      EXPECT_EQ(run.first<session::event::Certificate>()->facts.sha256_hex(), server.pin_sha256());
      // One relay thread is at work while the session lives. Its absence after the block shows
      // that the relay ends with the session and does not keep waiting on the stream.
      EXPECT_EQ(threads_named(session::RELAY_THREAD_NAME), 1);
      if (!c.nla) {
        EXPECT_TRUE(run.until([&](const RdpEvent&) {
          // The centre of a screen painted wholly in blue. The NLA server was not painted, so only
          // the TLS row looks at pixels.
          auto blue = pixel_at(run.events, 320, 240);
          return blue && near(*blue, 0x0000FF, 40);
        }));
      }
    }
    EXPECT_EQ(threads_left(session::RELAY_THREAD_NAME), 0);
    EXPECT_EQ(threads_left(session::RELAY_OUT_THREAD_NAME), 0);
    EXPECT_EQ(threads_left(session::THREAD_NAME), 0);
  }
}

// The relay carries FreeRDP's bytes to the stream while it waits in the
// stream's first read: the connection request goes out at once and that
// read returns the server's answer, never its time-out.
TEST(RdpSessionShadow, BytesGoBothWaysWhileTheFirstReadWaits) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  auto server = corvane_testkit::ShadowRdp::start_tls();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(server->port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  auto stream = std::make_unique<FirstReadWaitsStream>(fd);
  // The plain pointer is taken before the stream is moved into the transport, so the time-out
  // setter can still reach it. It stays valid because the transport owns both the stream and the
  // setter. The counter is taken early for the same reason.
  auto* raw = stream.get();
  const auto empty_reads = stream->empty_reads();
  auto transport = std::make_unique<transport::IoTransport>(
      std::move(stream), [raw](std::optional<std::chrono::milliseconds> t) -> std::expected<void, int> {
        raw->set_timeout(t);
        return {};
      });
  {
    EngineRun run(config_for(0, config::RdpSecurity::TlsOnly), "unused", true, std::move(transport));
    ASSERT_TRUE(run.until([](const RdpEvent& e) { return std::holds_alternative<session::event::Connected>(e) ||
                                                          std::holds_alternative<session::event::Ended>(e); }));
    ASSERT_TRUE(run.first<session::event::Connected>()) << std::get<session::event::Ended>(run.events.back()).error.display();
    // If the relay sent FreeRDP's request only after its first read returned, that read would wait
    // its full 15 s with the server waiting too, and would be counted. Zero shows that sending did
    // not wait for reading.
    EXPECT_EQ(empty_reads->load(), 0) << "a first read waited out its time-out for an answer to bytes the relay held";
    EXPECT_EQ(threads_named(session::RELAY_THREAD_NAME), 1);
    // Sending has a thread of its own, next to the one that reads, and both have to be there
    // during the session.
    EXPECT_EQ(threads_named(session::RELAY_OUT_THREAD_NAME), 1);
  }
  EXPECT_EQ(threads_left(session::RELAY_THREAD_NAME), 0);
  EXPECT_EQ(threads_left(session::RELAY_OUT_THREAD_NAME), 0);
}

TEST(RdpSessionShadow, EndsWithoutAServer) {
  // A listener that accepts and never answers.
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port was left at 0, so the kernel picks a free one and getsockname reads it back. Nothing
  // calls accept, yet the kernel completes the TCP handshake for connections in the backlog. The
  // client therefore connects, and then waits for a first answer that does not come.
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(silent, 4), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::uint16_t silent_port = ntohs(a.sin_port);

  struct Case {
    const char* host;
    std::uint16_t port;
    RdpError end;
  };
  // Three ends before any RDP answer: a name that does not resolve, a port where nothing listens,
  // and a server that stays silent. The first error carries a placeholder in place of the host
  // name. The third is reported as a TCP time-out although the TCP connection itself was made.
  const Case cases[] = {
      {"no-such.invalid", 3389, RdpError::dns("<redacted>")},
      {"127.0.0.1", static_cast<std::uint16_t>(corvane_testkit::free_tcp_port()), RdpError::tcp("ConnectionRefused")},
      {"127.0.0.1", silent_port, RdpError::tcp("TimedOut")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto cfg = config_for(c.port, config::RdpSecurity::Auto);
    cfg.host = c.host;
    EngineRun run(std::move(cfg), "pw");
    // Longer than the usual 30 s, to leave room for the engine's own time-outs in the silent case.
    const auto* ended = run.ended(40s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->error, c.end) << ended->error.display();
    // No certificate was received in any of the three cases, so there was nothing to review.
    EXPECT_EQ(run.calls->reviews, 0);
    EXPECT_EQ(ended->telemetry->end_reason, c.end.label());
  }
  ::close(silent);

  auto cfg = config_for(3389, config::RdpSecurity::Auto);
  // A host of blanks only counts as empty. It is refused by the spawn call itself, so the error
  // comes back directly instead of in an Ended event, and no engine thread is left behind.
  cfg.host = "  ";
  auto calls = std::make_shared<Calls>();
  auto refused = RdpSession::spawn_with_review_and_transport(std::move(cfg), std::make_unique<TestReview>(calls, true),
                                                             std::make_unique<TestCredentials>(calls, "pw"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), RdpError::other("empty host"));
  EXPECT_EQ(threads_left(session::THREAD_NAME), 0);
}

// Ending the session while its TCP connect waits gives the connect up at
// once: the handle's end does not wait for the connect's 10 s, and the
// waiting socket is gone from the machine's table.
TEST(RdpSessionEnd, WhileTheConnectWaitsTheConnectIsGivenUp) {
  corvane_testkit::UnansweredPort silent;
  auto cfg = config_for(silent.port(), config::RdpSecurity::Auto);
  // Held in an optional so that the test can destroy the session at a chosen moment and time it,
  // which a plain local would not allow.
  std::optional<EngineRun> run;
  run.emplace(std::move(cfg), "pw");
  // The session has to be inside its connect before it is ended. Without this wait the reset could
  // come before the connect started, and the test would pass without having tried the case.
  ASSERT_TRUE(corvane_testkit::eventually([&] { return silent.connect_waiting(); }, 5s));
  const auto ending = std::chrono::steady_clock::now();
  run.reset();
  const auto took = std::chrono::steady_clock::now() - ending;
  // 5 s lies well under the connect's 10 s limit, so an end that waits for the connect fails
  // clearly, and a slow machine still has room.
  EXPECT_LT(took, 5s) << "the end waited for the connect's own limit";
  std::fprintf(stderr, "the end took %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  // Asked after the reset. A connect left to run on in the background would still show here even
  // if the handle had returned quickly.
  EXPECT_FALSE(silent.connect_waiting());
  EXPECT_EQ(threads_left(session::THREAD_NAME), 0);
}

// ---------------------------------------------------------------- the test server

using nlohmann::json;

// The usual condition for the first wait of a test. The caller then asserts on Connected or looks
// at the Ended event.
bool connected_or_ended(const RdpEvent& e) {
  return std::holds_alternative<session::event::Connected>(e) || std::holds_alternative<session::event::Ended>(e);
}

TEST(RdpSessionTestServer, ConnectionsAsTheServerSeesThem) {
  auto tls = corvane_testkit::TestRdpServer::start_tls();
  auto nla = corvane_testkit::TestRdpServer::start_nla("tester", "s3cret");
  struct Case {
    const char* what;
    bool nla;
    bool stream;
    bool accept;
  };
  // Both kinds of security over both kinds of connection, then a refusal. The two servers are
  // shared by the rows, so what they report adds up over the test.
  const Case cases[] = {
      {"tls over tcp", false, false, true},
      {"nla over tcp", true, false, true},
      {"tls over a given stream", false, true, true},
      {"nla over a given stream", true, true, true},
      {"review refused", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& server = c.nla ? *nla : *tls;
    const std::size_t infos_before = server.seen("client-info").size();
    {
      auto cfg = config_for(c.stream ? 0 : server.port(),
                            c.nla ? config::RdpSecurity::Nla : config::RdpSecurity::TlsOnly);
      cfg.client_name = "corvane-test";
      EngineRun run(std::move(cfg), "s3cret", c.accept, c.stream ? stream_to(server.port()) : nullptr);
      ASSERT_TRUE(run.until(connected_or_ended));
      ASSERT_TRUE(run.first<session::event::Certificate>());
      EXPECT_EQ(run.first<session::event::Certificate>()->facts.sha256_hex(), server.pin_sha256());
      if (!c.accept) {
        const auto* ended = run.first<session::event::Ended>();
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->error, RdpError::local_disconnect());
        // With NLA the credentials are part of connecting. A count of 0 shows that the refusal
        // came before the engine asked for them.
        EXPECT_EQ(run.calls->acquires, 0);
        continue;
      }
      const auto* connected = run.first<session::event::Connected>();
      ASSERT_TRUE(connected) << std::get<session::event::Ended>(run.events.back()).error.display();
      EXPECT_EQ(connected->nla, c.nla);
      auto info = server.wait_for("client-info", [&](const json&) { return true; });
      ASSERT_TRUE(info);
      info = server.seen("client-info").back();
      EXPECT_EQ((*info)["username"], "tester");
      EXPECT_EQ((*info)["hostname"], "corvane-test");
      EXPECT_EQ((*info)["width"], 640);
      EXPECT_EQ((*info)["height"], 480);
      // config_for sets no keyboard layout, so 0x409 is the configuration's default as it arrives
      // at the server.
      EXPECT_EQ((*info)["keyboard_layout"], 0x409);
      // A relayed stream reports the loopback address as the client's.
      if (c.stream) {
        EXPECT_EQ((*info)["address"], "127.0.0.1");
      }
    }
    // The refused review sent no credentials, so the server saw no client.
    if (!c.accept) {
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(server.seen("client-info").size(), infos_before);
    }
    EXPECT_EQ(threads_left(session::THREAD_NAME), 0);
  }
}

// A TLS-only server's side of the first steps (testkit/scripts/
// rdp_tls_probe.py): what the client asked for, the TLS server name it sent
// and how many bytes it sent once the handshake was done.
class TlsProbe {
 public:
  TlsProbe() : ca_(certs_.path(), "rdp probe") {
    // The script gets the certificate and its key as files, so those must exist for as long as it
    // runs. The members are declared in the order directory, certificate authority, child.
    // Destruction goes the other way, so the child is gone before its files are removed.
    child_ = std::make_unique<corvane_testkit::BackgroundChild>(std::vector<std::string>{
        CORVANE_PYTHON, corvane_testkit::source_path("testkit/scripts/rdp_tls_probe.py").string(),
        ca_.cert_file().string(), ca_.key_file().string()});
    const auto line = child_->read_line();
    // The script's first line is the port it listens on. If none comes, port_ stays 0, and the
    // test checks for that before it goes on.
    if (line) port_ = static_cast<std::uint16_t>(std::stoi(*line));
  }
  std::uint16_t port() const { return port_; }
  // The report of the next connection that ended.
  std::optional<nlohmann::json> next() {
    // Each connection gives one line of JSON. The lines are read in order, so one call per
    // connection keeps a report matched with its case. An empty result means that no line came
    // within 30 s.
    const auto line = child_->read_line(30s);
    if (!line) return std::nullopt;
    return nlohmann::json::parse(*line);
  }

 private:
  corvane_testkit::TempDir certs_;
  corvane_testkit::TestCa ca_;
  std::unique_ptr<corvane_testkit::BackgroundChild> child_;
  std::uint16_t port_ = 0;
};

// The TLS server name is the host the connection was made for (none for an
// address), and a refused certificate ends the connection before any byte
// of the client's (its MCS request, its name, the user name) reaches a
// TLS-only server.
TEST(RdpSessionTlsServer, NamesTheHostAndSendsNothingAfterARefusedCertificate) {
  TlsProbe probe;
  ASSERT_NE(probe.port(), 0);
  struct Case {
    const char* host;
    bool accept;
    std::optional<std::string> sni;
  };
  // The first row against the second shows the name sent for a host and left out for an address.
  // The first against the third shows what a refusal changes, with everything else equal.
  const Case cases[] = {
      {"localhost", false, "localhost"},
      {"127.0.0.1", false, std::nullopt},
      {"localhost", true, "localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + (c.accept ? " accepted" : " refused"));
    auto cfg = config_for(probe.port(), config::RdpSecurity::TlsOnly);
    cfg.host = c.host;
    {
      EngineRun run(std::move(cfg), "s3cret", c.accept);
      // The accepted connection ends as well, since the probe is not a complete RDP server. That
      // is why all rows wait for Ended, and why only the refused ones check which error it was.
      const auto* ended = run.ended();
      ASSERT_TRUE(ended);
      ASSERT_TRUE(run.first<session::event::Certificate>());
      if (!c.accept) {
        EXPECT_EQ(ended->error, RdpError::local_disconnect());
        EXPECT_EQ(run.calls->acquires, 0);
      }
    }
    // Read after the session is gone, so the report covers all the bytes the client sent,
    // including any sent while it was closing.
    const auto report = probe.next();
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["requested"], 1) << "TLS only";
    EXPECT_EQ((*report)["handshake"], true);
    // A missing name is JSON null in the report, so the optional is mapped to null for the
    // comparison. An empty string would not pass for it.
    EXPECT_EQ((*report)["sni"], c.sni ? nlohmann::json(*c.sni) : nlohmann::json(nullptr));
    if (c.accept) {
      EXPECT_GT((*report)["app_bytes"].get<int>(), 0) << "an accepted certificate goes on to the MCS request";
    } else {
      EXPECT_EQ((*report)["app_bytes"], 0);
    }
    EXPECT_EQ(threads_left(session::THREAD_NAME), 0);
  }
}

TEST(RdpSessionServerName, IsTheHostUnlessItIsAnAddress) {
  namespace sn = session::server_name;
  EXPECT_EQ(sn::for_host("rdp.example.org"), "rdp.example.org");
  EXPECT_EQ(sn::for_host("desk"), "desk");
  EXPECT_EQ(sn::for_host("my_pc.corp."), "my_pc.corp.");
  // Not a name TLS can carry: the fixed one.
  for (const char* odd : {"two words", "desk..corp", "-desk", "desk-", "h\xc3\xb4te", "a|b"}) {
    EXPECT_EQ(sn::for_host(odd), std::string(sn::FALLBACK_NAME)) << odd;
  }
  // A label of a DNS name may have at most 63 characters. With 64 the fixed name is used, and with
  // 63 the host is kept, so the two lines test both sides of the limit.
  EXPECT_EQ(sn::for_host(std::string(64, 'a')), std::string(sn::FALLBACK_NAME));
  EXPECT_EQ(sn::for_host(std::string(63, 'a')), std::string(63, 'a'));
  EXPECT_EQ(sn::for_host("192.0.2.7"), std::nullopt);
  EXPECT_EQ(sn::for_host("2001:db8::1"), std::nullopt);
  // The brackets used around IPv6 addresses do not turn one into a name. Like the plain form, and
  // like an empty host, it gives no server name at all.
  EXPECT_EQ(sn::for_host("[2001:db8::1]"), std::nullopt);
  EXPECT_EQ(sn::for_host(""), std::nullopt);
}

TEST(RdpSessionTestServer, InputReachesTheServer) {
  auto server = corvane_testkit::TestRdpServer::start_tls();
  EngineRun run(config_for(server->port(), config::RdpSecurity::TlsOnly), "unused");
  ASSERT_TRUE(run.until(connected_or_ended));
  ASSERT_TRUE(run.first<session::event::Connected>());
  // Input is sent only once the server reports the session as activated, so that no event can be
  // lost to a connection still being set up.
  ASSERT_TRUE(server->wait_for("activated"));
  struct Case {
    const char* what;
    input::InputAction action;
    std::vector<json> seen;  // (event, flags, code) or (event, flags, x, y)
  };
  // The rows run in order over one session and build on each other. The first moves the pointer to
  // (100, 200), and the button and wheel rows, which carry no position, are expected there. In the
  // flags, 0x8000 is a button press and 0x1000 or 0x2000 names the left or right button, so a left
  // press is 0x9000 and a right release is 0x2000 alone. A new row that moves the pointer changes
  // what the mouse rows after it must expect.
  const Case cases[] = {
      {"move", input::MouseMove{100, 200}, {{{"event", "mouse"}, {"flags", 0x0800}, {"x", 100}, {"y", 200}}}},
      {"left press at the last position", input::MouseButton{0, true},
       {{{"event", "mouse"}, {"flags", 0x9000}, {"x", 100}, {"y", 200}}}},
      {"right release", input::MouseButton{1, false},
       {{{"event", "mouse"}, {"flags", 0x2000}, {"x", 100}, {"y", 200}}}},
      {"wheel away", input::Wheel{1}, {{{"event", "mouse"}, {"flags", 0x0278}, {"x", 100}, {"y", 200}}}},
      {"wheel towards, two notches", input::Wheel{-2},
       {{{"event", "mouse"}, {"flags", 0x0388}, {"x", 100}, {"y", 200}},
        {{"event", "mouse"}, {"flags", 0x0388}, {"x", 100}, {"y", 200}}}},
      {"scancode press", input::Scancode{0x1E, false, true}, {{{"event", "key"}, {"flags", 0x4000}, {"code", 0x1E}}}},
      {"extended release", input::Scancode{0x4B, true, false},
       {{{"event", "key"}, {"flags", 0x8100}, {"code", 0x4B}}}},
      {"shifted A press", input::Key{input::MOD_SHIFT, true, 0},
       {{{"event", "key"}, {"flags", 0x4000}, {"code", 0x2A}}, {{"event", "key"}, {"flags", 0x4000}, {"code", 0x1E}}}},
      {"shifted A release", input::Key{input::MOD_SHIFT, false, 0},
       {{{"event", "key"}, {"flags", 0x8000}, {"code", 0x1E}}, {{"event", "key"}, {"flags", 0x8000}, {"code", 0x2A}}}},
  };
  // A wheel event is 0x0200 plus a nine-bit signed amount of 120 for each notch. Away from the
  // user gives 0x0278, where 0x78 is 120. Towards the user, -120 in nine bits is 0x188, which
  // gives 0x0388, and two notches are sent as two events. For keys, 0x4000 goes with a press,
  // 0x8000 with a release and 0x0100 with an extended key. Shift (0x2A) goes down before the
  // letter and comes up after it, so the letter is typed with shift held.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string kind = c.seen[0]["event"];
    // The server's list grows over the whole test. Its length before the command marks where this
    // row's events start, and the slice taken below begins there.
    const std::size_t before = server->seen(kind).size();
    ASSERT_TRUE(run.session->send(session::command::Input{{c.action}}));
    std::vector<json> got;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (got.size() < c.seen.size() && std::chrono::steady_clock::now() < deadline) {
      const auto all = server->seen(kind);
      // The slice is taken afresh in each round instead of being added to, so no event is counted
      // twice. The loop stops once enough have come or after 10 s. The comparison then covers
      // number, order and contents.
      got.assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(got, c.seen);
  }
}

TEST(RdpSessionTestServer, ClipboardTextBothWays) {
  auto server = corvane_testkit::TestRdpServer::start_tls();
  auto cfg = config_for(server->port(), config::RdpSecurity::TlsOnly);
  cfg.clipboard_enabled = true;
  EngineRun run(std::move(cfg), "unused");
  ASSERT_TRUE(run.until(connected_or_ended));
  ASSERT_TRUE(run.first<session::event::Connected>());
  // Long format names and file streams; nothing owned at first.
  auto caps = server->wait_for("clip-caps");
  ASSERT_TRUE(caps);
  EXPECT_EQ((*caps)["flags"], 0x6);
  auto first = server->wait_for("clip-formats");
  ASSERT_TRUE(first);
  // The client announces an empty list at the start, so the server does not take it for the owner
  // of some earlier text.
  EXPECT_TRUE((*first)["formats"].empty());

  // The server's copy reaches the owner with bare line ends.
  server->command({{"cmd", "clip-offer-text"}, {"text", "from the server\r\nline 2 \u00e9\U0001F600"}});
  // Format 13 is Windows' CF_UNICODETEXT. The client asks for the data as soon as the text is
  // offered. The text has a character outside the basic plane, so a surrogate pair has to survive
  // the way through UTF-16.
  EXPECT_TRUE(server->wait_for("clip-data-request", [](const json& e) { return e["format"] == 13; }));
  ASSERT_TRUE(run.until([](const RdpEvent& e) { return std::holds_alternative<session::event::RemoteClipboardText>(e); }));
  EXPECT_EQ(run.first<session::event::RemoteClipboardText>()->text, "from the server\nline 2 \u00e9\U0001F600");

  // The owner's text is announced, and pasted on the server with CR LF.
  ASSERT_TRUE(run.session->send(session::command::ClipboardText{"from the client\nsecond"}));
  EXPECT_TRUE(server->wait_for("clip-formats", [](const json& e) {
    return e["formats"].size() == 1 && e["formats"][0]["id"] == 13;
  }));
  server->command({{"cmd", "clip-request-text"}});
  auto pasted = server->wait_for("clip-data");
  ASSERT_TRUE(pasted);
  // The owner's bare line feed has become CR LF, the line end Windows programs expect. This is the
  // reverse of the change made to the server's text above.
  EXPECT_TRUE((*pasted)["ok"]);
  EXPECT_EQ((*pasted)["text"], "from the client\r\nsecond");

  // The server's own text copied back is not offered to it again, and
  // turned off the clipboard sends an empty list: the session takes the two
  // in order, so the next list the server sees is the empty one.
  const std::size_t lists = server->seen("clip-formats").size();
  // The text is sent with CR LF, although the owner was given it with bare line feeds. It still
  // has to be recognised as the server's own, so the comparison must not depend on the line ends.
  ASSERT_TRUE(run.session->send(session::command::ClipboardText{"from the server\r\nline 2 \u00e9\U0001F600"}));
  ASSERT_TRUE(run.session->send(session::command::SetClipboardEnabled{false}));
  std::vector<json> seen_lists;
  EXPECT_TRUE(corvane_testkit::eventually(
      [&] {
        seen_lists = server->seen("clip-formats");
        return seen_lists.size() > lists && seen_lists.back()["formats"].empty();
      },
      10s))
      << "no empty list after the clipboard was turned off";
  // Exactly one list more than before. Had the server's text been offered back to it, that list
  // would have come before the empty one and the count would be two higher.
  EXPECT_EQ(seen_lists.size(), lists + 1) << "the server's own text was offered to it again";
  // The server's paste is refused.
  server->command({{"cmd", "clip-request-text"}});
  EXPECT_TRUE(server->wait_for("clip-data", [](const json& e) { return e["ok"] == false; }));
  const auto t = run.session->telemetry();
  // One announcement, for the client's own text. Neither the text that was held back nor the empty
  // lists are counted.
  EXPECT_EQ(t.clipboard_announcements, 1u);
  EXPECT_EQ(t.clipboard_texts_received, 1u);
}

// Two lower-case digits a byte, high half first, so 0x0A gives "0a". This is the form in which the
// test server takes and reports binary data, so the strings can be compared as they are.
std::string hex(const std::vector<std::uint8_t>& bytes) {
  static const char* DIGITS = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(DIGITS[b >> 4]);
    out.push_back(DIGITS[b & 15]);
  }
  return out;
}

// The server's file contents: byte i of file n is (7 i + n) mod 256.
std::vector<std::uint8_t> server_file(std::size_t size, std::size_t n) {
  std::vector<std::uint8_t> out(size);
  // The cast keeps the low eight bits: for file 0, byte 37 is 259 and becomes 3. Adding the file's
  // number gives the files different contents, so data put into the wrong file would be noticed.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + n);
  return out;
}

std::optional<clipboard_payload::ClipboardPayload> received(clipboard_payload::ClipboardQueue& queue,
                                                            std::chrono::milliseconds within = 10s) {
  // Polls the queue until something has come, or returns nothing once the time is up. When one
  // round yields several payloads only the newest is returned and the others are dropped, so a
  // test should wait for one transfer before it starts the next.
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    auto got = queue.take_received();
    if (!got.empty()) return std::move(got.back());
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

TEST(RdpSessionTestServer, ClipboardImagesAndFilesBothWays) {
  namespace payload = clipboard_payload;
  auto server = corvane_testkit::TestRdpServer::start_tls();
  auto cfg = config_for(server->port(), config::RdpSecurity::TlsOnly);
  cfg.clipboard_enabled = true;
  // A shared handle to the queue is kept before cfg is moved into the session. The test takes
  // received payloads from it and offers its own through it.
  auto queue = cfg.clipboard;
  EngineRun run(std::move(cfg), "unused");
  ASSERT_TRUE(run.until(connected_or_ended));
  ASSERT_TRUE(run.first<session::event::Connected>());
  ASSERT_TRUE(server->wait_for("clip-formats"));

  // The server's files arrive whole, fetched in chunks of at most 64 KiB.
  server->command({{"cmd", "clip-offer-files"},
                   {"files", json::array({{{"name", "big.bin"}, {"size", 150'000}}, {{"name", "small.txt"}, {"size", 5}}})}});
  auto files = received(*queue);
  ASSERT_TRUE(files);
  const auto& got = std::get<payload::Files>(files->content).files;
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "big.bin");
  EXPECT_EQ(got[0].data, server_file(150'000, 0));
  EXPECT_EQ(got[1].name, "small.txt");
  EXPECT_EQ(got[1].data, server_file(5, 1));
  // The server reports each request on its own line, which may come after
  // the answer the client already holds: wait for the last one's.
  ASSERT_TRUE(server->wait_for("clip-contents-request", [](const json& e) { return e["length"] == 5; }));
  std::vector<int> lengths;
  for (const auto& e : server->seen("clip-contents-request")) lengths.push_back(e["length"]);
  // 150,000 bytes are two full chunks of 65,536 and a rest of 18,928. The small file follows in a
  // single request of 5. The order also shows that the first file is finished before the second
  // begins.
  EXPECT_EQ(lengths, (std::vector<int>{65'536, 65'536, 18'928, 5}));

  // A list with a folder in it is not fetched at all.
  server->command({{"cmd", "clip-offer-files"},
                   {"files", json::array({{{"name", "a.txt"}, {"size", 3}}, {{"name", "dir"}, {"directory", true}}})}});
  EXPECT_TRUE(server->wait_for("clip-data-request", [](const json& e) { return e["format"] == 0xC08A; }));
  EXPECT_FALSE(received(*queue, 1s));
  // Still the four requests of the transfer before: three for the big file and one for the small
  // one. The plain file next to the folder was not fetched either.
  EXPECT_EQ(server->seen("clip-contents-request").size(), 4u);

  // The server's DIB arrives as a PNG of the same pixels.
  std::vector<std::uint8_t> dib(40 + 8, 0);
  // A header of 40 bytes, 2 pixels wide, 1 high, one plane, 24 bits a pixel. Two pixels take 6
  // bytes, and a DIB row is padded to a multiple of 4, hence 8 bytes after the header. Byte 40 is
  // the first pixel's blue. The second pixel starts at 43, so byte 44 is its green. The two pixels
  // differ, so swapped pixels or channels would show.
  dib[0] = 40, dib[4] = 2, dib[8] = 1, dib[12] = 1, dib[14] = 24, dib[40] = 0xFF, dib[44] = 0x80;
  server->command({{"cmd", "clip-offer-dib"}, {"hex", hex(dib)}});
  auto image = received(*queue);
  ASSERT_TRUE(image);
  // Converted back, the picture has to equal the original in every byte, header and padding
  // included.
  EXPECT_EQ(payload::png_to_dib(std::get<payload::Image>(image->content).png), dib);

  // The owner's image is offered as DIB and PNG.
  ASSERT_TRUE(queue->offer({payload::Image{*payload::dib_to_png(dib)}}));
  EXPECT_TRUE(server->wait_for("clip-formats", [](const json& e) {
    return e["formats"].size() == 2 && e["formats"][0]["id"] == 8 && e["formats"][1]["name"] == "PNG";
  }));
  server->command({{"cmd", "clip-request"}, {"format", 8}});
  auto pasted = server->wait_for("clip-data", [](const json& e) { return e["format"] == 8; });
  ASSERT_TRUE(pasted);
  // The owner offered a PNG and the server asked for format 8, CF_DIB, so the picture was
  // converted on the way and had to come out unchanged.
  EXPECT_EQ((*pasted)["hex"], hex(dib));

  // The owner's files: the list, then ranges and the size.
  ASSERT_TRUE(queue->offer({payload::Files{{{"r.txt", {1, 2, 3, 4, 5}}}}}));
  auto announced = server->wait_for("clip-formats", [](const json& e) {
    return e["formats"].size() == 1 && e["formats"][0]["name"] == "FileGroupDescriptorW";
  });
  ASSERT_TRUE(announced);
  // The file list is a registered format, and its number is known only from the announcement. It
  // is taken from there and used in the request.
  const int list_id = (*announced)["formats"][0]["id"];
  server->command({{"cmd", "clip-request"}, {"format", list_id}});
  auto list = server->wait_for("clip-data", [&](const json& e) { return e["format"] == list_id; });
  ASSERT_TRUE(list);
  ASSERT_EQ((*list)["files"].size(), 1u) << list->dump();
  EXPECT_EQ((*list)["files"][0]["name"], "r.txt");
  EXPECT_EQ((*list)["files"][0]["size"], 5);
  struct Read {
    int flags;
    int position;
    int length;
    bool ok;
    std::string hex;
  };
  // Flag 2 asks for a range of bytes and flag 1 for the size. The range from 1 of length 3 gives
  // 02 03 04. The size is answered as 8 bytes, lowest first, so 5 is 05 and seven zeros. A range
  // that starts at the file's end succeeds with no bytes. A request for 65,537 bytes, one more
  // than 64 KiB, is refused.
  const Read reads[] = {
      {2, 1, 3, true, "020304"}, {1, 0, 8, true, "0500000000000000"}, {2, 5, 10, true, ""}, {2, 0, 65'537, false, ""},
  };
  int stream = 10;
  for (const auto& r : reads) {
    SCOPED_TRACE(r.hex);
    // Each request gets a number of its own, so the wait below finds the answer to this request
    // and not one to an earlier read.
    ++stream;
    server->command({{"cmd", "clip-request-contents"},
                     {"stream", stream},
                     {"index", 0},
                     {"flags", r.flags},
                     {"position", r.position},
                     {"length", r.length}});
    auto answer = server->wait_for("clip-contents", [&](const json& e) { return e["stream"] == stream; });
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["ok"], r.ok);
    EXPECT_EQ((*answer)["hex"], r.hex);
  }
}

// The float samples of one queued block as values.
std::vector<float> floats_of(const audio::AudioBlock& block) {
  // Four bytes a sample. The copy goes through memcpy because the block holds plain bytes, which
  // need not be aligned for float.
  std::vector<float> out(block.bytes.size() / 4);
  std::memcpy(out.data(), block.bytes.data(), out.size() * 4);
  return out;
}

TEST(RdpSessionTestServer, SoundReachesTheAudioQueue) {
  auto server = corvane_testkit::TestRdpServer::start_tls();
  auto cfg = config_for(server->port(), config::RdpSecurity::TlsOnly);
  auto queue = cfg.audio;
  EngineRun run(std::move(cfg), "unused");
  ASSERT_TRUE(run.until(connected_or_ended));
  ASSERT_TRUE(run.first<session::event::Connected>());
  // FreeRDP's sound client takes every PCM format the server offers (it can
  // convert them); the handler's rules decide what reaches the queue.
  auto formats = server->wait_for("sound-formats");
  ASSERT_TRUE(formats);
  std::vector<int> rates;
  // The rates are kept in the server's order, so the comparison also fails for a format that is
  // missing or out of place.
  for (const auto& f : (*formats)["formats"]) rates.push_back(f["rate"]);
  EXPECT_EQ(rates, (std::vector<int>{48000, 22050, 44100}));

  // 48,000 frames a second are 48 a millisecond, so 500 ms give 24,000 frames. With two channels
  // that makes 48,000 samples.
  constexpr std::size_t TONE_MS = 500, FRAMES = 48 * TONE_MS;
  server->command({{"cmd", "tone"}, {"rate", 48000}, {"ms", TONE_MS}});
  // Taken as it plays: the queue keeps only the newest eight blocks.
  std::vector<float> samples;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (samples.size() < FRAMES * 2 && std::chrono::steady_clock::now() < deadline) {
    // Taking empties the queue, and the blocks are joined in the order they came. A block lost or
    // taken twice would shift the samples after it, and the comparison with the sine below would
    // fail.
    for (const auto& block : queue->take()) {
      EXPECT_EQ(block.sample_rate, 48000u);
      EXPECT_EQ(block.channels, 2u);
      const auto f = floats_of(block);
      samples.insert(samples.end(), f.begin(), f.end());
    }
    std::this_thread::sleep_for(10ms);
  }
  auto sent = server->wait_for("tone");
  ASSERT_TRUE(sent);
  ASSERT_EQ((*sent)["frames"], FRAMES) << sent->dump();
  // Must hold before the loop below, which indexes the samples up to the last frame.
  ASSERT_EQ(samples.size(), FRAMES * 2);
  // The 440 Hz sine the server wrote, both channels, sample for sample.
  for (std::size_t i = 0; i < FRAMES; i += 37) {
    // The server's samples are 16-bit integers, so the expected sine is rounded first and then
    // divided by 32,768. Dividing by a power of two is exact in float, which is why the values can
    // be compared for equality. The peak of 16,000 becomes 0.48828125. A step of 37 frames does
    // not divide the wave's period, so the points checked fall on many different phases.
    const float want = static_cast<float>(std::lround(16000.0 * std::sin(2.0 * M_PI * 440.0 * i / 48000))) / 32768.0f;
    ASSERT_EQ(samples[2 * i], want) << i;
    ASSERT_EQ(samples[2 * i + 1], want) << i;
  }

  // A 22,050 Hz stream is not one the handler offers: no block of it.
  server->command({{"cmd", "tone"}, {"rate", 22050}, {"ms", 200}});
  auto other = server->wait_for("tone", [](const json& e) { return e.value("rate", 0) == 22050; });
  ASSERT_TRUE(other);
  // 200 ms at 22,050 Hz are 4,410 frames: the server did send them. Only then does an empty queue,
  // after some time for them to arrive, show that they were dropped on the client's side.
  EXPECT_EQ((*other)["frames"], 4410) << other->dump();
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(queue->take().empty());
}

TEST(RdpSessionTestServer, ShutdownWhileStreamingLeavesNoEngineThread) {
  auto server = corvane_testkit::TestRdpServer::start_tls();
  {
    auto cfg = config_for(server->port(), config::RdpSecurity::TlsOnly);
    cfg.clipboard_enabled = true;
    auto queue = cfg.audio;
    EngineRun run(std::move(cfg), "unused");
    ASSERT_TRUE(run.until(connected_or_ended));
    ASSERT_TRUE(run.first<session::event::Connected>());
    ASSERT_TRUE(server->wait_for("sound-formats"));
    // Five seconds of sound are asked for, far more than the wait below needs, so playback is
    // still going on when the session is destroyed.
    for (int i = 0; i < 5; ++i) server->command({{"cmd", "tone"}, {"rate", 48000}, {"ms", 1000}});
    server->command({{"cmd", "clip-offer-text"}, {"text", "streaming"}});
    ASSERT_TRUE(run.session->send(session::command::Input{{input::MouseMove{1, 1}, input::Wheel{3}}}));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (queue->take().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    // The handle goes with sound, clipboard and input in flight.
  }
  EXPECT_EQ(threads_left(session::THREAD_NAME), 0);
  EXPECT_EQ(threads_left(session::RELAY_THREAD_NAME), 0);
  // The server has to see the connection end as well, not only the client's threads.
  EXPECT_TRUE(server->wait_for("disconnected"));
}

// A connection to the test server that is up and activated.
struct ServerRun {
  // The order of the members matters. The server is started first because run's initialiser needs
  // its port, and it is destroyed last, so the session ends while its server is still there.
  std::unique_ptr<corvane_testkit::TestRdpServer> server = corvane_testkit::TestRdpServer::start_tls();
  EngineRun run{config_for(server->port(), config::RdpSecurity::TlsOnly), "unused"};
  ServerRun() {
    EXPECT_TRUE(run.until(connected_or_ended));
    EXPECT_TRUE(run.first<session::event::Connected>());
    // The wait for activation comes after Connected, as the client may report its connection
    // before the server is ready for commands that draw or send notices.
    EXPECT_TRUE(server->wait_for("activated"));
  }
};

TEST(RdpSessionTestServer, ResizeObservedAtTheServer) {
  ServerRun r;
  // The layout goes out once the server opened display control.
  ASSERT_TRUE(r.server->wait_for("display-control"));
  struct Case {
    std::uint16_t width, height;
  };
  for (const auto& c : {Case{1280, 720}, Case{1920, 1080}, Case{800, 600}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    ASSERT_TRUE(r.run.session->send(session::command::Resize{c.width, c.height}));
    // The widths of the three cases differ, so matching on the width finds this request's layout
    // and not one from a case before.
    auto layout = r.server->wait_for("layout", [&](const json& e) {
      return e["monitors"].size() == 1 && e["monitors"][0]["width"] == c.width;
    });
    ASSERT_TRUE(layout);
    const auto& m = (*layout)["monitors"][0];
    EXPECT_EQ(m["height"], c.height);
    EXPECT_EQ(m["left"], 0);
    EXPECT_EQ(m["top"], 0);
    EXPECT_EQ(m["flags"], 1);  // primary
    EXPECT_EQ(m["desktop_scale"], 100);
  }
  const auto t = r.run.session->telemetry();
  EXPECT_TRUE(t.display_control);
  // Each of the three requests reached the server and was counted. The notes must not hold the
  // complaint about a missing display-control channel that the shadow server's test expects.
  EXPECT_EQ(t.resize_requests, 3u);
  EXPECT_TRUE(std::none_of(t.notes.begin(), t.notes.end(), [](const std::string& n) {
    return n.find("display-control") != std::string::npos;
  }));
}

// Paints at the test server and waits for its answer.
void paint(corvane_testkit::TestRdpServer& server, const char* cmd, std::uint32_t x, std::uint32_t y, std::uint32_t w,
           std::uint32_t h, std::uint32_t color) {
  // Answers of earlier paints stay in the list, so its length before the command tells a new
  // answer from an old one. The function returns void because gtest's ASSERT macros need that.
  const std::size_t before = server.seen("painted").size();
  server.command({{"cmd", cmd}, {"x", x}, {"y", y}, {"width", w}, {"height", h}, {"color", color}});
  ASSERT_TRUE(corvane_testkit::eventually([&] { return server.seen("painted").size() > before; }, 10s));
  const auto answer = server.seen("painted").back();
  ASSERT_FALSE(answer.contains("error")) << answer.dump();
}

// The pixels of legacy bitmap updates arrive exactly as the server sent them.
TEST(RdpSessionTestServer, PaintedColoursArriveExactly) {
  ServerRun r;
  paint(*r.server, "paint", 0, 0, 640, 480, 0x000000);
  struct Case {
    const char* what;
    std::uint32_t x, y, w, h, color;
    std::uint32_t probe_x, probe_y;
  };
  // The probes sit on edges and corners, where an error of one pixel shows. Red spans x 100 to 299
  // and y 100 to 249, and is probed at (299, 249). The mixed colour has three different channel
  // values, so a swap of two channels would be seen. The 8 pixels at x 632 end exactly at the last
  // column, 639.
  const Case cases[] = {
      {"red", 100, 100, 200, 150, 0xFF0000, 299, 249},
      {"green", 400, 300, 100, 100, 0x00FF00, 400, 300},
      {"blue", 10, 400, 30, 30, 0x0000FF, 20, 410},
      {"mixed", 300, 20, 70, 70, 0x123456, 369, 89},
      {"white one pixel", 5, 5, 1, 1, 0xFFFFFF, 5, 5},
      {"touching the right edge", 632, 200, 8, 10, 0xABCDEF, 639, 209},
      {"touching the bottom right", 600, 470, 40, 10, 0x804020, 639, 479},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    paint(*r.server, "paint", c.x, c.y, c.w, c.h, c.color);
    // paint() returns once the server has answered and takes no events from the session. The tile
    // is therefore still to be collected here, and its event is what makes the condition be
    // checked.
    EXPECT_TRUE(r.run.until(
        [&](const RdpEvent&) { return pixel_at(r.run.events, c.probe_x, c.probe_y) == c.color; }, 10s))
        << std::hex << pixel_at(r.run.events, c.probe_x, c.probe_y).value_or(0xFFFFFFFF);
  }
  // Just outside each rectangle the black stays.
  EXPECT_EQ(pixel_at(r.run.events, 99, 100), 0x000000u);
  // One pixel right of and below the red rectangle, whose last pixel is (299, 249). The point
  // before it lies one to its left, and the next one is just left of the rectangle at x 632.
  EXPECT_EQ(pixel_at(r.run.events, 300, 250), 0x000000u);
  EXPECT_EQ(pixel_at(r.run.events, 631, 200), 0x000000u);

  // A bitmap reaching past the right edge: its inside part arrives, no tile
  // reaches beyond the width, and nothing wraps onto the start of the rows
  // below.
  paint(*r.server, "paint-raw", 630, 100, 40, 4, 0x4488CC);
  EXPECT_TRUE(r.run.until([&](const RdpEvent&) { return pixel_at(r.run.events, 639, 103) == 0x4488CCu; }, 10s));
  // The bitmap covers x 630 to 669, so 30 pixels of each row lie outside. Written on without a
  // limit, those of row 100 would land at x 0 to 29 of row 101, and those of row 103 in row 104.
  // The two probes are the first and the last place where that would show.
  EXPECT_EQ(pixel_at(r.run.events, 0, 101), 0x000000u);
  EXPECT_EQ(pixel_at(r.run.events, 29, 104), 0x000000u);
  for (const auto& e : r.run.events) {
    if (const auto* batch = std::get_if<session::event::Tiles>(&e)) {
      for (const auto& t : batch->tiles) {
        // Checked over all tiles of the test and not only the last ones, so a tile that was too
        // wide at any time fails here.
        EXPECT_LE(t.x + t.width, 640u);
        EXPECT_LE(t.y + t.height, 480u);
        EXPECT_EQ(t.codec, tiles::TileCodec::LegacyBitmap);
      }
    }
  }
}

TEST(RdpSessionTestServer, ServerResizeReactivatesAtTheNewSize) {
  ServerRun r;
  r.server->command({{"cmd", "resize"}, {"width", 1920}, {"height", 1080}});
  auto resized = r.server->wait_for("resized");
  ASSERT_TRUE(resized);
  ASSERT_FALSE(resized->contains("error")) << resized->dump();
  ASSERT_TRUE(r.run.until([](const RdpEvent& e) { return std::holds_alternative<session::event::Reactivated>(e); }));
  // The size the engine reported at the connection, then the new one.
  std::vector<std::pair<int, int>> sizes;
  for (const auto& e : r.run.events) {
    if (const auto* s = std::get_if<session::event::Resized>(&e)) sizes.emplace_back(s->width, s->height);
  }
  // Exactly two sizes in this order: a third entry would mean that the owner was told of one
  // change twice.
  EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>{{640, 480}, {1920, 1080}}));
  const auto* reactivated = r.run.first<session::event::Reactivated>();
  EXPECT_EQ(reactivated->width, 1920);
  EXPECT_EQ(reactivated->height, 1080);
  // The server's own view: the client has to have activated again with the new width, not merely
  // have reported it.
  ASSERT_TRUE(r.server->wait_for("activated", [](const json& e) { return e["width"] == 1920; }));
  const auto t = r.run.session->telemetry();
  EXPECT_EQ(t.desktop_size, "1920x1080");
  EXPECT_EQ(t.deactivations, 1u);
  EXPECT_EQ(t.reactivations, 1u);

  // The whole new desktop is drawn into: its far corner arrives exactly.
  paint(*r.server, "paint", 1800, 1000, 120, 80, 0x336699);
  // The rectangle starts at (1800, 1000) and is 120 by 80, so its last pixel is (1919, 1079), the
  // desktop's far corner. A picture buffer left at 640 by 480 could not hold it.
  EXPECT_TRUE(r.run.until([&](const RdpEvent&) { return pixel_at(r.run.events, 1919, 1079) == 0x336699u; }, 10s));
  EXPECT_EQ(pixel_at(r.run.events, 1800, 1000), 0x336699u);
}

TEST(RdpSessionTestServer, LogonNoticeIsReportedOnce) {
  struct Case {
    const char* type;
    bool logged_on;
  };
  // The extended notice carries cookies or errors, not the logon itself.
  const Case cases[] = {{"logon", true}, {"long", true}, {"plain", true}, {"extended", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    ServerRun r;
    r.server->command({{"cmd", "logon-notice"}, {"type", c.type}});
    auto sent = r.server->wait_for("logon-notice");
    ASSERT_TRUE(sent);
    ASSERT_FALSE(sent->contains("error")) << sent->dump();
    // A paint after it: once its tile arrived, the notice was handled too.
    paint(*r.server, "paint", 0, 0, 8, 8, 0x010203);
    ASSERT_TRUE(r.run.until([&](const RdpEvent&) { return pixel_at(r.run.events, 0, 0) == 0x010203u; }, 10s));
    // The condition is false for each event, so this only collects for 200 ms. A second report of
    // the same logon arriving late would then be in the list and make the count wrong.
    r.run.until([](const RdpEvent&) { return false; }, 200ms);
    // Counted instead of merely looked for, as the test is about a notice being reported exactly
    // once, or not at all for the extended kind.
    EXPECT_EQ(std::count_if(r.run.events.begin(), r.run.events.end(),
                            [](const RdpEvent& e) { return std::holds_alternative<session::event::LoggedOn>(e); }),
              c.logged_on ? 1 : 0);
  }
}

TEST(RdpSessionTestServer, ErrorInfoNamesTheEnd) {
  struct Case {
    std::uint32_t code;
    RdpError end;
  };
  // Three codes have an error of their own choosing in the engine, among them 0x100 for licensing.
  // The last row shows the fallback, where the text is the one FreeRDP has for the code.
  const Case cases[] = {
      {0x00000001, RdpError::server_disconnected("server initiated disconnect")},
      {0x0000000B, RdpError::server_disconnected("user initiated disconnect")},
      {0x00000100, RdpError::licensing_failed()},
      {0x00000003, RdpError::server_disconnected(freerdp_get_error_info_string(0x00000003))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    ServerRun r;
    r.server->command({{"cmd", "error-info"}, {"code", c.code}});
    auto sent = r.server->wait_for("error-info");
    ASSERT_TRUE(sent);
    ASSERT_FALSE(sent->contains("error")) << sent->dump();
    // Nothing is shut down by the test. The server's notice alone has to lead to the end, and to
    // its reason.
    const auto* ended = r.run.ended();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->error, c.end) << ended->error.display();
    EXPECT_EQ(ended->telemetry->end_reason, c.end.label());
  }
}

// ---------------------------------------------------------------- xrdp

// xrdp needs its unpacked package and root for its mount namespace.
#define REQUIRE_XRDP()                                                            \
  do {                                                                            \
    CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);                    \
    CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Root);                    \
    if (const auto why = corvane_testkit::XrdpPeer::missing()) {                  \
      if (corvane_testkit::on_ci()) FAIL() << *why;                               \
      GTEST_SKIP() << *why;                                                       \
    }                                                                             \
  } while (0)

TEST(RdpSessionXrdp, TlsShowsTheDesktopAndNlaIsRefused) {
  REQUIRE_XRDP();
  auto server = corvane_testkit::XrdpPeer::start();
  server->painter().fill(0, 0, 640, 480, 0x000000);
  server->painter().fill(100, 100, 200, 150, 0xFF0000);
  server->painter().fill(400, 300, 100, 100, 0x00FF00);
  // This square fills x 600 to 639 and y 440 to 479, so its last pixel is the desktop's far
  // corner, which is one of the probes below.
  server->painter().fill(600, 440, 40, 40, 0x123456);
  server->painter().sync();
  {
    EngineRun run(config_for(server->port(), config::RdpSecurity::TlsOnly), "unused");
    ASSERT_TRUE(run.until(connected_or_ended));
    const auto* cert = run.first<session::event::Certificate>();
    ASSERT_TRUE(cert);
    EXPECT_EQ(cert->facts.sha256_hex(), server->pin_sha256());
    const auto* connected = run.first<session::event::Connected>();
    ASSERT_TRUE(connected) << std::get<session::event::Ended>(run.events.back()).error.display();
    EXPECT_TRUE(connected->tls);
    EXPECT_FALSE(connected->nla);
    EXPECT_EQ(run.calls->reviews, 1);
    EXPECT_TRUE(run.calls->acquired_after_review);
    // Through VNC and xrdp's bitmap updates the colours stay exact.
    struct Probe {
      std::uint32_t x, y, color;
    };
    const Probe probes[] = {{200, 175, 0xFF0000}, {450, 350, 0x00FF00}, {639, 479, 0x123456}, {20, 20, 0x000000}};
    EXPECT_TRUE(run.until([&](const RdpEvent&) {
      // All four probes have to hold at the same moment, after the same event. The loop afterwards
      // repeats them one at a time, so a failure names the point and the colour that was found.
      return std::all_of(std::begin(probes), std::end(probes),
                         [&](const Probe& p) { return pixel_at(run.events, p.x, p.y) == p.color; });
    }));
    for (const auto& p : probes) {
      EXPECT_EQ(pixel_at(run.events, p.x, p.y), p.color) << p.x << "," << p.y;
    }
    ASSERT_TRUE(run.session->send(session::command::Shutdown{}));
    const auto* ended = run.ended();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->error, RdpError::local_disconnect());
    EXPECT_EQ(ended->telemetry->security, "tls");
    // No frame came through the graphics pipeline, so the picture was drawn from bitmap updates,
    // which is why exact colours can be asked for here.
    EXPECT_EQ(ended->telemetry->gfx_frames, 0u);
  }
  {
    // xrdp speaks TLS alone here: a client asking for NLA only is refused in
    // the negotiation, before any certificate or credential.
    EngineRun run(config_for(server->port(), config::RdpSecurity::Nla), "pw");
    const auto* ended = run.ended();
    ASSERT_TRUE(ended);
    // Only the kind of error is compared. The text that goes with a negotiation failure is not
    // part of what this test fixes, so an empty one serves to get the label.
    EXPECT_EQ(ended->error.label(), RdpError::negotiation("").label()) << ended->error.display();
    EXPECT_EQ(run.calls->reviews, 0);
    EXPECT_EQ(run.calls->acquires, 0);
  }
  EXPECT_EQ(threads_left(session::THREAD_NAME), 0);
}

TEST(RdpSessionXrdp, ClipboardTextBothWaysThroughTheXClipboard) {
  REQUIRE_XRDP();
  auto server = corvane_testkit::XrdpPeer::start();
  auto cfg = config_for(server->port(), config::RdpSecurity::TlsOnly);
  cfg.clipboard_enabled = true;
  EngineRun run(std::move(cfg), "unused");
  ASSERT_TRUE(run.until(connected_or_ended));
  ASSERT_TRUE(run.first<session::event::Connected>())
      << std::get<session::event::Ended>(run.events.back()).error.display();

  // VNC carries ISO-8859-1 text: the X side's bytes are ISO-8859-1. x11vnc
  // exchanges the X cut buffer with its viewer (it makes no window to own
  // or ask for CLIPBOARD under Xvfb here), and passes on nothing of the X
  // side in a viewer's first 15 seconds.
  // Text copied on xrdp's desktop reaches the owner.
  const auto copied = server->x().run(
      {"/bin/sh", "-c", "printf 'copied on the desktop \\351\\350' | /usr/bin/xclip -selection buffer-cut -i"});
  // Stops here with the tool's own output if the copy failed, since the long wait below would then
  // only run out.
  ASSERT_EQ(copied.exit_code, 0) << copied.err;
  ASSERT_TRUE(run.until(
      [](const RdpEvent& e) {
        // Other clipboard texts may come first, so the wait goes on until the expected one is
        // there. The octal \351 and \350 are the ISO-8859-1 bytes for the two accented letters,
        // and the owner has to get them as UTF-8. The limit of 60 s leaves room for the 15 quiet
        // seconds.
        const auto* text = std::get_if<session::event::RemoteClipboardText>(&e);
        return text && text->text == "copied on the desktop \u00e9\u00e8";
      },
      60s))
      << server->log();

  // The owner's text can be pasted on xrdp's desktop.
  ASSERT_TRUE(run.session->send(session::command::ClipboardText{"from the engine \u00fc"}));
  std::string pasted;
  // The buffer is read again in each round until the new text has replaced the one copied before.
  // The last letter left the engine as two bytes of UTF-8 and has to be the single byte 0xFC here.
  EXPECT_TRUE(corvane_testkit::eventually([&] {
    pasted = server->x().run({"/usr/bin/xclip", "-selection", "buffer-cut", "-o"}).out;
    return pasted == "from the engine \xfc";
  }, 20s)) << pasted << server->log();
}

}  // namespace
