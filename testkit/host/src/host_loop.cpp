/*
 * Runs a session driver as a live host over the LAN, a relay or both. run() takes inbound items
 * from one bounded channel, passes them to the driver, and carry_out() turns the returned actions
 * into sent frames, file and image work or report lines. Between items a timer wakes the loop for
 * driver deadlines and file ticks. Tailnet checks leave the loop for a blocking task and come back
 * through carry_out(). All of it shares one State, which run() keeps alive with its own pointer.
 */
#include "corvane_testkit/host_loop.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane_core/crypto.h"
#include "corvane_core/identity.h"
#include "corvane_core/io/runtime.h"
#include "corvane_core/ip_address_asio.h"
#include "corvane_core/random.h"
#include "corvane_host_core/control.h"
#include "corvane_host_core/io/lan.h"
#include "corvane_host_core/io/relay.h"
#include "corvane_host_core/io/state_roster_store.h"
#include "corvane_host_core/io/transport.h"
#include "corvane_host_core/pairing.h"
#include "corvane_host_runtime/blob_clipboard.h"
#include "corvane_host_runtime/blob_files.h"
#include "corvane_proto/message_type.h"
#include "corvane_testkit/hex.h"
#include "corvane_testkit/recording_injector.h"

namespace corvane_testkit {

namespace net = boost::asio;
namespace sd = corvane_host_core::session_driver;
namespace ht = corvane_host_core::transport;
namespace bf = corvane_host_runtime::blob_files;
namespace bc = corvane_host_runtime::blob_clipboard;
namespace tw = corvane_host_core::tailscale_whois;
namespace rt = corvane_core::runtime;

// The loop's file and image tick.
constexpr std::chrono::milliseconds FILE_TICK{10};

// Member order matters here: the constructor hands the roster to the driver, so the roster must be
// declared, and thus built, first.
struct HostLoop::State {
  State(net::any_io_executor ex, sd::HostIdentity identity, HostLoopOptions opts)
      : executor(std::move(ex)),
        driver(std::move(identity), sd::DriverConfig{}, roster, corvane_core::random::system_random()),
        options(std::move(opts)) {
    driver.set_display_info(corvane_host_core::control::build_display_info(1920, 1080, "Main", 960, 540));
    // A verifier opens the tailnet pairing door, as a verified host's runtime does.
    if (options.tailnet) {
      sd::DriverConfig config;
      config.tailnet_door = true;
      driver.set_config(config);
    }
    if (options.files) {
      auto provider = options.files();
      // This config starts from defaults and replaces the one set above as a whole, so the tailnet
      // door has to be worked out again here or turning files on would reset it.
      sd::DriverConfig config;
      config.tailnet_door = options.tailnet != nullptr;
      config.file_transfer_allowed = true;
      config.interactive_user_present = true;
      config.provider_can_browse = provider && provider->supports_browse();
      config.file_caps = 0x02 | 0x04;
      driver.set_config(config);
      files.emplace("", std::move(provider), bf::Gates{true, true, true}, 0, 0);
    }
  }

  // Seals and routes what the file service or the image exchange answered.
  void send_out(const bf::Outbound& out) {
    namespace mt = corvane_proto::msg_type;
    for (const auto& [type, body] : out) {
      // Blob messages occupy one contiguous type range and have their own builder; types outside
      // it go out as file-service messages. The builder may give no frame, and then that answer is
      // dropped.
      const bool blob = type >= mt::BLOB_OFFER && type <= mt::BLOB_ABORT;
      auto frame = blob ? driver.build_blob_send(type, body) : driver.build_fs_send(type, body);
      if (frame) route(frame->route, frame->frame);
    }
  }

  void file_tick() {
    if (files) send_out(files->tick(bc::now_ms()));
    if (images) send_out(images->tick(bc::now_ms()));
  }

  void trace(const corvane_proto::Bytes& frame) {
    // The two leading bytes are read by index, so frames shorter than that are skipped.
    if (options.trace_frames && frame.size() >= 2) {
      report("in " + std::to_string(frame[0]) + " " + std::to_string(frame[1]));
    }
  }

  void report(const std::string& event) {
    if (options.report) options.report(event);
  }

