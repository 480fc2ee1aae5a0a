/*
 * Drives GNOME's Mutter over D-Bus to capture the screen and inject input. monitors() reads the
 * current layout, and RemoteSession::open() ties a remote-desktop session to a screen-cast
 * session, records each monitor as a PipeWire stream and waits for the stream nodes. Input then
 * goes out through Bus::send without waiting for replies. A failed event or the compositor's
 * Closed signal marks the shared state as ended, after which shared_session() opens a new session.
 * Callers share one session for as long as someone holds it and the layout stays the same.
 */
#include "corvane_host_linux/wayland/mutter.h"

#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "corvane_core/logging.h"

namespace corvane_host_linux::wayland::mutter {

namespace mutter_impl {
namespace {

constexpr std::string_view kTarget = "corvane_host_linux::wayland";
constexpr const char* kRdPath = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* kRdIface = "org.gnome.Mutter.RemoteDesktop";
constexpr std::string_view kRdSessionIface = REMOTE_DESKTOP_SESSION_IFACE;
constexpr const char* kScPath = "/org/gnome/Mutter/ScreenCast";
constexpr const char* kScIface = "org.gnome.Mutter.ScreenCast";
constexpr const char* kScSessionIface = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* kScStreamIface = "org.gnome.Mutter.ScreenCast.Stream";
// The timeout message in open() spells out 10s by hand, so change both together.
constexpr auto kNodeWait = std::chrono::seconds(10);
// How long Mutter takes to add a session's new virtual devices to its seat.
constexpr auto kDeviceSettle = std::chrono::milliseconds(300);

std::string object_path_of(const Variant& reply) {
  const gchar* path = nullptr;
  // "&o" borrows the text from the reply, so it is copied into a string before the reply can go.
  g_variant_get(reply.get(), "(&o)", &path);
  return path != nullptr ? path : "";
}

}  // namespace
}  // namespace mutter_impl

using namespace mutter_impl;

// FNV-1a over the connector name, so a connector keeps its id from one query to the next without a
// stored table. A result of 0 is changed to 1, so 0 is never returned.
std::uint32_t monitor_id(std::string_view connector) noexcept {
  std::uint32_t h = 2166136261u;
  for (const char c : connector) {
    // Going through uint8_t keeps a negative char from spreading sign bits over the hash.
    h ^= static_cast<std::uint8_t>(c);
    h *= 16777619u;
  }
  return h == 0 ? 1 : h;
}

// Works in two passes: the first notes the current mode size of each connector, the second places
// the logical monitors and looks up their sizes there.
std::expected<std::vector<x11::Monitor>, std::string> monitors(Bus& bus) {
  auto reply = bus.call(DISPLAY_CONFIG_NAME, "/org/gnome/Mutter/DisplayConfig", "org.gnome.Mutter.DisplayConfig",
                        "GetCurrentState");
  if (!reply) return std::unexpected("DisplayConfig." + reply.error());
  guint32 serial = 0;
  GVariant* physical = nullptr;
  GVariant* logical = nullptr;
  GVariant* props = nullptr;
  // Each "@" child comes with a new reference. The Variants below add their own, so the raw
  // pointers stay usable after the three unrefs.
  g_variant_get(reply->get(), "(u@a((ssss)a(siiddada{sv})a{sv})@a(iiduba(ssss)a{sv})@a{sv})", &serial, &physical,
                &logical, &props);
  Variant hold_physical(physical), hold_logical(logical), hold_props(props);
  g_variant_unref(physical);
  g_variant_unref(logical);
  g_variant_unref(props);
  // Stays 1, the logical layout, when the compositor doesn't send the property.
  guint32 layout_mode = 1;
  g_variant_lookup(props, "layout-mode", "u", &layout_mode);

  // Each connector's current mode size.
  struct Mode {
    std::string connector;
    std::int32_t width = 0, height = 0;
  };
  std::vector<Mode> modes;
  GVariantIter it;
  g_variant_iter_init(&it, physical);
  GVariant* monitor = nullptr;
  while ((monitor = g_variant_iter_next_value(&it)) != nullptr) {
    const gchar* connector = nullptr;
    GVariant* mode_list = nullptr;
    g_variant_get(monitor, "((&s&s&s&s)@a(siiddada{sv})@a{sv})", &connector, nullptr, nullptr, nullptr, &mode_list,
                  nullptr);
    // The name is copied because "&s" points into `monitor`, which is released at the end of this
    // round. The size stays 0x0 when no mode is current, and the second pass skips such a
    // connector.
    Mode m{connector != nullptr ? connector : "", 0, 0};
    GVariantIter mit;
    g_variant_iter_init(&mit, mode_list);
    GVariant* mode = nullptr;
    while ((mode = g_variant_iter_next_value(&mit)) != nullptr) {
      gint32 w = 0, h = 0;
      GVariant* mode_props = nullptr;
      g_variant_get(mode, "(&siiddad@a{sv})", nullptr, &w, &h, nullptr, nullptr, nullptr, &mode_props);
      gboolean current = FALSE;
      g_variant_lookup(mode_props, "is-current", "b", &current);
      if (current) {
        m.width = w;
        m.height = h;
      }
      g_variant_unref(mode_props);
      g_variant_unref(mode);
    }
    g_variant_unref(mode_list);
    modes.push_back(m);
    g_variant_unref(monitor);
  }

  std::vector<x11::Monitor> out;
  g_variant_iter_init(&it, logical);
  GVariant* lm = nullptr;
  while ((lm = g_variant_iter_next_value(&it)) != nullptr) {
    gint32 x = 0, y = 0;
    gdouble scale = 1;
    guint32 transform = 0;
    gboolean primary = FALSE;
    GVariant* members = nullptr;
    g_variant_get(lm, "(iidub@a(ssss)@a{sv})", &x, &y, &scale, &transform, &primary, &members, nullptr);
    const gchar* connector = nullptr;
    // Mirrored outputs form one logical monitor; the first connector stands for all of them and
    // supplies the name, id and size.
    if (g_variant_n_children(members) > 0) {
      g_variant_get_child(members, 0, "(&s&s&s&s)", &connector, nullptr, nullptr, nullptr);
    }
    if (connector != nullptr) {
      for (const auto& m : modes) {
        if (m.connector != connector || m.width <= 0 || m.height <= 0) continue;
        double w = m.width, h = m.height;
        // Odd transforms include the flipped quarter turns 5 and 7. For example, a 3840x2160 mode
        // with transform 1 and scale 2 becomes 2160x3840 here and 1080x1920 after the scaling
        // below; in another layout mode it stays 2160x3840.
        if (transform % 2 == 1) std::swap(w, h);  // 90 and 270 degrees
        if (layout_mode == 1 && scale > 0) {      // logical layout: sizes in logical pixels
          w = std::round(w / scale);
          h = std::round(h / scale);
        }
        x11::Monitor mon;
        mon.id = monitor_id(m.connector);
        mon.name = m.connector;
        mon.x = x;
        mon.y = y;
        mon.width = static_cast<std::uint32_t>(w);
        mon.height = static_cast<std::uint32_t>(h);
        mon.primary = primary != FALSE;
        out.push_back(mon);
      }
    }
    g_variant_unref(members);
    g_variant_unref(lm);
  }
  return out;
}

// Blocks through several D-Bus calls, the wait for the streams and the settling pause. The order
// is fixed: create both sessions, record the monitors, subscribe, and only then start.
std::expected<std::shared_ptr<RemoteSession>, std::string> RemoteSession::open(
    std::shared_ptr<Bus> bus, const std::vector<x11::Monitor>& monitors) {
  if (monitors.empty()) return std::unexpected(std::string("the compositor reports no monitor"));
  std::shared_ptr<RemoteSession> s(new RemoteSession());
  s->bus_ = std::move(bus);
  Bus& b = *s->bus_;

  auto rd = b.call(REMOTE_DESKTOP_NAME, kRdPath, kRdIface, "CreateSession");
  if (!rd) return std::unexpected("RemoteDesktop." + rd.error());
  // From here on an early return also cleans up: dropping `s` runs the destructor, which sends
  // Stop because rd_path_ is set.
  s->rd_path_ = object_path_of(*rd);
  auto id = b.property(REMOTE_DESKTOP_NAME, s->rd_path_, kRdSessionIface, "SessionId");
  if (!id) return std::unexpected("RemoteDesktop.Session." + id.error());
  const std::string session_id = g_variant_get_string(id->get(), nullptr);

  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  // Links the screen cast to the remote-desktop session, so that the single Start and Stop calls
  // on the latter serve both, and motion() can name a stream.
  g_variant_builder_add(&options, "{sv}", "remote-desktop-session-id", g_variant_new_string(session_id.c_str()));
  auto sc = b.call(SCREEN_CAST_NAME, kScPath, kScIface, "CreateSession", g_variant_new("(a{sv})", &options));
  if (!sc) return std::unexpected("ScreenCast." + sc.error());
  s->sc_path_ = object_path_of(*sc);

  for (const auto& m : monitors) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&props, "{sv}", "cursor-mode", g_variant_new_uint32(CURSOR_METADATA));
    auto stream = b.call(SCREEN_CAST_NAME, s->sc_path_, kScSessionIface, "RecordMonitor",
                         g_variant_new("(sa{sv})", m.name.c_str(), &props));
    if (!stream) return std::unexpected("ScreenCast.Session." + stream.error() + " (" + m.name + ")");
    // A node id of 0 means not yet announced; the wait below looks for exactly that.
    s->streams_.push_back({object_path_of(*stream), m, 0});
  }

  // The nodes arrive as signals once the session runs.
  struct Nodes {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<std::string, std::uint32_t>> seen;
  };
  auto nodes = std::make_shared<Nodes>();
  // Subscribed before Start, since a signal sent earlier than the subscription would be lost. No
  // path is given, so streams of other sessions may show up as well; the wait sorts them out by
  // path.
  auto added = Bus::subscribe(s->bus_, SCREEN_CAST_NAME, kScStreamIface, "PipeWireStreamAdded", "",
                              [nodes](const std::string& path, const std::string&, GVariant* params) {
                                guint32 node = 0;
                                g_variant_get(params, "(u)", &node);
                                std::lock_guard lock(nodes->mu);
                                nodes->seen.emplace_back(path, node);
                                nodes->cv.notify_all();
                              });
  s->closed_signal_ = Bus::subscribe(s->bus_, REMOTE_DESKTOP_NAME, kRdSessionIface, "Closed", s->rd_path_,
                                     [state = s->state_](const std::string&, const std::string&, GVariant*) {
                                       state->fail("the compositor closed the session");
                                     });
  if (auto started = b.call(REMOTE_DESKTOP_NAME, s->rd_path_, kRdSessionIface, "Start"); !started) {
    return std::unexpected("RemoteDesktop.Session." + started.error());
  }
  // Declared after `added`, so the early return below unlocks before `added` unsubscribes. The
  // other way round, the unsubscribe would wait for the bus thread while a handler there waits for
  // this lock.
  std::unique_lock lock(nodes->mu);
  // The condition is tested before the first sleep, so nodes that arrived during Start count. With
  // two monitors, one announced node is not enough; both need a nonzero id.
  const bool all = nodes->cv.wait_for(lock, kNodeWait, [&] {
    for (auto& st : s->streams_) {
      for (const auto& [path, node] : nodes->seen) {
        if (path == st.path) st.node_id = node;
      }
    }
    return std::all_of(s->streams_.begin(), s->streams_.end(), [](const Stream& st) { return st.node_id != 0; });
  });
  if (!all) return std::unexpected(std::string("the compositor started no PipeWire stream within 10s"));
  // A late signal handler stuck on this lock would hold up the bus thread, and with it the sends
  // below.
  lock.unlock();
  // Mutter makes a session's virtual keyboard and pointer on their first
  // event and drops what arrives while it adds them to the seat: a Shift
  // tap and a pointer step there and back make them now, so that the
  // viewer's first key and move are not lost.
  b.send(REMOTE_DESKTOP_NAME, s->rd_path_, kRdSessionIface, "NotifyKeyboardKeycode", g_variant_new("(ub)", 42u, TRUE));
  b.send(REMOTE_DESKTOP_NAME, s->rd_path_, kRdSessionIface, "NotifyKeyboardKeycode", g_variant_new("(ub)", 42u, FALSE));
  b.send(REMOTE_DESKTOP_NAME, s->rd_path_, kRdSessionIface, "NotifyPointerMotionRelative",
         g_variant_new("(dd)", 1.0, 0.0));
  b.send(REMOTE_DESKTOP_NAME, s->rd_path_, kRdSessionIface, "NotifyPointerMotionRelative",
         g_variant_new("(dd)", -1.0, 0.0));
  (void)b.property(REMOTE_DESKTOP_NAME, s->rd_path_, kRdSessionIface, "CapsLockState");
  // The caller is held for this time too, and shared_session() keeps its lock meanwhile.
  std::this_thread::sleep_for(kDeviceSettle);
  corvane_core::logging::info(kTarget, "GNOME remote-desktop session started",
                              {{"session", s->rd_path_}, {"streams", s->streams_.size()}});
  return s;
}

