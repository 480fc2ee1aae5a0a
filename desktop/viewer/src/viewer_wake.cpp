// Waking a host: the Wake-on-LAN broadcast and the relay wake, side by side.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <tuple>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "corvane_core/identity.h"
#include "corvane_core/io/runtime.h"
#include "corvane_core/logging.h"
#include "corvane_core/rosters.h"
#include "corvane_core/text.h"
#include "corvane_core/wol.h"
#include "corvane_desktop/relay_control.h"
#include "corvane_desktop/viewer_commands.h"
#include "corvane_viewer_core/control.h"

namespace corvane_desktop::viewer_commands {

namespace net = boost::asio;
namespace logging = corvane_core::logging;
namespace storage = corvane_core::storage;
namespace rc = relay_control;

// Copies the status word into an owned string, so the view does not depend on how long the source
// status lives. The fields are filled by position, with the source's proxies landing in
// proxy_count.
WolStatusView WolStatusView::from(const corvane_viewer_core::device_list::WolStatus& status) {
  return WolStatusView{std::string(status.status_word()), status.proxies, status.detail};
}

Json WolStatusView::to_json() const {
  Json j = Json::object();
  j["status"] = status;
  j["proxy_count"] = proxy_count;
  j["detail"] = detail;
  return j;
}

Json WakeOutcome::to_json() const {
  Json j = Json::object();
  j["local_sent"] = local_sent;
  // All four keys are written whatever happened, with null for an absent value, so a reader can
  // tell "no error" from a missing field.
  j["local_error"] = local_error ? Json(*local_error) : Json(nullptr);
  j["relay"] = relay ? relay->to_json() : Json(nullptr);
  j["relay_skipped"] = relay_skipped ? Json(*relay_skipped) : Json(nullptr);
  return j;
}

namespace {

// The caller hands errno over by value, so building the string cannot change the code being
// described.
std::string wol_errno_text(std::string_view step, int err) { return std::string(step) + ": " + std::strerror(err); }

// Owns the descriptor for one broadcast, so each early return in send_wol_broadcast closes it.
// Copying is deleted because two owners would close the same descriptor twice.
class WolSocket {
 public:
  // SOCK_CLOEXEC keeps the descriptor from leaking into a program started by another thread during
  // the send. On failure fd_ is -1, which the destructor skips.
  WolSocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~WolSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  WolSocket(const WolSocket&) = delete;
  WolSocket& operator=(const WolSocket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

// Blocks the calling thread for at least 200 ms when all sends succeed: three sends with two
// pauses of 100 ms. Coroutines must therefore run it off the io threads, as wake_locally does.
std::expected<void, std::string> send_wol_broadcast(std::span<const std::uint8_t> packet) {
  WolSocket sock;
  if (sock.fd() < 0) return std::unexpected(wol_errno_text("WoL socket bind", errno));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  // Port 0 lets the kernel pick a free source port.
  any.sin_port = 0;
  if (::bind(sock.fd(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    return std::unexpected(wol_errno_text("WoL socket bind", errno));
  }
  const int on = 1;
  // Without SO_BROADCAST the kernel refuses a sendto to the broadcast address, so this must come
  // before the loop.
  if (::setsockopt(sock.fd(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    return std::unexpected(wol_errno_text("WoL set_broadcast", errno));
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  // The limited broadcast address is not forwarded by routers, so the packet reaches only the
  // local network.
  to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  to.sin_port = htons(9);
  // UDP gives no delivery receipt, so the packet is repeated. The first send that fails ends the
  // loop with an error, even if earlier copies went out.
  for (int i = 0; i < 3; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (::sendto(sock.fd(), packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
      return std::unexpected(wol_errno_text("WoL send", errno));
    }
  }
  return {};
}

namespace {

// error is set exactly when sent is false.
struct LocalWay {
  bool sent = false;
  std::optional<std::string> error;
};

// Each return path of wake_through_relay sets one of the two: view when the relay answered,
// skipped with the reason when it did not.
struct RelayWay {
  std::optional<WolStatusView> view;
  std::optional<std::string> skipped;
};

net::awaitable<LocalWay> wake_locally(std::string device_id, std::optional<std::string> mac) {
  if (!mac) co_return LocalWay{false, std::string(NO_MAC_ON_RECORD)};
  auto packet = corvane_core::wol::build_magic_packet(*mac);
  if (!packet) co_return LocalWay{false, packet.error()};
  std::expected<void, std::string> sent;
  try {
    // The lambda holds its own copy of the packet, so the span passed to send_wol_broadcast stays
    // valid on the worker thread.
    auto send = [p = *packet] { return send_wol_broadcast(p); };
    sent = co_await corvane_core::runtime::spawn_blocking(std::move(send));
  } catch (const std::exception& e) {
    co_return LocalWay{false, std::string("WoL task join: ") + e.what()};
  }
  if (!sent) co_return LocalWay{false, sent.error()};
  logging::info(LOG_TARGET, "[CV-VIEW] sent Wake-on-LAN magic packet", {{"device_id", device_id}, {"mac", *mac}});
  co_return LocalWay{true, std::nullopt};
}

net::awaitable<RelayWay> wake_through_relay(std::string device_id) {
  if (auto reason = rc::relay_dial_block_reason()) co_return RelayWay{std::nullopt, "relay wake unavailable: " + *reason};
  auto viewer_id = storage::get_or_create_client_device_id();
  if (!viewer_id) co_return RelayWay{std::nullopt, "device id: " + viewer_id.error().to_string()};
  auto dialled = co_await rc::run_control_dial(control_dial_relay_url(device_id), *viewer_id,
                                               corvane_viewer_core::control::client_label(), device_id, true);
  if (!dialled) co_return RelayWay{std::nullopt, "relay wake failed: " + dialled.error()};
  // Stored before the wake status is checked, so the device list is kept even when the relay sent
  // no wake reply.
  rc::store_presence_snapshot(dialled->devices);
  if (!dialled->wol_status) co_return RelayWay{std::nullopt, std::string("relay sent no WOL_STATUS reply")};
  auto view = WolStatusView::from(*dialled->wol_status);
  logging::info(LOG_TARGET, "[CV-VIEW] relay WOL_STATUS",
                {{"device_id", device_id}, {"status", view.status}, {"proxy_count", view.proxy_count}});
  co_return RelayWay{std::move(view), std::nullopt};
}

}  // namespace

net::awaitable<std::expected<WakeOutcome, std::string>> wake_host(std::string device_id) {
  using namespace net::experimental::awaitable_operators;
  std::optional<storage::PairedClient> record;
  for (auto& r : storage::load_paired_hosts()) {
    if (r.user_id == device_id) {
      record = std::move(r);
      break;
    }
  }
  if (!record) co_return std::unexpected("no paired host " + corvane_core::text::debug_quote(device_id));
  // Noted only once the host is known to be paired and before either way starts; an unknown id
  // leaves no note.
  rc::note_wake_requested(device_id);

  // Both ways run concurrently and both are awaited. Their failures come back as values, so one
  // that fails does not cancel the other; an escaping exception would.
  auto [local, relay] = co_await (wake_locally(device_id, record->mac) && wake_through_relay(device_id));
  WakeOutcome out{local.sent, std::move(local.error), std::move(relay.view), std::move(relay.skipped)};
  // One way is enough. With no MAC but a relay reply, the outcome is a success that still carries
  // local_error. A relay reply counts whatever its status word says; only when both ways fail does
  // the caller get the joined reasons.
  if (out.local_sent || out.relay) co_return out;
  co_return std::unexpected("wake failed: " + out.local_error.value_or("local broadcast not attempted") + " / " +
                            out.relay_skipped.value_or("relay path not attempted"));
}

}  // namespace corvane_desktop::viewer_commands