  // Carries out actions in the order the driver listed them. Replies built here go straight to
  // route(), so they leave ahead of any Send that comes later in the same list.
  void carry_out(const sd::Actions& actions) {
    for (const auto& a : actions) {
      if (const auto* s = a.get_if<sd::Action::Send>()) {
        route(s->route, s->frame);
      } else if (const auto* e = a.get_if<sd::Action::SessionEstablished>()) {
        // The hash is optional; without one the report line ends in an empty last field.
        const auto hash = driver.session_handshake_hash();
        report("established " + e->session_id + " " + e->client_id + " " + (hash ? to_hex(*hash) : std::string()));
        // The file service lives as long as the state and is told of each new session, while the
        // image exchange is built afresh. The fs-session line is reported last, when both can take
        // frames.
        if (files) {
          files->begin_session(e->session_id, 0, driver.session_peer_blob_level());
          images.emplace(e->session_id, bc::image_limits(false));
          report("fs-session " + e->session_id);
        }
      } else if (const auto* p = a.get_if<sd::Action::E2ePing>()) {
        report("ping " + to_hex(p->body));
        if (auto pong = driver.build_e2e_pong_send(p->body)) route(pong->route, pong->frame);
      } else if (const auto* ended = a.get_if<sd::Action::SessionEnded>()) {
        report("ended " + ended->session_id);
        // The file service is shut down but kept, so that a later session can begin on it; the
        // image exchange is dropped, and blob frames then no longer reach it.
        if (files) files->shutdown();
        images.reset();
      } else if (const auto* fs = a.get_if<sd::Action::FsFrame>()) {
        if (files) {
          files->set_class(0);
          // The peer's level is read from the driver again before each request, so the service
          // answers by the current value rather than the one from session start.
          files->set_peer_caps(driver.session_peer_blob_level());
          send_out(files->on_request(fs->frame));
        }
      } else if (const auto* bl = a.get_if<sd::Action::BlobFrame>()) {
        bf::Outbound out;
        if (files) out = files->on_blob_at(bl->frame, bc::now_ms());
        // File transfers and images share the blob frame types. The file service sees the frame
        // first; the image exchange gets it only if that gave no answer and no file send or
        // receive is present. Without the second check, a file frame that needs no reply would be
        // taken for part of an image.
        if (out.empty() && images && !(files && (files->send_present() || files->recv_present()))) {
          out = images->on_frame(bl->frame, bc::now_ms()).out;
        }
        send_out(out);
      } else if (const auto* refused = a.get_if<sd::Action::FsRefused>()) {
        if (auto frame = driver.build_fs_send(corvane_proto::msg_type::FS_ERROR, refused->body)) {
          route(frame->route, frame->frame);
        }
      } else if (const auto* held = a.get_if<sd::Action::HoldPairingConfirm>()) {
        report("pairing-held " + held->client_device_id + " " + to_hex(held->client_key));
      } else if (a.is<sd::Action::SendVirtualDisplayStatus>()) {
        if (auto st = driver.virtual_display_status(std::nullopt, corvane_host_core::control::viewer_added_slots())) {
          route(st->route, st->frame);
        }
      } else if (a.is<sd::Action::SendHostDirectPaths>()) {
        if (auto dp = driver.build_host_direct_paths_send({})) route(dp->route, dp->frame);
      } else if (const auto* v = a.get_if<sd::Action::TailnetVerifyRequest>()) {
        verify_tailnet(*v);
      }
    }
  }

  // What the verifier said about a tailnet confirm's peer.
  struct TailnetAnswers {
    tw::VerifyAnswer first;
    std::expected<tw::SelfIdentity, tw::WhoisError> self;
    std::optional<tw::PinnedIdentity> pinned;
    std::optional<tw::VerifyAnswer> recheck;  // only for an auto-pair
  };

  void verify_tailnet(const sd::Action::TailnetVerifyRequest& request) {
    // The verifier needs the peer's socket address, which only the LAN server can give. Without a
    // verifier, a server or a known address the request is dropped and no action follows.
    if (!options.tailnet || !lan) return;
    const auto peer = lan->peer_sock_addr(request.route.conn_id());
    if (!peer) return;
    tailnet_tasks.push_back(rt::spawn(executor, "corvane_testkit::host_loop", "tailnet verify",
                                      judge_tailnet(weak_self, request, corvane_core::ip::from_asio(*peer))));
  }

