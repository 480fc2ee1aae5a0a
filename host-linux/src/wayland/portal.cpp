#include "corvane_host_linux/wayland/portal.h"

#include <gio/gio.h>

#include <atomic>
#include <condition_variable>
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
constexpr std::uint32_t kSourceMonitor = 1;
constexpr std::uint32_t kCursorEmbedded = 2;
constexpr std::uint32_t kCursorMetadata = 4;
constexpr std::uint32_t kPersistUntilRevoked = 2;

// The last shared monitor, for PortalDisplays.
std::mutex g_monitor_mu;
std::optional<x11::Monitor> g_monitor;

std::string new_token() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  return "corvane" + std::to_string(rd() % 1000000) + "_" + std::to_string(counter.fetch_add(1));
}

// The object path of a request made with `token` by this connection.
std::string request_path(const Bus& bus, const std::string& token) {
  std::string sender = bus.unique_name();
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  return std::string(kPath) + "/request/" + sender + "/" + token;
}

// Calls a portal method that answers through a Request object and waits
// for its Response: the results, or why there are none. `make_params`
// builds the call's parameters around the request's handle_token.
std::expected<Variant, std::string> request(const std::shared_ptr<Bus>& bus, const char* method,
                                            const std::function<GVariant*(const std::string& token)>& make_params) {
  struct Answer {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::pair<std::uint32_t, Variant>> got;
  };
  auto answer = std::make_shared<Answer>();
  const std::string token = new_token();
  const std::string path = request_path(*bus, token);
  auto subscription = Bus::subscribe(bus, kName, "org.freedesktop.portal.Request", "Response", path,
                                     [answer](const std::string&, const std::string&, GVariant* params) {
                                       guint32 code = 2;
                                       GVariant* results = nullptr;
                                       g_variant_get(params, "(u@a{sv})", &code, &results);
                                       std::lock_guard lock(answer->mu);
                                       answer->got.emplace(code, Variant(results));
                                       g_variant_unref(results);
                                       answer->cv.notify_all();
                                     });
  auto called = bus->call(kName, kPath, kScreenCast, method, make_params(token));
  if (!called) return std::unexpected("ScreenCast." + called.error());
  std::unique_lock lock(answer->mu);
  if (!answer->cv.wait_for(lock, RESPONSE_TIMEOUT, [&] { return answer->got.has_value(); })) {
    return std::unexpected(std::string("ScreenCast.") + method + ": the portal did not answer within 120s");
  }
  const auto code = answer->got->first;
  if (code == 1) return std::unexpected(std::string("the user declined to share the screen (ScreenCast.") + method + ")");
  if (code != 0) return std::unexpected(std::string("ScreenCast.") + method + " failed in the portal");
  return answer->got->second;
}

GVariant* options_with(const std::string& token, const std::function<void(GVariantBuilder&)>& more = {}) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  if (more) more(b);
  return g_variant_builder_end(&b);
}

}  // namespace
}  // namespace portal_impl

using namespace portal_impl;

bool has_restore_token() {
  auto token = corvane_core::storage::read_state(RESTORE_TOKEN_KEY);
  return token && !token->empty();
}

