/*
 * Plays the viewer's end of a session over a LAN or relay client. The client fills plane_,
 * next_item() reads it, and establish() feeds the frames to the driver, whose actions carry_out()
 * performs until the session stands or fails. From then on session_ seals what is sent, and
 * next_output() passes what arrives through dispatch(); the ping, file and media readers pick
 * their kind from its results. establish() has to come first, since it creates the client, the
 * plane and the session, and close() takes client and session away again.
 */
#include "corvane_testkit/viewer_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane_core/logging.h"
#include "corvane_core/random.h"
#include "corvane_core/system_random.h"
#include "corvane_proto/frame.h"
#include "corvane_proto/message_type.h"
#include "corvane_viewer_core/control.h"
#include "corvane_viewer_core/device_list.h"
#include "corvane_viewer_core/reassembler.h"
#include "corvane_viewer_core/receive.h"

namespace corvane_testkit {

namespace net = boost::asio;
namespace vd = corvane_viewer_core::driver;
namespace vt = corvane_viewer_core::transport;
namespace mt = corvane_proto::msg_type;
using Bytes = std::vector<std::uint8_t>;

// What dispatch() carries over from one message to the next. It belongs to the connection rather
// than to a single read, so a message split over several frames can be put together across calls.
struct ViewerConnection::Receive {
  explicit Receive(std::uint64_t seed)
      : reassembler(seed), stats(corvane_viewer_core::transport::ARRIVAL_BYTES.load()) {}

