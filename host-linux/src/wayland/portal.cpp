/*
 * Shares one monitor, and where the desktop offers it the keyboard and pointer, through the XDG
 * desktop portal on D-Bus. Session::start runs a fixed chain of portal requests, each needing the
 * one before: create the session, select devices (remote desktop only), select sources, start.
 * Callers get there through shared_session, which hands a live session to everyone who asks and
 * starts another only when there is none. The PipeWire stream provider takes its descriptor and
 * node id from that session, and input events are sent over it. Failures after the start land in a
 * state object shared with the bus callbacks, which fault() reads.
 */
#include "corvane_host_linux/wayland/portal.h"

#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>

#include "corvane_core/logging.h"
#include "corvane_core/storage.h"
#include "corvane_host_linux/capture.h"

namespace corvane_host_linux::wayland::portal {

namespace portal_impl {
namespace {

constexpr std::string_view kTarget = "corvane_host_linux::wayland";
constexpr const char* kName = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr std::uint32_t kSourceMonitor = 1;
constexpr std::uint32_t kCursorEmbedded = 2;
constexpr std::uint32_t kCursorMetadata = 4;
constexpr std::uint32_t kPersistUntilRevoked = 2;

// The last shared monitor, for PortalDisplays.
std::mutex g_monitor_mu;
// Set by each successful Session::start and not cleared when a session ends, so the monitor stays
// listed after sharing has stopped.
std::optional<x11::Monitor> g_monitor;

// The counter keeps tokens of one process apart even if the random part repeats; the result, such
// as "corvane4217_0", holds only characters that are valid in a D-Bus object path.
std::string new_token() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  return "corvane" + std::to_string(rd() % 1000000) + "_" + std::to_string(counter.fetch_add(1));
}

// The object path of a request made with `token` by this connection.
std::string request_path(const Bus& bus, const std::string& token) {
  // The portal derives the path from the caller's unique name, so this has to match its rule
  // exactly: ":1.87" with token "corvane42_0" gives
  // "/org/freedesktop/portal/desktop/request/1_87/corvane42_0".
  std::string sender = bus.unique_name();
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  return std::string(kPath) + "/request/" + sender + "/" + token;
}

// "ScreenCast" of "org.freedesktop.portal.ScreenCast", for error texts.
std::string short_name(const char* iface) {
  const std::string_view s(iface);
  // Without a dot rfind gives npos, and npos + 1 wraps to 0, so the whole name is returned.
  return std::string(s.substr(s.rfind('.') + 1));
}

// Calls a portal method that answers through a Request object and waits
// for its Response: the results, or why there are none. `make_params`
// builds the call's parameters around the request's handle_token.
std::expected<Variant, std::string> request(const std::shared_ptr<Bus>& bus, const char* iface, const char* method,
                                            const std::function<GVariant*(const std::string& token)>& make_params) {
  struct Answer {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::pair<std::uint32_t, Variant>> got;
  };
  // Shared with the signal callback, so a Response that arrives after this function has timed out
  // still writes to live memory.
  auto answer = std::make_shared<Answer>();
  const std::string token = new_token();
  const std::string path = request_path(*bus, token);
  const std::string step = short_name(iface) + "." + method;
  // Subscribed before the call is made: the portal may answer at once, and a Response sent before
  // the subscription exists would be lost. This is why the path is worked out from the token and
  // not taken from the call's reply.
  auto subscription = Bus::subscribe(bus, kName, "org.freedesktop.portal.Request", "Response", path,
                                     [answer](const std::string&, const std::string&, GVariant* params) {
                                       guint32 code = 2;
                                       GVariant* results = nullptr;
                                       g_variant_get(params, "(u@a{sv})", &code, &results);
                                       std::lock_guard lock(answer->mu);
                                       answer->got.emplace(code, Variant(results));
                                       // The "@a{sv}" format hands out a reference of its own,
                                       // which is given back here once the Variant has been built.
                                       g_variant_unref(results);
                                       answer->cv.notify_all();
                                     });
  auto called = bus->call(kName, kPath, iface, method, make_params(token));
  if (!called) return std::unexpected(short_name(iface) + "." + called.error());
  std::unique_lock lock(answer->mu);
  // The predicate covers an answer that came before the wait began as well as spurious wakeups.
  // The 120s in the message is plain text, so it has to be changed together with RESPONSE_TIMEOUT.
  if (!answer->cv.wait_for(lock, RESPONSE_TIMEOUT, [&] { return answer->got.has_value(); })) {
    return std::unexpected(step + ": the portal did not answer within 120s");
  }
  const auto code = answer->got->first;
  // Response codes: 0 is success, 1 means the user cancelled, and anything else is an interaction
  // that ended some other way.
  if (code == 1) return std::unexpected("the user declined to share the screen (" + step + ")");
  if (code != 0) return std::unexpected(step + " failed in the portal");
  return answer->got->second;
}

// Builds the a{sv} dictionary of a request; `more` adds its entries while the builder is still
// open. The result is a floating reference, which the enclosing g_variant_new takes over through
// "@a{sv}", so callers don't unref it.
GVariant* options_with(const std::string& token, const std::function<void(GVariantBuilder&)>& more = {}) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  if (more) more(b);
  return g_variant_builder_end(&b);
}

// The methods called with this still require the dictionary argument, so an empty one is built
// instead of passing nothing.
GVariant* no_options() {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  return g_variant_builder_end(&b);
}

std::optional<std::uint32_t> u32_property(Bus& bus, const char* iface, const char* name) {
  auto value = bus.property(kName, kPath, iface, name);
  // g_variant_get_uint32 is only valid on a value of type "u", so a property of another type
  // counts as absent.
  if (!value || !g_variant_is_of_type(value->get(), G_VARIANT_TYPE_UINT32)) return std::nullopt;
  return g_variant_get_uint32(value->get());
}

// Each kind keeps its token under its own key, so starting one kind neither offers nor overwrites
// the grant of the other.
std::string_view token_key(Kind kind) {
  return kind == Kind::RemoteDesktop ? REMOTE_DESKTOP_RESTORE_TOKEN_KEY : RESTORE_TOKEN_KEY;
}

// The shared session: starts one at a time, the live one found without
// waiting for a start.
std::mutex g_start_mu;
std::mutex g_shared_mu;
// Weak, so the cache doesn't keep the screen shared: the session ends when its last user lets go.
// Guarded by g_shared_mu, which is taken after g_start_mu where both are held.
std::weak_ptr<Session> g_shared;

}  // namespace
}  // namespace portal_impl