RemoteSession::~RemoteSession() {
  // Unsubscribes first, so that a Closed signal caused by our own Stop is not logged as a fault.
  closed_signal_ = {};
  // Stop is skipped when no session was created or when it has already ended.
  if (bus_ && !rd_path_.empty() && !state_->closed()) {
    // Waited for, so the compositor has let go of every key before the bus
    // connection (possibly the last holder) closes.
    (void)bus_->call(REMOTE_DESKTOP_NAME, rd_path_, kRdSessionIface, "Stop", nullptr, std::chrono::seconds(2));
  }
}

// Null if no stream has this monitor id. The pointer leads into streams_, so it is valid only
// while the session is held.
const Stream* RemoteSession::stream_for(std::uint32_t id) const noexcept {
  for (const auto& s : streams_) {
    if (s.monitor.id == id) return &s;
  }
  return nullptr;
}

// Picks the stream whose monitor is nearest, so a point in a gap or just off the desktop still
// finds one.
const Stream* RemoteSession::stream_at(double x, double y) const noexcept {
  const Stream* best = nullptr;
  double best_distance = std::numeric_limits<double>::infinity();
  for (const auto& s : streams_) {
    const auto& m = s.monitor;
    // Distance to the monitor's edge, 0 inside it: for a monitor at x 0 with width 1920, x = 1930
    // gives 10 and x = 500 gives 0.
    const double dx = std::max({m.x - x, 0.0, x - (m.x + static_cast<double>(m.width))});
    const double dy = std::max({m.y - y, 0.0, y - (m.y + static_cast<double>(m.height))});
    const double d = dx * dx + dy * dy;
    // The strict comparison lets the earlier stream win a tie, such as x = 1920 on the border of
    // two adjoining monitors. Squared distances order the same way as real ones, so no root is
    // needed.
    if (d < best_distance) {
      best_distance = d;
      best = &s;
    }
  }
  return best;
}