  // Asks the verifier off the loop, then gives the driver the result. It holds a weak pointer
  // while waiting, so a slow check does not keep the state alive, and the parameters are taken by
  // value because the caller's references end before the coroutine does.
  static net::awaitable<void> judge_tailnet(std::weak_ptr<State> weak, sd::Action::TailnetVerifyRequest request,
                                            corvane_core::ip::Endpoint address) {
    std::shared_ptr<tw::TailnetVerifier> verifier;
    // The strong pointer lasts for this one statement; the verifier's own shared pointer is what
    // the blocking work keeps.
    if (auto self = weak.lock()) verifier = self->options.tailnet;
    if (!verifier) co_return;
    const auto claim = request.confirm.claim;
    // Named work and awaitable: g++ 12 destroys a lambda temporary inside a
    // co_await expression twice.
    auto work = [verifier, address, claim] {
      // The self identity starts as an error, so an early return below reads as a failed check to
      // the code after the await.
      TailnetAnswers out{verifier->verify_peer(address), std::unexpected(tw::WhoisError{}), std::nullopt, std::nullopt};
      if (!out.first || !out.first->peer()) return out;
      out.self = verifier->self_identity();
      if (!out.self) return out;
      out.pinned = verifier->pinned_identity();
      // A verdict with a value is an objection to pairing automatically. No value means the
      // pre-check passed, and then the peer is asked about a second time for the driver to compare
      // when it completes the pairing.
      if (!corvane_host_core::pairing::tailnet_auto_pair_verdict(out.first, *out.self, out.pinned, claim)) {
        out.recheck = verifier->verify_peer(address);
      }
      return out;
    };
    auto asked = rt::spawn_blocking(std::move(work));
    const TailnetAnswers answers = co_await std::move(asked);
    const auto self = weak.lock();
    // The state may have gone or the loop may have stopped during the wait, so both are checked
    // again before the driver is touched. A failed answer, one without a peer or a missing self
    // identity ends the request here.
    if (!self || self->stopped || !answers.first || !answers.first->peer() || !answers.self) co_return;
    const auto now = std::chrono::steady_clock::now();
    // No second answer means the pre-check objected, so the confirm is held for a decision instead
    // of being paired.
    if (!answers.recheck) {
      self->carry_out(self->driver.begin_tailnet_hold(request, *answers.first, *answers.self, now));
    } else {
      self->carry_out(self->driver.complete_tailnet_auto_pair(request, *answers.first, *answers.self, answers.pinned,
                                                              *answers.recheck, now));
    }
  }

  // Sends to the transport the frame's route names. If that transport is not running, the frame is
  // dropped without an error.
  void route(const sd::Source& to, const corvane_proto::Bytes& frame) {
    if (to.is_lan()) {
      if (lan) lan->send_to(to.conn_id(), frame);
    } else if (relay) {
      relay->send(frame);
    }
  }

