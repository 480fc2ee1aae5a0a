// The host runtime itself in the test's process, on the fake host platform
// with its real LAN server on 127.0.0.1 and the test relay, and viewers of
// the viewer core's real parts connecting to it.
//
// The runtime fixes the process's state directory at its first start, so
// every test of this program shares one directory (set before the first
// test) and starts from the keys it clears; each test starts its own
// runtime and tears it down.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <random>
#include <string>

#include "corvane_core/base64.h"
#include "corvane_core/channel_sync.h"
#include "corvane_core/crypto.h"
#include "corvane_core/identity.h"
#include "corvane_core/rosters.h"
#include "corvane_core/storage.h"
#include "corvane_host_runtime/host_runtime.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/fake_host_platform.h"
#include "corvane_testkit/io_thread.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/test_relay.h"
#include "corvane_testkit/viewer_connection.h"

namespace runtime_fixture {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace hr = corvane_host_runtime::host_runtime;
namespace storage = corvane_core::storage;
using namespace std::chrono_literals;

// The process's state directory, made once and kept until the program ends.
inline const fs::path& state_dir() {
  static const fs::path dir = [] {
    static corvane_testkit::TempDir root;
    auto path = root.path() / "corvane-agent";
    storage::set_state_dir(path);
    return path;
  }();
  return dir;
}

// A viewer's identity, paired with the host (and on the test relay) or not.
struct ViewerIdentity {
  std::string device_id;
  corvane_core::crypto::KeyPair keys;
};

class Runtime : public ::testing::Test {
 protected:
  void SetUp() override {
    state_dir();
    platform_.reset();
    for (const char* key : {"lan-port", "relay-url"}) {
      std::error_code ec;
      fs::remove(state_dir() / key, ec);
    }
    ASSERT_TRUE(storage::write_state("relay-url", relay_.ws_url()));
    auto keys = corvane_core::crypto::load_or_generate_keypair();
    ASSERT_TRUE(keys);
    host_public_key_.assign(keys->public_key.begin(), keys->public_key.end());
    auto id = storage::get_or_create_device_id();
    ASSERT_TRUE(id);
    host_id_ = *id;
    // The wake-on-connect state is the process's: each test starts anew.
    {
      std::lock_guard lock(hr::WAKE_ON_CONNECT.mu);
      hr::WAKE_ON_CONNECT.value = {};
    }
    hr::clear_error();
  }

  void TearDown() override {
    if (running_.valid()) stop();
    platform_.reset();
  }

  // Starts the runtime and waits until it accepts on the LAN and its relay
  // connection is up.
  void start(hr::HostRuntimeConfig config = {}) {
    config.state_dir = state_dir();
    running_ = net::co_spawn(host_io_.executor(), hr::start_with_config(std::move(config)), net::use_future);
    ASSERT_TRUE(corvane_testkit::eventually(
        [] {
          const auto s = hr::status_snapshot();
          return s.accepting && s.relay == hr::RelayState::Connected;
        },
        10s))
        << hr::status_json(hr::status_snapshot());
    const auto port = storage::read_state("lan-port");
    ASSERT_TRUE(port);
    lan_url_ = "ws://127.0.0.1:" + *port + "/ws";
  }

  // Teardown through the command channel, then the end of the start.
  void stop() {
    auto [done_tx, done_rx] = corvane_core::channel::oneshot<std::monostate>();
    ASSERT_EQ(hr::UI_CMD_TX.push(hr::UiCmd::Teardown{std::move(done_tx)}), hr::UiCmdSlot::Push::Sent);
    EXPECT_TRUE(done_rx.recv_timeout(10s)) << "no teardown completion";
    ASSERT_EQ(running_.wait_for(10s), std::future_status::ready);
    const auto ended = running_.get();
    EXPECT_TRUE(ended) << ended.error();
  }

  // A viewer the host has paired (and the test relay counts as paired).
  ViewerIdentity paired_viewer() {
    auto viewer = unpaired_viewer();
    EXPECT_TRUE(storage::add_paired_client_with_origin(viewer.device_id,
                                                       corvane_core::base64::encode(viewer.keys.public_key),
                                                       "Test Viewer", storage::PairingOrigin::Code));
    relay_.command("pair " + host_id_ + " " + viewer.device_id);
    return viewer;
  }

