// Pairing by a typed code over the relay: the code check, the exchange
// through the relay in force, the pending offer and its confirmation.
#include <unistd.h>

#include <climits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane_core/app_build.h"
#include "corvane_core/base64.h"
#include "corvane_core/channel.h"
#include "corvane_core/crypto.h"
#include "corvane_core/identity.h"
#include "corvane_core/logging.h"
#include "corvane_core/rosters.h"
#include "corvane_core/storage.h"
#include "corvane_core/text.h"
#include "corvane_desktop/app.h"
#include "corvane_desktop/mdns_browse.h"
#include "corvane_desktop/viewer_commands.h"

#include <algorithm>
#include "corvane_proto/frame.h"
#include "corvane_proto/message_type.h"
#include "corvane_viewer_core/control.h"
#include "corvane_viewer_core/io/relay.h"

namespace corvane_desktop::viewer_commands {

namespace net = boost::asio;
namespace logging = corvane_core::logging;
namespace storage = corvane_core::storage;
namespace mt = corvane_proto::msg_type;
namespace tr = corvane_viewer_core::transport;

// Holds at most one offer between pair_with_host_by_code, which fills it, and
// confirm_pairing_by_code or cancel_pairing_by_code, which empty it. The user's decision lies in
// between, so it may wait for any length of time.
PendingCodePairSlot PENDING_CODE_PAIR;

// What the user interface gets to show. The host's public key is not part of it; that stays in
// PENDING_CODE_PAIR, and the confirmation hands back only the device id.
Json CodePairOffer::to_json() const {
  Json j = Json::object();
  j["device_id"] = device_id;
  j["name"] = name;
  j["platform"] = platform;
  j["sas"] = sas;
  j["viewer_device_id"] = viewer_device_id;
  j["viewer_name"] = viewer_name;
  return j;
}

// Accepts exactly six ASCII digits once surrounding whitespace is trimmed: " 012345 " gives
// "012345", while "12 345" has six characters but fails on the inner space. The code remains text,
// so leading zeros survive.
std::expected<std::string, std::string> validate_pairing_code(std::string_view code) {
  const std::string_view trimmed = corvane_core::text::trim_unicode_whitespace(code);
  bool digits = trimmed.size() == 6;
  for (char c : trimmed) digits = digits && c >= '0' && c <= '9';
  if (!digits) return std::unexpected(std::string(ENTER_THE_CODE));
  return std::string(trimmed);
}

std::string viewer_name() {
  // Zeroed, and one byte longer than gethostname is told, so the text ends in a null byte even
  // when a long name is cut off.
  char buffer[HOST_NAME_MAX + 1] = {};
  std::string name;
  if (::gethostname(buffer, sizeof buffer - 1) == 0) name = corvane_core::text::to_utf8_lossy(buffer);
  return name.empty() ? std::string("Corvane Desktop") : name;
}

namespace {

// The timeout message in pair_with_host_by_code spells out "15s" itself, so change both together.
constexpr std::chrono::seconds CODE_PAIR_WAIT{15};

std::string relay_unreachable_text(const std::string& url, const std::string& cause) {
  return "the relay at " + url + " cannot be reached (" + cause +
         ") \u2014 check Relay URL in Settings and that the relay is running";
}

// The state directory is the application-data directory, which the App
// creates private (0700, tightened when it exists). A failure is not
// reported; without an App the step is skipped.
void fix_state_dir_to_app_data() {
  auto app = app::current();
  if (!app) return;
  if (auto dir = app->app_data_dir()) storage::set_state_dir(*dir);
}

}  // namespace

// Sends the typed code to the relay, waits for the host's key and returns the SAS for the user to
// compare. Nothing is pinned here: the host is only placed in PENDING_CODE_PAIR, and
// confirm_pairing_by_code stores it.
net::awaitable<std::expected<CodePairOffer, std::string>> pair_with_host_by_code(std::string code_text) {
  using namespace net::experimental::awaitable_operators;
  mdns_browse::start();
  // Has to come before the storage calls below, so that the device id is read from, or created in,
  // the right directory.
  fix_state_dir_to_app_data();
  // Checked before a keypair or device id may be created and before the relay is dialled, so a
  // typing mistake leaves no trace.
  auto code = validate_pairing_code(code_text);
  if (!code) co_return std::unexpected(code.error());
  auto keys = corvane_core::crypto::load_or_generate_client_keypair();
  if (!keys) co_return std::unexpected("client keypair: " + keys.error().to_string());
  auto viewer_id = storage::get_or_create_client_device_id();
  if (!viewer_id) co_return std::unexpected("client device id: " + viewer_id.error().to_string());
  const std::string name = viewer_name();
  const std::string relay_url = corvane_core::app_build::effective_relay_url();

  auto executor = co_await net::this_coro::executor;
  auto [tx, rx] = corvane_core::channel::bounded<tr::ViewerInbound>(tr::SESSION_PLANE_CAPACITY);
  auto client = tr::relay::RelayClient::connect(executor, relay_url, std::move(tx));
  if (client.finished()) {
    co_await client.close();
    co_return std::unexpected(std::string("failed to send pairing confirm (relay closed)"));
  }
  // Sent without waiting for word that the relay is up. A RelayUp item matches no branch in the
  // loop below and is passed over.
  client.send(corvane_viewer_core::control::build_pairing_confirm(*viewer_id, keys->public_key, *code, name));

  std::optional<std::string> failure;
  std::optional<corvane_proto::Bytes> body;
  // Started once, outside the loop, so the limit covers the whole exchange and does not begin
  // again with each frame.
  net::steady_timer timer(executor, CODE_PAIR_WAIT);
  while (!failure && !body) {
    auto item = rx.try_recv();
    if (!item) {
      if (item.error() == corvane_core::channel::RecvError::Disconnected) {
        failure = "connection closed before the relay replied (is the other device showing a code?)";
        break;
      }
      // When a frame wins, the wait on the timer is cancelled but its expiry stays, so the next
      // pass waits for the same moment. as_tuple returns the cancellation as an error code instead
      // of throwing it.
      const auto woke = co_await (rx.wait_ready() || timer.async_wait(net::as_tuple(net::use_awaitable)));
      if (woke.index() == 1) failure = "timed out after 15s \u2014 check the code and that the other device is still showing it";
      continue;
    }
    const corvane_proto::Bytes* frame = nullptr;
    // A frame is read alike whether it came by relay or LAN; only the closing items are told apart
    // further down.
    if (const auto* r = item->get_if<tr::ViewerInbound::RelayFrame>()) frame = &r->bytes;
    if (const auto* l = item->get_if<tr::ViewerInbound::LanFrame>()) frame = &l->bytes;
    if (frame != nullptr) {
      if (frame->size() < corvane_proto::FRAME_HEADER_LEN) continue;
      // At this stage SESSION_END is the relay's way of saying no, and MSG_PAIRING_INIT carries
      // the host's answer. Frames of other types are skipped and the wait goes on.
      if ((*frame)[0] == mt::SESSION_END) {
        failure = "pairing rejected \u2014 the code may be wrong, expired, or the host is offline";
      } else if ((*frame)[0] == mt::MSG_PAIRING_INIT) {
        // Copied out, because the item that owns the frame is gone after this pass while the body
        // is parsed after the loop.
        body.emplace(frame->begin() + corvane_proto::FRAME_HEADER_LEN, frame->end());
      }
      continue;
    }
    if (const auto* closed = item->get_if<tr::ViewerInbound::RelayClosed>();
        closed != nullptr && closed->cause.is<tr::CloseCause::ConnectFailed>()) {
      // The relay itself was never reached: say so, not that the other
      // device showed no code.
      failure = relay_unreachable_text(relay_url, closed->cause.get_if<tr::CloseCause::ConnectFailed>()->text);
    } else if (item->is<tr::ViewerInbound::RelayClosed>() || item->is<tr::ViewerInbound::LanClosed>()) {
      failure = "connection closed before the relay replied (is the other device showing a code?)";
    }
  }
  co_await client.close();
  // The loop ends only with a failure or a body, so past this line the body is present and may be
  // dereferenced.
  if (failure) co_return std::unexpected(*failure);

  auto init = corvane_viewer_core::control::parse_pairing_init(*body);
  if (!init) co_return std::unexpected(std::string("malformed pairing reply from relay"));
  // Checked before the key is used for the SAS or kept in the pending offer.
  if (init->host_public_key.size() != 32) {
    co_return std::unexpected(std::string("host returned an invalid key (not 32 bytes) \u2014 pairing refused"));
  }
  // Either of this machine's identities: on one machine the viewer's id and
  // key may differ from the host's.
  const std::string key_b64 = corvane_core::base64::encode(init->host_public_key);
  // The host key is kept as base64 text, so it is compared with the encoded form of the received
  // key, while the viewer's own key is compared byte by byte.
  const auto own_host_key = storage::read_state(corvane_core::crypto::HOST_PUBLIC_KEY);
  if (init->host_device_id == *viewer_id || init->host_device_id == storage::read_device_id().value_or(std::string()) ||
      std::equal(init->host_public_key.begin(), init->host_public_key.end(), keys->public_key.begin(), keys->public_key.end()) || (own_host_key && !own_host_key->empty() && *own_host_key == key_b64)) {
    co_return std::unexpected(std::string(OWN_CODE_REFUSAL));
  }
  // Derived from both public keys, so a user who compares it with the other device is in effect
  // comparing the keys that each side holds.
  const std::string sas = corvane_core::crypto::pairing_sas(keys->public_key, init->host_public_key);
  // A host that sends no name is shown, and later stored, under its device id.
  const std::string host_name = init->host_name.empty() ? init->host_device_id : init->host_name;
  {
    std::lock_guard lock(PENDING_CODE_PAIR.mu);
    // Replaces an offer still waiting from an earlier attempt, so only the latest host can be
    // confirmed. It is in place before the caller sees the SAS, so a quick confirmation finds it.
    PENDING_CODE_PAIR.offer = PendingCodePair{init->host_device_id, host_name, key_b64};
  }
  logging::info(LOG_TARGET, "typed-code pairing: SAS computed, awaiting user confirm", {{"host", init->host_device_id}});
  co_return CodePairOffer{init->host_device_id, host_name, init->host_platform, sas, *viewer_id, name};
}

// Pins the host of the pending offer once the user has accepted the SAS. The key comes from the
// offer, and device_id only has to name the same host.
std::expected<std::string, std::string> confirm_pairing_by_code(std::string_view device_id) {
  fix_state_dir_to_app_data();
  std::optional<PendingCodePair> offer;
  {
    std::lock_guard lock(PENDING_CODE_PAIR.mu);
    // Taken out under the lock, so an offer can be used once: of two confirmations at the same
    // time, one finds nothing. A mismatched id or a failure further down uses it up as well, hence
    // the advice to start again.
    offer = std::exchange(PENDING_CODE_PAIR.offer, std::nullopt);
  }
  if (!offer) return std::unexpected(std::string("no pairing awaiting confirmation \u2014 start pairing again"));
  if (device_id != offer->host_device_id) {
    return std::unexpected(std::string("pairing confirmation did not match the pending host \u2014 start pairing again"));
  }
  // A host already pinned with another key is not re-keyed by a code answer
  // that came through the relay.
  for (const auto& r : storage::load_paired_hosts()) {
    // Only an active entry with a different key refuses. The same key passes, and so does an entry
    // that is no longer active, so an unpaired host can be paired again with a new key.
    if (r.user_id == offer->host_device_id && r.status == "active" && r.public_key != offer->host_public_key) {
      return std::unexpected(
          std::string("that code belongs to a host already paired with a different key \u2014 unpair it first"));
    }
    // The first entry with this id decides; later ones are not looked at.
    if (r.user_id == offer->host_device_id) break;
  }
  if (auto stored = storage::add_paired_host_with_origin(offer->host_device_id, offer->host_public_key, offer->name,
                                                         storage::PairingOrigin::Code);
      !stored) {
    return std::unexpected("failed to store paired host: " + stored.error().to_string());
  }
  logging::info(LOG_TARGET, "typed-code pairing: pinned after SAS confirm", {{"host", offer->host_device_id}});
  return "paired with " + offer->name;
}

// Drops the waiting offer, so a later confirmation reports that none is pending. Harmless when
// there is none.
void cancel_pairing_by_code() {
  std::lock_guard lock(PENDING_CODE_PAIR.mu);
  PENDING_CODE_PAIR.offer.reset();
}

}  // namespace corvane_desktop::viewer_commands