  corvane_viewer_core::reassembler::FragmentReassembler reassembler;
  corvane_viewer_core::receive::ReceiveStats stats;
};

namespace {

vd::DriverConfig config_of(const ViewerConnectOptions& o) {
  vd::DriverConfig c;
  c.client_device_id = o.client_device_id;
  c.target_host_id = o.host_id;
  c.pinned_host_key = o.pinned_host_key;
  c.local_static_key = o.private_key;
  c.caps_byte = o.caps_byte;
  c.view_only = o.view_only;
  c.codecs = o.codecs;
  c.link = o.link;
  return c;
}

}  // namespace

// The parameter is moved into options_ first, so the later initialisers read the member. This
// relies on options_ being declared before driver_ and receive_.
ViewerConnection::ViewerConnection(net::any_io_executor executor, ViewerConnectOptions options)
    : executor_(std::move(executor)),
      options_(std::move(options)),
      driver_(config_of(options_), corvane_core::noise::ephemeral_keys_from(corvane_core::random::system_random())),
      receive_(std::make_unique<Receive>(options_.reassembler_seed)) {}

// Defined here because Receive is complete only in this file, and destroying the unique_ptr needs
// the complete type.
ViewerConnection::~ViewerConnection() = default;

// establish() creates one client or the other, so the frame is moved at most once. With no client
// it is dropped without notice.
void ViewerConnection::send(Bytes frame) {
  if (lan_) lan_->send(std::move(frame));
  if (relay_) relay_->send(std::move(frame));
}

// Returns nothing both at the deadline and when the plane is disconnected; only the second sets
// closed_. An item already queued is returned even if the deadline has passed, because the queue
// is tried before the timer.
net::awaitable<std::optional<vt::ViewerInbound>> ViewerConnection::next_item(
    std::chrono::steady_clock::time_point deadline) {
  using namespace net::experimental::awaitable_operators;
  for (;;) {
    auto item = plane_.try_recv();
    if (item) co_return std::move(*item);
    if (item.error() == corvane_core::channel::RecvError::Disconnected) {
      closed_ = true;
      co_return std::nullopt;
    }
    // Each pass sets a new timer to the same absolute deadline, so wake-ups that bring no item do
    // not lengthen the wait.
    net::steady_timer timer(executor_, deadline);
    const auto woke = co_await (plane_.wait_ready() || timer.async_wait(net::as_tuple(net::use_awaitable)));
    // Index 1 means the timer won. Otherwise the plane is merely ready, and the next pass fetches
    // the item.
    if (woke.index() == 1) co_return std::nullopt;
  }
}

// Performs the actions in order and returns true as soon as one settles the outcome; those after
// it are not carried out. Other kinds of action are ignored.
bool ViewerConnection::carry_out(ViewerOutcome& outcome, vd::Actions actions) {
  for (auto& a : actions) {
    if (auto* s = std::get_if<vd::Action::SendFrame>(&a.value)) {
      // Read before the frame is moved away; at() throws if the frame is empty.
      outcome.sent_types.push_back(s->frame.at(0));
      send(std::move(s->frame));
    } else if (auto* e = std::get_if<vd::Action::Established>(&a.value)) {
      outcome.kind = ViewerOutcome::Kind::Established;
      outcome.session_id = e->session_id;
      return true;
    } else if (auto* f = std::get_if<vd::Action::Fail>(&a.value)) {
      outcome.kind = ViewerOutcome::Kind::Failed;
      outcome.fail = *f;
      return true;
    }
  }
  return false;
}

net::awaitable<ViewerOutcome> ViewerConnection::establish() {
  ViewerOutcome outcome;
  auto [tx, rx] = corvane_core::channel::bounded<vt::ViewerInbound>(vt::SESSION_PLANE_CAPACITY);
  plane_ = std::move(rx);
  const vd::Source source = options_.relay ? vd::Source::Relay : vd::Source::Lan;
  const auto budget = options_.establish_budget.value_or(vt::DEFAULT_ESTABLISH_TIMEOUT);
  // One deadline covers connecting and the whole handshake; it is not renewed when a message
  // arrives.
  const auto deadline = std::chrono::steady_clock::now() + budget;

  if (options_.relay) {
    relay_.emplace(vt::relay::RelayClient::connect(executor_, options_.url, std::move(tx)));
  } else {
    lan_.emplace(vt::lan::LanClient::connect(executor_, options_.url, std::move(tx)));
    // The LAN client announces nothing: AUTH_REQUEST waits in its queue.
    if (carry_out(outcome, driver_.on_connect(source))) co_return outcome;
  }

  for (;;) {
    auto item = co_await next_item(deadline);
    // The deadline and a disconnected plane end up here alike, and both are reported as HostSilent
    // with the full budget.
    if (!item) {
      outcome.kind = ViewerOutcome::Kind::Closed;
      outcome.cause = vt::CloseCause::HostSilent{static_cast<std::uint64_t>(budget.count())};
      co_return outcome;
    }
    // Points into item, so it is valid for this pass of the loop only.
    const Bytes* bytes = nullptr;
    if (const auto* f = item->get_if<vt::ViewerInbound::LanFrame>()) bytes = &f->bytes;
    if (const auto* f = item->get_if<vt::ViewerInbound::RelayFrame>()) bytes = &f->bytes;
    // Over the relay the driver starts here, once the relay reports that it is up, and not right
    // after connect() as on the LAN.
    if (item->is<vt::ViewerInbound::RelayUp>()) {
      if (carry_out(outcome, driver_.on_connect(source))) co_return outcome;
      continue;
    }
    if (const auto* c = item->get_if<vt::ViewerInbound::LanClosed>()) {
      outcome.cause = c->cause;
      co_return outcome;
    }
    if (const auto* c = item->get_if<vt::ViewerInbound::RelayClosed>()) {
      outcome.cause = c->cause;
      co_return outcome;
    }
    if (!bytes) continue;
    const auto wire = vd::parse_wire(*bytes);
    // The driver is given plain messages only; frames that do not parse or are marked encrypted
    // are skipped and the wait goes on.
    if (!wire || (wire->header.flags & corvane_proto::FLAG_ENCRYPTED)) continue;
    if (carry_out(outcome, driver_.on_message(source, wire->header, wire->body))) {
      if (outcome.kind == ViewerOutcome::Kind::Established) {
        // Moves the session out of the driver. From here on the sealed sends work, and end() has
        // an id to name.
        session_ = driver_.take_session();
        session_id_ = outcome.session_id;
        if (session_ && session_->handshake_hash()) outcome.handshake_hash = *session_->handshake_hash();
      }
      co_return outcome;
    }
  }
}

// Returns false without a session or when sealing fails. True means that the frame was handed to
// send(), not that it arrived.
bool ViewerConnection::send_ping(std::uint64_t t) {
  if (!session_) return false;
  auto sealed = session_->encrypt_v2(corvane_viewer_core::control::e2e_ping_payload(t));
  if (!sealed) return false;
  send(corvane_proto::build_raw_message(mt::E2E_PING, corvane_proto::FLAGS_SEALED, 0, *sealed));
  return true;
}

// Returns the payload of the first pong to arrive, without comparing it with t; that is left to
// the caller. Other outputs read while waiting are discarded.
net::awaitable<std::optional<Bytes>> ViewerConnection::ping(std::uint64_t t, std::chrono::milliseconds timeout) {
  if (!send_ping(t)) co_return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto out = co_await next_output(deadline);
    if (!out) co_return std::nullopt;
    if (auto* pong = std::get_if<corvane_viewer_core::receive::E2ePong>(&*out)) co_return std::move(pong->payload);
  }
}

// Needs a session: dispatch() is given *session_ unchecked, so callers test session_ first.
// Returns the result for the first frame that parses, whatever its kind. A closed notice sets
// closed_, which tells it apart from a timeout; other notices are skipped.
net::awaitable<std::optional<corvane_viewer_core::receive::ReceiveOutput>> ViewerConnection::next_output(
    std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto item = co_await next_item(deadline);
    if (!item) co_return std::nullopt;
    const Bytes* bytes = nullptr;
    if (const auto* f = item->get_if<vt::ViewerInbound::LanFrame>()) bytes = &f->bytes;
    if (const auto* f = item->get_if<vt::ViewerInbound::RelayFrame>()) bytes = &f->bytes;
    if (!bytes) {
      if (item->is<vt::ViewerInbound::LanClosed>() || item->is<vt::ViewerInbound::RelayClosed>()) {
        closed_ = true;
        co_return std::nullopt;
      }
      continue;
    }
    const auto wire = vd::parse_wire(*bytes);
    if (!wire) continue;
    co_return corvane_viewer_core::receive::dispatch(wire->header, wire->body, *session_, receive_->reassembler,
                                                     receive_->stats);
  }
}