using namespace portal_impl;

Offer offer(Bus& bus) {
  Offer o;
  // No readable version property means no remote desktop, and both flags keep their defaults.
  // Version 1 sets only remote_desktop, version 2 sets both.
  if (const auto version = u32_property(bus, kRemoteDesktop, "version")) {
    o.remote_desktop = true;
    o.remote_desktop_persists = *version >= 2;
  }
  return o;
}

bool has_restore_token(Kind kind) {
  auto token = corvane_core::storage::read_state(token_key(kind));
  return token && !token->empty();
}

bool granted(const Offer& o) {
  if (live_session() != nullptr) return true;
  // Follows the choice shared_session makes: where remote desktop is offered, a stored screencast
  // token doesn't count, since that kind would not be started. With version 1 and only a
  // screencast token the answer is false.
  if (o.remote_desktop) return o.remote_desktop_persists && has_restore_token(Kind::RemoteDesktop);
  return has_restore_token(Kind::ScreenCast);
}

std::expected<std::shared_ptr<Session>, std::string> Session::start(std::shared_ptr<Bus> bus, Kind kind) {
  std::shared_ptr<Session> s(new Session());
  s->bus_ = std::move(bus);
  s->kind_ = kind;
  const bool remote = kind == Kind::RemoteDesktop;
  const char* session_iface = remote ? kRemoteDesktop : kScreenCast;
  const std::uint32_t modes = u32_property(*s->bus_, kScreenCast, "AvailableCursorModes").value_or(0);
  // Metadata is preferred when its bit is set: modes 7 gives 4, modes 3 gives 2. An unreadable
  // property counts as 0 and so falls back to the embedded cursor.
  const std::uint32_t cursor = (modes & kCursorMetadata) != 0 ? kCursorMetadata : kCursorEmbedded;
  // A grant is kept by a screencast, and by a remote desktop from its
  // version 2 (the portal refuses persist_mode on an older one's, and on
  // the screencast selection of any remote desktop session).
  const bool persists = !remote || offer(*s->bus_).remote_desktop_persists;
  std::string restore;
  if (persists) {
    if (auto stored = corvane_core::storage::read_state(token_key(kind))) restore = *stored;
  }
  const auto persist_options = [&](GVariantBuilder& b) {
    if (!persists) return;
    g_variant_builder_add(&b, "{sv}", "persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
    if (!restore.empty()) g_variant_builder_add(&b, "{sv}", "restore_token", g_variant_new_string(restore.c_str()));
  };

  // 1. The session.
  auto created = request(s->bus_, session_iface, "CreateSession", [](const std::string& token) {
    // The session's token comes from a second new_token() call and so differs from the request's
    // handle_token.
    return g_variant_new("(@a{sv})", options_with(token, [](GVariantBuilder& b) {
                           g_variant_builder_add(&b, "{sv}", "session_handle_token",
                                                 g_variant_new_string(new_token().c_str()));
                         }));
  });
  if (!created) return std::unexpected(created.error());
  auto handle = lookup_string(created->get(), "session_handle");
  if (!handle) return std::unexpected(short_name(session_iface) + ".CreateSession answered no session handle");
  // From here on the destructor has a handle to close, so each early return below also ends the
  // session at the portal.
  s->handle_ = *handle;
  s->closed_signal_ = Bus::subscribe(s->bus_, kName, "org.freedesktop.portal.Session", "Closed", s->handle_,
                                     [state = s->state_](const std::string&, const std::string&, GVariant*) {
                                       state->fail("the desktop portal closed the session");
                                     });

  // 2. The keyboard and pointer of a remote desktop, with the grant kept
  // from last time.
  if (remote) {
    auto devices = request(s->bus_, kRemoteDesktop, "SelectDevices", [&](const std::string& token) {
      return g_variant_new("(o@a{sv})", s->handle_.c_str(), options_with(token, [&](GVariantBuilder& b) {
                             g_variant_builder_add(&b, "{sv}", "types", g_variant_new_uint32(DEVICE_KEYBOARD | DEVICE_POINTER));
                             persist_options(b);
                           }));
    });
    if (!devices) return std::unexpected(devices.error());
  }

  // 3. One monitor (a screencast's grant kept as above).
  auto selected = request(s->bus_, kScreenCast, "SelectSources", [&](const std::string& token) {
    return g_variant_new("(o@a{sv})", s->handle_.c_str(), options_with(token, [&](GVariantBuilder& b) {
                           g_variant_builder_add(&b, "{sv}", "types", g_variant_new_uint32(kSourceMonitor));
                           g_variant_builder_add(&b, "{sv}", "multiple", g_variant_new_boolean(FALSE));
                           g_variant_builder_add(&b, "{sv}", "cursor_mode", g_variant_new_uint32(cursor));
                           if (!remote) persist_options(b);
                         }));
  });
  if (!selected) return std::unexpected(selected.error());

  // 4. Start: the user's choice (or the restored one), the streams.
  auto started = request(s->bus_, session_iface, "Start", [&](const std::string& token) {
    return g_variant_new("(os@a{sv})", s->handle_.c_str(), "", options_with(token));
  });
  if (!started) return std::unexpected(started.error());
  // Written only when the portal returns a token other than the one offered. A failed write costs
  // the stored grant, not this session, so it is just logged.
  if (auto token = lookup_string(started->get(), "restore_token"); token && *token != restore) {
    if (auto written = corvane_core::storage::write_state(token_key(kind), *token); !written) {
      corvane_core::logging::warn(kTarget, "screencast restore token not kept", {{"error", written.error().to_string()}});
    }
  }
  if (remote) {
    s->devices_ = lookup_u32(started->get(), "devices").value_or(0);
    // Both bits have to be set, but a partial grant still goes on: devices_ records what was
    // given, and the input side checks it before each event.
    if ((s->devices_ & (DEVICE_KEYBOARD | DEVICE_POINTER)) != (DEVICE_KEYBOARD | DEVICE_POINTER)) {
      corvane_core::logging::warn(kTarget, "desktop portal granted not both the keyboard and the pointer",
                                  {{"devices", s->devices_}});
    }
  }
  // Returns a new reference, or null if the key is missing or has another type; the empty case has
  // to release it too.
  GVariant* streams = g_variant_lookup_value(started->get(), "streams", G_VARIANT_TYPE("a(ua{sv})"));
  if (streams == nullptr || g_variant_n_children(streams) == 0) {
    if (streams != nullptr) g_variant_unref(streams);
    return std::unexpected(std::string("the portal started no stream"));
  }
  guint32 node = 0;
  GVariant* props = nullptr;
  // Only the first stream is used, as "multiple" was false. props holds its own reference, so
  // streams can be released before props is read.
  g_variant_get_child(streams, 0, "(u@a{sv})", &node, &props);
  g_variant_unref(streams);
  // g_variant_lookup leaves its outputs untouched when a key is missing, so an absent position or
  // size reads as zeros.
  gint32 x = 0, y = 0, w = 0, h = 0;
  g_variant_lookup(props, "position", "(ii)", &x, &y);
  g_variant_lookup(props, "size", "(ii)", &w, &h);
  g_variant_unref(props);
  s->node_id_ = node;
  s->monitor_.id = 1;
  s->monitor_.name = "portal";
  s->monitor_.x = x;
  s->monitor_.y = y;
  // Clamped before the cast, because -1 would otherwise become 4294967295.
  s->monitor_.width = static_cast<std::uint32_t>(std::max(w, 0));
  s->monitor_.height = static_cast<std::uint32_t>(std::max(h, 0));
  s->monitor_.primary = true;
  {
    std::lock_guard lock(g_monitor_mu);
    g_monitor = s->monitor_;
  }
  // "restored" says that a stored token was offered to the portal, not that the portal accepted
  // it.
  corvane_core::logging::info(kTarget, remote ? "desktop portal remote desktop started" : "desktop portal screencast started",
                              {{"node", node},
                               {"width", w},
                               {"height", h},
                               {"devices", s->devices_},
                               {"restored", !restore.empty()}});
  return s;
}

Session::~Session() {
  // Unsubscribes first, so a Closed signal is no longer expected while the session is being torn
  // down. Close is sent only for a session that got a handle and hasn't ended already, with a two
  // second limit on the wait.
  closed_signal_ = {};
  if (bus_ && !handle_.empty() && !state_->closed()) {
    (void)bus_->call(kName, handle_, "org.freedesktop.portal.Session", "Close", nullptr, std::chrono::seconds(2));
  }
}

std::optional<std::string> Session::fault() const { return state_->reason(); }

// Goes through the ScreenCast interface for both kinds, since the monitor was selected there. The
// descriptor is passed on to the caller and not kept here.
std::expected<int, std::string> Session::open_pipewire_remote() {
  return bus_->call_for_fd(kName, kPath, kScreenCast, "OpenPipeWireRemote",
                           g_variant_new("(o@a{sv})", handle_.c_str(), no_options()));
}

void Session::notify(const char* method, GVariant* args) {
  // The outcome arrives in the callback, which records an error in state_ for fault() to report.
  // `method` is captured as a bare pointer, so it has to be a string literal or otherwise outlive
  // the reply.
  bus_->send(kName, kPath, kRemoteDesktop, method, args, [state = state_, method](const std::string& e) {
    state->fail(std::string("RemoteDesktop.") + method + ": " + e);
  });
}

void Session::key(std::uint32_t evdev_code, bool pressed) {
  // g_variant_new is variadic and reads its arguments by the format string, so each must have the
  // exact type: "i" for the code, "u" for the state, 1 pressed and 0 released.
  notify("NotifyKeyboardKeycode", g_variant_new("(o@a{sv}iu)", handle_.c_str(), no_options(),
                                                static_cast<gint32>(evdev_code), pressed ? 1u : 0u));
}

void Session::button(std::int32_t evdev_button, bool pressed) {
  notify("NotifyPointerButton",
         g_variant_new("(o@a{sv}iu)", handle_.c_str(), no_options(), evdev_button, pressed ? 1u : 0u));
}

void Session::scroll(std::uint32_t axis, std::int32_t steps) {
  // Axis comes first as "u" and steps second as "i", the reverse of the types in the key and
  // button calls.
  notify("NotifyPointerAxisDiscrete", g_variant_new("(o@a{sv}ui)", handle_.c_str(), no_options(), axis, steps));
}

void Session::motion(double x, double y) {
  // The coordinates are relative to the stream named by node_id_, not to the whole desktop.
  notify("NotifyPointerMotionAbsolute", g_variant_new("(o@a{sv}udd)", handle_.c_str(), no_options(), node_id_, x, y));
}

std::shared_ptr<Session> live_session() {
  std::lock_guard lock(g_shared_mu);
  // Promoting the weak pointer keeps the session alive for the caller. One that has closed but
  // still has holders is treated as none.
  auto live = g_shared.lock();
  return live && !live->closed() ? live : nullptr;
}

std::expected<std::shared_ptr<Session>, std::string> shared_session() {
  std::lock_guard start(g_start_mu);
  // Checked under the start lock, so a caller that waited for another's start picks up that
  // session and the user isn't asked twice.
  if (auto live = live_session()) return live;
  auto bus = session_bus();
  if (!bus) return std::unexpected(bus.error());
  auto made = Session::start(*bus, offer(**bus).remote_desktop ? Kind::RemoteDesktop : Kind::ScreenCast);
  if (made) {
    std::lock_guard lock(g_shared_mu);
    // Only a weak reference is stored; the returned pointer is what keeps the new session running.
    g_shared = *made;
  }
  return made;
}

// May start the session and so block while the user decides. It has to run before open(), which
// works on the session kept here.
std::expected<std::vector<x11::Monitor>, std::string> PortalStreamProvider::monitors() {
  auto s = shared_session();
  if (!s) return std::unexpected(s.error());
  session_ = std::move(*s);
  return std::vector<x11::Monitor>{session_->monitor()};
}

std::expected<StreamProvider::Opened, std::string> PortalStreamProvider::open(const x11::Monitor& monitor) {
  (void)monitor;  // the portal shares the one monitor it started with
  // Reached when monitors() hasn't succeeded yet, or after close().
  if (!session_) return std::unexpected(std::string("no portal session"));
  auto fd = session_->open_pipewire_remote();
  if (!fd) return std::unexpected(fd.error());
  return Opened{*fd, session_->node_id()};
}

// Gives up this provider's share only; the portal session goes on while others, such as an input
// session, still hold it.
void PortalStreamProvider::close() { session_.reset(); }

std::optional<std::string> PortalStreamProvider::fault() {
  if (session_ && session_->closed()) return session_->fault().value_or("the desktop portal closed the session");
  return std::nullopt;
}

std::unique_ptr<traits::ScreenCapturer> make_capturer() {
  return std::make_unique<capture::X11ScreenCapturer>(
      std::make_unique<PipeWireGrabSource>(std::make_unique<PortalStreamProvider>()));
}

// Reads the recorded monitor without starting a session, so the list is empty until a first start
// has succeeded.
std::vector<x11::Monitor> PortalDisplays::monitors() {
  std::lock_guard lock(g_monitor_mu);
  if (!g_monitor) return {};
  return {*g_monitor};
}

}  // namespace corvane_host_linux::wayland::portal