std::expected<std::unique_ptr<ScreenCastSession>, std::string> ScreenCastSession::start(std::shared_ptr<Bus> bus) {
  std::unique_ptr<ScreenCastSession> s(new ScreenCastSession());
  s->bus_ = std::move(bus);
  auto cursor_modes = s->bus_->property(kName, kPath, kScreenCast, "AvailableCursorModes");
  std::uint32_t modes = 0;
  if (cursor_modes) modes = g_variant_get_uint32(cursor_modes->get());
  const std::uint32_t cursor = (modes & kCursorMetadata) != 0 ? kCursorMetadata : kCursorEmbedded;

  // 1. The session.
  auto created = request(s->bus_, "CreateSession", [](const std::string& token) {
    return g_variant_new("(@a{sv})", options_with(token, [](GVariantBuilder& b) {
                           g_variant_builder_add(&b, "{sv}", "session_handle_token",
                                                 g_variant_new_string(new_token().c_str()));
                         }));
  });
  if (!created) return std::unexpected(created.error());
  auto handle = lookup_string(created->get(), "session_handle");
  if (!handle) return std::unexpected(std::string("ScreenCast.CreateSession answered no session handle"));
  s->handle_ = *handle;
  s->closed_signal_ = Bus::subscribe(s->bus_, kName, "org.freedesktop.portal.Session", "Closed", s->handle_,
                                     [closed = s->closed_](const std::string&, const std::string&, GVariant*) {
                                       closed->store(true);
                                     });

  // 2. One monitor, persistent, with the grant kept from last time.
  const auto stored = corvane_core::storage::read_state(RESTORE_TOKEN_KEY);
  const std::string restore = stored ? *stored : std::string();
  auto selected = request(s->bus_, "SelectSources", [&](const std::string& token) {
    return g_variant_new("(o@a{sv})", s->handle_.c_str(), options_with(token, [&](GVariantBuilder& b) {
                           g_variant_builder_add(&b, "{sv}", "types", g_variant_new_uint32(kSourceMonitor));
                           g_variant_builder_add(&b, "{sv}", "multiple", g_variant_new_boolean(FALSE));
                           g_variant_builder_add(&b, "{sv}", "cursor_mode", g_variant_new_uint32(cursor));
                           g_variant_builder_add(&b, "{sv}", "persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
                           if (!restore.empty()) {
                             g_variant_builder_add(&b, "{sv}", "restore_token", g_variant_new_string(restore.c_str()));
                           }
                         }));
  });
  if (!selected) return std::unexpected(selected.error());

  // 3. Start: the user's choice (or the restored one), the streams.
  auto started = request(s->bus_, "Start", [&](const std::string& token) {
    return g_variant_new("(os@a{sv})", s->handle_.c_str(), "", options_with(token));
  });
  if (!started) return std::unexpected(started.error());
  if (auto token = lookup_string(started->get(), "restore_token"); token && *token != restore) {
    if (auto written = corvane_core::storage::write_state(RESTORE_TOKEN_KEY, *token); !written) {
      corvane_core::logging::warn(kTarget, "screencast restore token not kept", {{"error", written.error().to_string()}});
    }
  }
  GVariant* streams = g_variant_lookup_value(started->get(), "streams", G_VARIANT_TYPE("a(ua{sv})"));
  if (streams == nullptr || g_variant_n_children(streams) == 0) {
    if (streams != nullptr) g_variant_unref(streams);
    return std::unexpected(std::string("the portal started no stream"));
  }
  guint32 node = 0;
  GVariant* props = nullptr;
  g_variant_get_child(streams, 0, "(u@a{sv})", &node, &props);
  g_variant_unref(streams);
  gint32 x = 0, y = 0, w = 0, h = 0;
  g_variant_lookup(props, "position", "(ii)", &x, &y);
  g_variant_lookup(props, "size", "(ii)", &w, &h);
  g_variant_unref(props);
  s->node_id_ = node;
  s->monitor_.id = 1;
  s->monitor_.name = "portal";
  s->monitor_.x = x;
  s->monitor_.y = y;
  s->monitor_.width = static_cast<std::uint32_t>(std::max(w, 0));
  s->monitor_.height = static_cast<std::uint32_t>(std::max(h, 0));
  s->monitor_.primary = true;
  {
    std::lock_guard lock(g_monitor_mu);
    g_monitor = s->monitor_;
  }
  corvane_core::logging::info(kTarget, "desktop portal screencast started",
                              {{"node", node}, {"width", w}, {"height", h}, {"restored", !restore.empty()}});
  return s;
}

ScreenCastSession::~ScreenCastSession() {
  closed_signal_ = {};
  if (bus_ && !handle_.empty() && !closed_->load()) {
    (void)bus_->call(kName, handle_, "org.freedesktop.portal.Session", "Close", nullptr, std::chrono::seconds(2));
  }
}

std::expected<int, std::string> ScreenCastSession::open_pipewire_remote() {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  return bus_->call_for_fd(kName, kPath, kScreenCast, "OpenPipeWireRemote",
                           g_variant_new("(oa{sv})", handle_.c_str(), &b));
}

std::expected<std::vector<x11::Monitor>, std::string> PortalStreamProvider::monitors() {
  session_.reset();
  auto bus = session_bus();
  if (!bus) return std::unexpected(bus.error());
  auto s = ScreenCastSession::start(*bus);
  if (!s) return std::unexpected(s.error());
  session_ = std::move(*s);
  return std::vector<x11::Monitor>{session_->monitor()};
}

std::expected<StreamProvider::Opened, std::string> PortalStreamProvider::open(const x11::Monitor& monitor) {
  (void)monitor;  // the portal shares the one monitor it started with
  if (!session_) return std::unexpected(std::string("no portal session"));
  auto fd = session_->open_pipewire_remote();
  if (!fd) return std::unexpected(fd.error());
  return Opened{*fd, session_->node_id()};
}

void PortalStreamProvider::close() { session_.reset(); }

std::optional<std::string> PortalStreamProvider::fault() {
  if (session_ && session_->closed()) return std::string("the desktop portal closed the screencast session");
  return std::nullopt;
}

std::unique_ptr<traits::ScreenCapturer> make_capturer() {
  return std::make_unique<capture::X11ScreenCapturer>(
      std::make_unique<PipeWireGrabSource>(std::make_unique<PortalStreamProvider>()));
}

std::vector<x11::Monitor> PortalDisplays::monitors() {
  std::lock_guard lock(g_monitor_mu);
  if (!g_monitor) return {};
  return {*g_monitor};
}

}  // namespace corvane_host_linux::wayland::portal