  net::any_io_executor executor;
  corvane_host_core::roster_store::StateRosterStore roster;
  sd::SessionDriver driver;
  HostLoopOptions options;
  RecordingInjector injector;
  std::optional<ht::lan::LanServer> lan;
  std::optional<ht::relay::RelayClient> relay;
  std::optional<bf::FileService> files;
  std::optional<bc::ClipboardBlobs> images;
  std::vector<rt::TaskHandle<rt::Unit>> tailnet_tasks;
  // Lets member functions hand a weak pointer to coroutines. It is empty inside the constructor,
  // since the shared pointer does not exist until make_shared returns.
  std::weak_ptr<State> weak_self;
  ht::InboundSender inbound_tx;
  ht::InboundReceiver inbound_rx;
  bool stopped = false;
};

HostLoop::HostLoop(net::any_io_executor executor, sd::HostIdentity identity, HostLoopOptions options)
    : state_(std::make_shared<State>(std::move(executor), std::move(identity), std::move(options))) {
  state_->weak_self = state_;
}

HostLoop::~HostLoop() {
  // A run() still in progress holds its own pointer to the state, so destroying this object need
  // not destroy the relay client; it is shut down explicitly.
  if (state_->relay) state_->relay->shutdown();
}

sd::SessionDriver& HostLoop::driver() { return state_->driver; }

void HostLoop::stop() {
  // The flag ends the loop at its next check and makes pending tailnet checks drop their results;
  // closing the receiver is for a loop that is waiting for input.
  state_->stopped = true;
  state_->inbound_rx.close();
}

void HostLoop::arm_relay_pairing(const std::string& code) {
  auto& s = *state_;
  // The code is installed before it is announced, so a viewer's quick answer finds the driver
  // ready. The relay client exists once run() has started it; called earlier, this installs the
  // code but announces nothing.
  s.driver.install_pairing(corvane_host_core::pairing::PairingState{code, std::chrono::steady_clock::now()});
  const auto& id = s.driver.identity();
  if (s.relay) {
    s.relay->send(corvane_host_core::control::build_pairing_init_relay(id.device_id, id.host_name, id.platform,
                                                                      id.noise_public_key, code));
  }
}

net::awaitable<void> HostLoop::run() {
  using namespace net::experimental::awaitable_operators;
  // This copy keeps the state alive for as long as the coroutine runs, even if the HostLoop is
  // destroyed first.
  auto s = state_;
  auto [tx, rx] = corvane_core::channel::bounded<ht::HostInbound>(ht::INBOUND_CAPACITY);
  s->inbound_rx = std::move(rx);
  if (s->options.lan) {
    auto server = ht::lan::LanServer::start(s->executor, std::nullopt, tx);
    // The relay has not been started at this point, so leaving early has nothing to shut down.
    if (!server) {
      s->report("lan-failed " + server.error().message());
      co_return;
    }
    s->lan.emplace(std::move(*server));
    s->report("lan-port " + std::to_string(s->lan->port()));
  }
  if (s->options.relay_url) {
    const auto& id = s->driver.identity();
    s->relay.emplace(ht::relay::RelayClient::spawn(s->executor, *s->options.relay_url,
                                                   {id.device_id, id.host_name, id.platform, "0.0.103"},
                                                   tx));
  }
  // Drops the loop's own sender. The receiver could otherwise never report Disconnected, because
  // one sender would always be left after the transports had let go of theirs.
  tx = ht::InboundSender();

  net::steady_timer ticker(s->executor);
  auto next_file_tick = std::chrono::steady_clock::now() + FILE_TICK;
  auto file_tick_if_due = [&](std::chrono::steady_clock::time_point now) {
    // The next tick is counted from the time of this one, not from when it was due, so a late loop
    // does not run a burst of missed ticks.
    if (!s->files || s->options.silent || now < next_file_tick) return;
    s->file_tick();
    next_file_tick = now + FILE_TICK;
  };
  while (!s->stopped) {
    auto item = s->inbound_rx.try_recv();
    if (!item) {
      if (item.error() == corvane_core::channel::RecvError::Disconnected) break;
      // The driver says when it next has work; the file tick comes every
      // 10 ms while a file service runs.
      auto deadline = s->driver.next_deadline().value_or(std::chrono::steady_clock::time_point::max());
      if (s->files) deadline = std::min(deadline, next_file_tick);
      ticker.expires_at(deadline);
      const auto woke =
          co_await (s->inbound_rx.wait_ready() || ticker.async_wait(net::as_tuple(net::use_awaitable)));
      if (woke.index() == 1 && !s->options.silent) {
        const auto now = std::chrono::steady_clock::now();
        // The timer may have fired for the file tick alone, so the driver's deadline is checked
        // again. With the driver due in 40 ms and files in 10 ms, the first wake runs just the
        // file tick.
        const auto due = s->driver.next_deadline();
        if (due && now >= *due) s->carry_out(s->driver.tick(now));
        file_tick_if_due(now);
      }
      // Waking up does not deliver an item, so the loop goes back to try_recv() whatever ended the
      // wait.
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    // Also checked when an item is at hand, since a steady flow of frames would keep the loop from
    // ever waiting on the timer.
    file_tick_if_due(now);
    if (const auto* f = item->get_if<ht::HostInbound::LanFrame>()) {
      s->trace(f->bytes);
      // A silent host still reads and traces frames but does not give them to the driver. Closed
      // connections below are handled even then.
      if (!s->options.silent) s->carry_out(s->driver.handle_frame(sd::Source::lan(f->conn_id), f->bytes, s->injector, now));
    } else if (const auto* c = item->get_if<ht::HostInbound::LanClosed>()) {
      s->report("lan-closed " + std::to_string(c->conn_id));
      s->carry_out(s->driver.lan_closed(c->conn_id));
    } else if (const auto* r = item->get_if<ht::HostInbound::RelayFrame>()) {
      s->trace(r->bytes);
      if (!s->options.silent) s->carry_out(s->driver.handle_frame(sd::Source::relay(), r->bytes, s->injector, now));
    } else if (item->is<ht::HostInbound::RelayUp>()) {
      s->report("relay-up");
    } else if (item->is<ht::HostInbound::RelayClosed>()) {
      s->report("relay-closed");
      s->carry_out(s->driver.relay_closed());
    }
  }
  if (s->relay) s->relay->shutdown();
  if (s->lan) s->lan->close_all();
}

sd::HostIdentity load_host_identity() {
  auto keys = corvane_core::crypto::load_or_generate_keypair();
  auto id = corvane_core::storage::get_or_create_device_id();
  // A failure of either step gives an identity with empty fields instead of an error, so callers
  // have to check for that.
  if (!keys || !id) return {};
  return sd::HostIdentity{*id, "Test Host", "Linux", corvane_proto::Bytes(keys->private_key.begin(), keys->private_key.end()),
                          corvane_proto::Bytes(keys->public_key.begin(), keys->public_key.end())};
}

}  // namespace corvane_testkit