// Builds the frame without sending it; returns nothing without a session or when encryption fails.
std::optional<Bytes> ViewerConnection::seal(std::uint8_t msg_type, const Bytes& body) {
  if (!session_) return std::nullopt;
  // Sealed behind room for the frame header: the frame is the sealed buffer.
  auto sealed = session_->encrypt_v2(body, corvane_proto::FRAME_HEADER_LEN);
  if (!sealed) return std::nullopt;
  // Written last, into the FRAME_HEADER_LEN bytes that encrypt_v2() left free at the front.
  corvane_proto::put_frame_header(*sealed, msg_type, corvane_proto::FLAGS_SEALED, 0);
  return std::move(*sealed);
}

bool ViewerConnection::send_sealed(std::uint8_t msg_type, const Bytes& body) {
  auto frame = seal(msg_type, body);
  if (!frame) return false;
  send(std::move(*frame));
  return true;
}

// Outputs of other kinds are taken off the plane and lost, so video that arrives during this wait
// will not be seen by a later next_media(). The deadline is fixed once, so such traffic cannot
// extend the wait.
net::awaitable<std::optional<std::variant<corvane_viewer_core::receive::Fs, corvane_viewer_core::receive::Blob>>>
ViewerConnection::next_file_message(std::chrono::milliseconds timeout) {
  namespace rc = corvane_viewer_core::receive;
  if (!session_) co_return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto out = co_await next_output(deadline);
    if (!out) co_return std::nullopt;
    if (auto* fs = std::get_if<rc::Fs>(&*out)) co_return std::move(*fs);
    if (auto* blob = std::get_if<rc::Blob>(&*out)) co_return std::move(*blob);
  }
}

// Unlike the file and media readers it filters nothing: one call gives one output of any kind.
net::awaitable<std::optional<corvane_viewer_core::receive::ReceiveOutput>> ViewerConnection::next_message(
    std::chrono::milliseconds timeout) {
  if (!session_) co_return std::nullopt;
  co_return co_await next_output(std::chrono::steady_clock::now() + timeout);
}

// Discards what is neither video nor a video config, file messages included.
net::awaitable<std::optional<std::variant<corvane_viewer_core::receive::Video, corvane_viewer_core::receive::VideoConfig>>>
ViewerConnection::next_media(std::chrono::milliseconds timeout) {
  namespace rc = corvane_viewer_core::receive;
  if (!session_) co_return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto out = co_await next_output(deadline);
    if (!out) co_return std::nullopt;
    if (auto* video = std::get_if<rc::Video>(&*out)) co_return std::move(*video);
    if (auto* config = std::get_if<rc::VideoConfig>(&*out)) co_return std::move(*config);
  }
}

bool ViewerConnection::send_key(const corvane_proto::KeyEvent& key) { return send_sealed(mt::KEY_INPUT, key.encode()); }

bool ViewerConnection::send_mouse(const corvane_proto::MouseEvent& pointer) {
  return send_sealed(mt::MOUSE_INPUT, pointer.encode());
}

bool ViewerConnection::select_display(std::uint64_t index) {
  const auto frame = corvane_viewer_core::control::build_select_display(index);
  // The builder returns a whole frame. Its header is cut off, because send_sealed() puts its own
  // in front of the sealed body.
  return send_sealed(mt::SELECT_DISPLAY, Bytes(frame.begin() + corvane_proto::FRAME_HEADER_LEN, frame.end()));
}

bool ViewerConnection::send_receiver_report(const corvane_proto::ReceiverReport& report) {
  return send_sealed(mt::RECEIVER_REPORT, report.encode());
}

// Does nothing until a session id is known. The message does not pass through seal(), and the
// client stays open. Call it before close(), since afterwards send() has no client to give the
// frame to.
void ViewerConnection::end() {
  if (session_id_.empty()) return;
  send(corvane_viewer_core::device_list::wire(mt::SESSION_END,
                                              corvane_proto::Value::array({corvane_proto::Value::str(session_id_)})));
}

// The relay client is closed and awaited before it is destroyed, while the LAN client is simply
// destroyed. With session_ gone, later sealed sends return false and the readers that check it
// return nothing.
net::awaitable<void> ViewerConnection::close() {
  if (relay_) {
    co_await relay_->close();
    relay_.reset();
  }
  lan_.reset();
  session_.reset();
}

}  // namespace corvane_testkit