std::optional<std::string> RemoteSession::fault() const { return state_->reason(); }

std::function<void(const std::string&)> RemoteSession::on_error() const {
  // Holds the state, not `this`, because a reply may arrive after the session object is gone. One
  // failed input event is enough to end the session.
  return [state = state_](const std::string& e) { state->fail(e); };
}

void RemoteSession::key(std::uint32_t evdev_code, bool pressed) {
  bus_->send(REMOTE_DESKTOP_NAME, rd_path_, kRdSessionIface, "NotifyKeyboardKeycode",
             g_variant_new("(ub)", evdev_code, pressed ? TRUE : FALSE), on_error());
}

void RemoteSession::button(std::int32_t evdev_button, bool pressed) {
  bus_->send(REMOTE_DESKTOP_NAME, rd_path_, kRdSessionIface, "NotifyPointerButton",
             g_variant_new("(ib)", evdev_button, pressed ? TRUE : FALSE), on_error());
}

void RemoteSession::scroll(std::uint32_t axis, std::int32_t steps) {
  bus_->send(REMOTE_DESKTOP_NAME, rd_path_, kRdSessionIface, "NotifyPointerAxisDiscrete",
             g_variant_new("(ui)", axis, steps), on_error());
}

// The coordinates go out unchanged next to the stream's path; no monitor offset is subtracted
// here.
void RemoteSession::motion(const Stream& stream, double x, double y) {
  bus_->send(REMOTE_DESKTOP_NAME, rd_path_, kRdSessionIface, "NotifyPointerMotionAbsolute",
             g_variant_new("(sdd)", stream.path.c_str(), x, y), on_error());
}

// The lock covers the whole check and open, so callers arriving together get one session, the
// later ones waiting for it.
std::expected<std::shared_ptr<RemoteSession>, std::string> shared_session() {
  static std::mutex mu;
  static std::weak_ptr<RemoteSession> shared;
  std::lock_guard lock(mu);
  auto bus = session_bus();
  if (!bus) return std::unexpected(bus.error());
  auto now = monitors(**bus);
  if (!now) return std::unexpected(now.error());
  // An ended session is never handed out again, even while others still hold it.
  if (auto live = shared.lock(); live && !live->closed()) {
    std::vector<x11::Monitor> had;
    for (const auto& s : live->streams()) had.push_back(s.monitor);
    // A changed monitor, or the same monitors in another order, leads to a new session; the old
    // one runs on until its holders let go.
    if (had == *now) return live;
  }
  auto made = RemoteSession::open(*bus, *now);
  // A failed open leaves the old weak pointer in place, and the next call tries again.
  if (made) shared = *made;
  return made;
}

}  // namespace corvane_host_linux::wayland::mutter