  static ViewerIdentity unpaired_viewer() {
    static std::mt19937_64 rng{std::random_device{}()};
    ViewerIdentity viewer;
    viewer.device_id = "viewer-" + std::to_string(rng() % 1'000'000'000);
    viewer.keys = corvane_core::crypto::generate_keypair().value();
    return viewer;
  }

  corvane_testkit::ViewerConnectOptions options(const ViewerIdentity& viewer, bool relay = false) const {
    corvane_testkit::ViewerConnectOptions o;
    o.url = relay ? relay_.ws_url() : lan_url_;
    o.relay = relay;
    o.host_id = host_id_;
    o.client_device_id = viewer.device_id;
    o.pinned_host_key = host_public_key_;
    o.private_key.assign(viewer.keys.private_key.begin(), viewer.keys.private_key.end());
    o.reassembler_seed = 0x5eed;
    return o;
  }

  // Runs a coroutine on the viewers' thread and waits for its result.
  template <class T>
  T on_viewer(net::awaitable<T> work) {
    return net::co_spawn(viewer_io_.executor(), std::move(work), net::use_future).get();
  }


 public:
  // A connection made, used and destroyed on the viewers' thread.
  class Viewer {
   public:
    Viewer(Runtime& rt, corvane_testkit::ViewerConnectOptions o) : rt_(rt) {
      rt_.on_viewer([](Viewer* self, corvane_testkit::ViewerConnectOptions opts) -> net::awaitable<int> {
        self->conn_ = std::make_unique<corvane_testkit::ViewerConnection>(self->rt_.viewer_io_.executor(), std::move(opts));
        co_return 0;
      }(this, std::move(o)));
    }
    ~Viewer() {
      rt_.on_viewer([](Viewer* self) -> net::awaitable<int> {
        co_await self->conn_->close();
        self->conn_.reset();
        co_return 0;
      }(this));
    }
    Viewer(const Viewer&) = delete;
    Viewer& operator=(const Viewer&) = delete;

    corvane_testkit::ViewerOutcome establish() {
      return rt_.on_viewer([](corvane_testkit::ViewerConnection* c) -> net::awaitable<corvane_testkit::ViewerOutcome> {
        co_return co_await c->establish();
      }(conn_.get()));
    }
    std::optional<std::vector<std::uint8_t>> ping(std::uint64_t t) {
      return rt_.on_viewer(
          [](corvane_testkit::ViewerConnection* c, std::uint64_t payload) -> net::awaitable<std::optional<std::vector<std::uint8_t>>> {
            co_return co_await c->ping(payload, 10s);
          }(conn_.get(), t));
    }
    std::optional<corvane_viewer_core::receive::ReceiveOutput> next_message(std::chrono::milliseconds timeout) {
      return rt_.on_viewer(
          [](corvane_testkit::ViewerConnection* c,
             std::chrono::milliseconds within) -> net::awaitable<std::optional<corvane_viewer_core::receive::ReceiveOutput>> {
            co_return co_await c->next_message(within);
          }(conn_.get(), timeout));
    }
    using Media = std::variant<corvane_viewer_core::receive::Video, corvane_viewer_core::receive::VideoConfig>;
    std::optional<Media> next_media(std::chrono::milliseconds timeout) {
      return rt_.on_viewer([](corvane_testkit::ViewerConnection* c,
                              std::chrono::milliseconds within) -> net::awaitable<std::optional<Media>> {
        co_return co_await c->next_media(within);
      }(conn_.get(), timeout));
    }
    // Runs `f` with the connection on the viewers' thread.
    template <class F>
    auto with(F f) {
      using R = decltype(f(std::declval<corvane_testkit::ViewerConnection&>()));
      return rt_.on_viewer([](corvane_testkit::ViewerConnection* c, F work) -> net::awaitable<R> { co_return work(*c); }(
          conn_.get(), std::move(f)));
    }
    void end() {
      with([](corvane_testkit::ViewerConnection& c) {
        c.end();
        return 0;
      });
    }

   private:
    Runtime& rt_;
    std::unique_ptr<corvane_testkit::ViewerConnection> conn_;
  };

 protected:
  // The session as the status shows it, once it streams.
  std::optional<hr::SessionStatus::Streaming> streaming_within(std::chrono::milliseconds within = 5s) {
    std::optional<hr::SessionStatus::Streaming> live;
    corvane_testkit::eventually(
        [&] {
          const auto s = hr::status_snapshot();
          if (const auto* l = std::get_if<hr::SessionStatus::Streaming>(&s.session.value)) live = *l;
          return live.has_value();
        },
        within);
    return live;
  }
  static bool idle_within(std::chrono::milliseconds within = 5s) {
    return corvane_testkit::eventually(
        [] { return !std::holds_alternative<hr::SessionStatus::Streaming>(hr::status_snapshot().session.value); },
        within);
  }

  corvane_testkit::FakeHostPlatform& platform_ = corvane_testkit::fake_host_platform();
  corvane_testkit::TestRelay relay_;
  corvane_testkit::IoThread host_io_;
  corvane_testkit::IoThread viewer_io_;
  std::future<std::expected<void, std::string>> running_;
  std::string host_id_;
  std::vector<std::uint8_t> host_public_key_;
  std::string lan_url_;
};

}  // namespace runtime_fixture
