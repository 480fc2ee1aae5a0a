#include "corvane_host_linux/wayland/mutter_clipboard.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <time.h>
#include <variant>

#include "corvane_core/logging.h"
#include "corvane_host_linux/wayland/mutter.h"

namespace corvane_host_linux::wayland::mutter {

namespace mutter_clipboard_impl {
namespace {

namespace cb = corvane_platform_linux::clipboard;
namespace cp = corvane_core::platform;
using cb::Bytes;

constexpr std::string_view kTarget = "corvane_host_linux::wayland";
// A transfer whose pipe neither moves nor ends within this is dropped.
constexpr guint kTransferLimitMs = 10'000;
// A session that could not be opened is tried again after this.
constexpr auto kRetry = std::chrono::seconds(5);
// Text targets that carry UTF-8, in order of preference.
const std::vector<std::string> kTextTypes = {std::string(UTF8_TEXT_MIME), "UTF8_STRING", "text/plain"};

// The bus thread as the clipboard provider's main thread.
class BusThread final : public corvane_platform_linux::main_loop::MainThread {
 public:
  explicit BusThread(std::shared_ptr<Bus> bus) : bus_(std::move(bus)) {}
  bool is_current() override { return bus_->on_bus_thread(); }
  void post(std::move_only_function<void()> work) override { bus_->post(std::move(work)); }

 private:
  std::shared_ptr<Bus> bus_;
};

// What this program offers while it owns the selection: its targets in
// order, and the bytes of each.
struct Offer {
  std::vector<std::string> types;
  std::map<std::string, Bytes, std::less<>> data;
  void add(std::string_view type, Bytes bytes) {
    types.emplace_back(type);
    data.emplace(std::string(type), std::move(bytes));
  }
};

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The item's targets, marked as this program's own and, when sensitive,
// concealed and transient with the password managers' hint.
Offer offer_of(const cp::ClipboardItem& item, bool sensitive) {
  Offer o;
  if (const auto* t = std::get_if<cp::ClipboardText>(&item)) {
    for (const auto& type : kTextTypes) o.add(type, bytes_of(t->text));
  } else if (const auto* i = std::get_if<cp::ClipboardImage>(&item)) {
    o.add(cb::PNG_TYPE, i->png);
  }
  cb::for_each_marker(sensitive, [&](const cb::MarkerTarget& m) { o.add(m.type, bytes_of(m.bytes)); });
  return o;
}

Offer offer_of_uris(const std::vector<std::string>& uris) {
  Offer o;
  o.add(cb::URI_LIST_TYPE, bytes_of(cb::uri_list_text(uris)));
  o.add(cb::GNOME_FILES_TYPE, bytes_of(cb::gnome_files_text(uris)));
  cb::for_each_marker(false, [&](const cb::MarkerTarget& m) { o.add(m.type, bytes_of(m.bytes)); });
  return o;
}

GVariant* selection_options(const std::vector<std::string>& types) {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  if (!types.empty()) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE_STRING_ARRAY);
    for (const auto& t : types) g_variant_builder_add(&list, "s", t.c_str());
    g_variant_builder_add(&options, "{sv}", "mime-types", g_variant_builder_end(&list));
  }
  return g_variant_new("(a{sv})", &options);
}

// One pipe of a transfer, watched on the bus thread until it ends: read to
// its end, or written in full. `finish` runs once (nothing when the bus
// thread ends first); the descriptor is closed before it runs.
struct Pipe {
  int fd = -1;
  Bytes bytes;
  std::size_t written = 0;
  std::move_only_function<void(std::optional<Bytes>)> finish;
  GSource* io = nullptr;
  GSource* limit = nullptr;

  void end(std::optional<Bytes> result) {
    auto done = std::move(finish);
    finish = nullptr;
    ::close(std::exchange(fd, -1));
    if (done) done(std::move(result));
    g_source_destroy(io);  // its destroy notify frees this
  }
  bool read_some() {
    std::uint8_t buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        bytes.insert(bytes.end(), buf, buf + n);
        continue;
      }
      if (n == 0) {
        end(std::move(bytes));
        return false;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return true;
      end(std::nullopt);
      return false;
    }
  }
  // Writes with SIGPIPE held back on this thread, so a reader that went
  // away is an EPIPE and not the end of the process.
  bool write_some() {
    sigset_t pipe_signal, old;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
    bool more = true;
    bool failed = false;
    while (written < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      failed = true;
      break;
    }
    if (failed) {
      const timespec now{0, 0};
      (void)sigtimedwait(&pipe_signal, nullptr, &now);  // the EPIPE's signal, if one is pending
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (failed) {
      end(std::nullopt);
      more = false;
    } else if (written == bytes.size()) {
      end(Bytes{});
      more = false;
    }
    return more;
  }
};

// Starts watching `pipe` on `context` (on the bus thread).
void watch(GMainContext* context, std::unique_ptr<Pipe> owned, bool reading) {
  Pipe* pipe = owned.release();
  (void)::fcntl(pipe->fd, F_SETFL, ::fcntl(pipe->fd, F_GETFL) | O_NONBLOCK);
  pipe->io = g_unix_fd_source_new(pipe->fd, static_cast<GIOCondition>((reading ? G_IO_IN : G_IO_OUT) | G_IO_HUP | G_IO_ERR));
  using Callback = gboolean (*)(gint, GIOCondition, gpointer);
  const Callback on_io = reading ? Callback([](gint, GIOCondition, gpointer data) -> gboolean {
    return static_cast<Pipe*>(data)->read_some() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  })
                                 : Callback([](gint, GIOCondition, gpointer data) -> gboolean {
                                     return static_cast<Pipe*>(data)->write_some() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
                                   });
  g_source_set_callback(pipe->io, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(on_io)), pipe,
                        [](gpointer data) {
                          auto* p = static_cast<Pipe*>(data);
                          if (p->limit != nullptr) {
                            g_source_destroy(p->limit);
                            g_source_unref(p->limit);
                          }
                          if (p->fd >= 0) ::close(p->fd);
                          delete p;
                        });
  pipe->limit = g_timeout_source_new(kTransferLimitMs);
  g_source_set_callback(
      pipe->limit,
      [](gpointer data) -> gboolean {
        auto* p = static_cast<Pipe*>(data);
        g_source_unref(std::exchange(p->limit, nullptr));
        p->end(std::nullopt);
        return G_SOURCE_REMOVE;
      },
      pipe, nullptr);
  g_source_attach(pipe->limit, context);
  g_source_attach(pipe->io, context);
  g_source_unref(pipe->io);
}

// The clipboard of the shared remote-desktop session. Everything but the
// change count and the session's attachment runs on the bus thread.
class MutterPasteboard final : public cb::Pasteboard, public std::enable_shared_from_this<MutterPasteboard> {
 public:
  static std::expected<std::shared_ptr<MutterPasteboard>, std::string> open() {
    std::shared_ptr<MutterPasteboard> pb(new MutterPasteboard());
    std::lock_guard lock(pb->attach_mu_);
    if (auto attached = pb->attach(); !attached) return std::unexpected(attached.error());
    return pb;
  }

  // Outside the lock: the subscriptions end on the bus thread, which may
  // be waiting for it.
  ~MutterPasteboard() override {
    std::optional<Attached> last;
    {
      std::lock_guard lock(mu_);
      last = std::move(attached_);
    }
    if (last && !last->session->closed()) {
      (void)last->session->bus().call(REMOTE_DESKTOP_NAME, last->session->path(), REMOTE_DESKTOP_SESSION_IFACE,
                                      "DisableClipboard", nullptr, std::chrono::seconds(1));
    }
  }

  const std::shared_ptr<Bus>& bus() const noexcept { return bus_; }

  std::int64_t change_count() override { return count_.load(); }
  std::optional<std::int64_t> change_count_from_any_thread() override {
    if (!bus_->on_bus_thread()) keep_attached();
    return count_.load();
  }

  void request_types(std::move_only_function<void(std::vector<std::string>)> done) override {
    done(current_ ? current_->types : foreign_types_);
  }

  void request_bytes(std::string_view type, std::move_only_function<void(std::optional<Bytes>)> done) override {
    if (current_) {
      const auto it = current_->data.find(type);
      done(it != current_->data.end() ? std::optional<Bytes>(it->second) : std::nullopt);
      return;
    }
    if (std::find(foreign_types_.begin(), foreign_types_.end(), type) == foreign_types_.end()) {
      done(std::nullopt);
      return;
    }
    reads_.push_back({std::string(type), std::move(done)});
    next_read();
  }

  void request_text(std::move_only_function<void(std::optional<std::string>)> done) override {
    const auto& types = current_ ? current_->types : foreign_types_;
    const auto type = std::find_first_of(kTextTypes.begin(), kTextTypes.end(), types.begin(), types.end());
    if (type == kTextTypes.end()) {
      done(std::nullopt);
      return;
    }
    request_bytes(*type, [done = std::move(done)](std::optional<Bytes> bytes) mutable {
      if (!bytes) {
        done(std::nullopt);
        return;
      }
      std::string text(bytes->begin(), bytes->end());
      if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) == FALSE) {
        done(std::nullopt);
        return;
      }
      done(std::move(text));
    });
  }

  std::int64_t write(const cp::ClipboardItem& item, bool sensitive) override { return own(offer_of(item, sensitive)); }
  std::int64_t write_uris(const std::vector<std::string>& uris) override { return own(offer_of_uris(uris)); }

  bool clear_if_token(std::int64_t token) override {
    if (!current_ || count_.load() != token) return false;
    (void)own(offer_of(cp::ClipboardText{}, false));
    return true;
  }

 private:
  struct Attached {
    std::shared_ptr<RemoteSession> session;
    Bus::Subscription owner_changed;
    Bus::Subscription transfer;
  };

  MutterPasteboard() = default;

  std::shared_ptr<RemoteSession> live_session() {
    std::lock_guard lock(mu_);
    if (!attached_ || attached_->session->closed()) return nullptr;
    return attached_->session;
  }

  // Off the bus thread: a new session's clipboard once the one it had was
  // closed (tried at most every few seconds).
  void keep_attached() {
    if (live_session()) return;
    std::lock_guard lock(attach_mu_);
    if (live_session()) return;
    const auto now = std::chrono::steady_clock::now();
    if (last_attempt_ && now - *last_attempt_ < kRetry) return;
    last_attempt_ = now;
    if (auto attached = attach(); !attached) {
      corvane_core::logging::warn(kTarget, "GNOME clipboard unavailable", {{"error", attached.error()}});
    }
  }

  // Takes the shared session and enables its clipboard, the signals heard
  // first so that no change after the enable is missed. The pasteboard
  // starts empty with a new change count; Mutter then announces what the
  // clipboard holds. Called with attach_mu_ held; mu_ is
  // taken only to put the session in place, since opening a session and
  // subscribing wait for the bus thread.
  std::expected<void, std::string> attach() {
    auto session = shared_session();
    if (!session) return std::unexpected(session.error());
    auto& s = *session;
    if (!bus_) bus_ = s->shared_bus();
    const std::uint64_t generation = ++generation_;
    std::weak_ptr<MutterPasteboard> weak = weak_from_this();
    // Queued ahead of the signals the enable brings, among them Mutter's
    // announcement of what the clipboard holds now.
    bus_->post([weak] {
      auto self = weak.lock();
      if (!self) return;
      self->current_.reset();
      self->foreign_types_.clear();
      self->read_cache_.clear();
      self->own_pending_ = 0;
      ++self->count_;
    });
    Attached a;
    a.session = s;
    a.owner_changed = Bus::subscribe(s->shared_bus(), REMOTE_DESKTOP_NAME, REMOTE_DESKTOP_SESSION_IFACE,
                                     "SelectionOwnerChanged", s->path(),
                                     [weak, generation](const std::string&, const std::string&, GVariant* params) {
                                       auto self = weak.lock();
                                       if (self && self->generation_.load() == generation) self->owner_changed(params);
                                     });
    a.transfer = Bus::subscribe(s->shared_bus(), REMOTE_DESKTOP_NAME, REMOTE_DESKTOP_SESSION_IFACE, "SelectionTransfer",
                                s->path(), [weak, generation](const std::string&, const std::string&, GVariant* params) {
                                  auto self = weak.lock();
                                  if (self && self->generation_.load() == generation) self->transfer(params);
                                });
    GVariantBuilder none;
    g_variant_builder_init(&none, G_VARIANT_TYPE_VARDICT);
    auto enabled = s->bus().call(REMOTE_DESKTOP_NAME, s->path(), REMOTE_DESKTOP_SESSION_IFACE, "EnableClipboard",
                                 g_variant_new("(a{sv})", &none), std::chrono::seconds(5));
    if (!enabled) return std::unexpected("RemoteDesktop.Session." + enabled.error());
    std::optional<Attached> old = std::move(a);
    {
      std::lock_guard lock(mu_);
      std::swap(old, attached_);
    }
    old.reset();
    corvane_core::logging::info(kTarget, "GNOME remote-desktop clipboard enabled", {{"session", s->path()}});
    return {};
  }

  // On the bus thread: takes the selection with `offer`; the change count
  // after.
  std::int64_t own(Offer offer) {
    auto session = live_session();
    if (!session) return count_.load();
    const auto types = offer.types;
    current_ = std::move(offer);
    read_cache_.clear();
    ++own_pending_;
    const std::int64_t count = ++count_;
    std::weak_ptr<MutterPasteboard> weak = weak_from_this();
    const std::uint64_t generation = generation_.load();
    // Mutter announces the new owner before it answers the call: until the
    // answer, an announcement of another owner is a change this write
    // replaces.
    session->shared_bus()->send_then(REMOTE_DESKTOP_NAME, session->path(), REMOTE_DESKTOP_SESSION_IFACE, "SetSelection",
                                     selection_options(types),
                                     [weak, generation, count](std::optional<std::string> error) {
                                       if (error) {
                                         corvane_core::logging::warn(kTarget, "GNOME clipboard write refused",
                                                                     {{"error", *error}});
                                       }
                                       auto self = weak.lock();
                                       if (!self || self->generation_.load() != generation) return;
                                       if (self->own_pending_ > 0) --self->own_pending_;
                                       if (error && self->count_.load() == count) self->current_.reset();
                                     });
    return count;
  }

  // Mutter reads the selection for one SelectionRead at a time and
  // refuses another meanwhile, so reads queue here, one pipe at a time.
  // What a read brought is kept until the selection changes: a look that
  // gave up waiting still serves the next one.
  void next_read() {
    while (!reading_ && !reads_.empty()) {
      auto read = std::move(reads_.front());
      reads_.pop_front();
      if (const auto hit = read_cache_.find(read.type); hit != read_cache_.end()) {
        read.done(hit->second);
        continue;
      }
      auto session = live_session();
      if (!session) {
        read.done(std::nullopt);
        continue;
      }
      reading_ = true;
      std::weak_ptr<MutterPasteboard> weak = weak_from_this();
      auto finish = [weak, type = read.type, count = count_.load(),
                     done = std::move(read.done)](std::optional<Bytes> bytes) mutable {
        auto self = weak.lock();
        if (self && bytes && self->count_.load() == count) self->read_cache_[type] = *bytes;
        done(std::move(bytes));
        if (!self) return;
        self->reading_ = false;
        self->next_read();
      };
      session->shared_bus()->send_for_fd(
          REMOTE_DESKTOP_NAME, session->path(), REMOTE_DESKTOP_SESSION_IFACE, "SelectionRead",
          g_variant_new("(s)", read.type.c_str()),
          [context = bus_->context(), finish = std::move(finish)](std::expected<int, std::string> fd) mutable {
            if (!fd) {
              corvane_core::logging::info(kTarget, "GNOME clipboard read refused", {{"error", fd.error()}});
              finish(std::nullopt);
              return;
            }
            auto pipe = std::make_unique<Pipe>();
            pipe->fd = *fd;
            pipe->finish = std::move(finish);
            watch(context, std::move(pipe), true);
          });
    }
  }

  // The selection changed hands. An announcement of this program's own
  // write was counted when the write was made; another owner's change
  // announced while a write of this program is still unanswered is an
  // older one that write replaces.
  void owner_changed(GVariant* params) {
    GVariant* options = nullptr;
    g_variant_get(params, "(@a{sv})", &options);
    Variant hold(options);
    g_variant_unref(options);
    gboolean ours = FALSE;
    (void)g_variant_lookup(options, "session-is-owner", "b", &ours);
    if (ours != FALSE || own_pending_ > 0) return;
    std::vector<std::string> types;
    // Mutter announces the list as a one-member tuple, "(as)".
    if (GVariant* value = g_variant_lookup_value(options, "mime-types", nullptr); value != nullptr) {
      GVariant* list = g_variant_is_of_type(value, G_VARIANT_TYPE("(as)")) ? g_variant_get_child_value(value, 0)
                                                                            : g_variant_ref(value);
      if (g_variant_is_of_type(list, G_VARIANT_TYPE_STRING_ARRAY)) {
        gsize n = 0;
        const gchar** names = g_variant_get_strv(list, &n);
        for (gsize i = 0; i < n; ++i) types.emplace_back(names[i]);
        g_free(names);
      }
      g_variant_unref(list);
      g_variant_unref(value);
    }
    current_.reset();
    foreign_types_ = std::move(types);
    read_cache_.clear();
    ++count_;
  }

  // A client pastes what this program offers: the bytes of the type asked
  // for go down the session's pipe.
  void transfer(GVariant* params) {
    const gchar* type = nullptr;
    guint32 serial = 0;
    g_variant_get(params, "(&su)", &type, &serial);
    auto session = live_session();
    if (!session) return;
    auto bus = session->shared_bus();
    const std::string path = session->path();
    auto done = [bus, path, serial](bool ok) {
      bus->send(REMOTE_DESKTOP_NAME, path, REMOTE_DESKTOP_SESSION_IFACE, "SelectionWriteDone",
                g_variant_new("(ub)", serial, ok ? TRUE : FALSE));
    };
    std::optional<Bytes> bytes;
    if (current_) {
      if (const auto it = current_->data.find(std::string_view(type != nullptr ? type : "")); it != current_->data.end()) {
        bytes = it->second;
      }
    }
    if (!bytes) {
      done(false);
      return;
    }
    bus->send_for_fd(REMOTE_DESKTOP_NAME, path, REMOTE_DESKTOP_SESSION_IFACE, "SelectionWrite",
                     g_variant_new("(u)", serial),
                     [context = bus_->context(), bytes = std::move(*bytes), done](std::expected<int, std::string> fd) mutable {
                       if (!fd) {
                         corvane_core::logging::info(kTarget, "GNOME clipboard transfer refused", {{"error", fd.error()}});
                         return;
                       }
                       auto pipe = std::make_unique<Pipe>();
                       pipe->fd = *fd;
                       pipe->bytes = std::move(bytes);
                       pipe->finish = [done](std::optional<Bytes> result) { done(result.has_value()); };
                       watch(context, std::move(pipe), false);
                     });
  }

  // Set once by open(); the bus thread the provider runs on.
  std::shared_ptr<Bus> bus_;
  std::mutex attach_mu_;  // one attach at a time
  std::optional<std::chrono::steady_clock::time_point> last_attempt_;  // under attach_mu_
  std::mutex mu_;  // guards attached_
  std::optional<Attached> attached_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::int64_t> count_{0};
  // Bus thread only.
  std::optional<Offer> current_;
  std::vector<std::string> foreign_types_;
  int own_pending_ = 0;
  struct Read {
    std::string type;
    std::move_only_function<void(std::optional<Bytes>)> done;
  };
  std::deque<Read> reads_;
  bool reading_ = false;
  std::map<std::string, Bytes, std::less<>> read_cache_;
};

// The process's pasteboard while a provider holds it: one clipboard
// enabled on the one session.
std::expected<std::shared_ptr<MutterPasteboard>, std::string> shared_pasteboard() {
  static std::mutex mu;
  static std::weak_ptr<MutterPasteboard> shared;
  std::lock_guard lock(mu);
  if (auto live = shared.lock()) return live;
  auto made = MutterPasteboard::open();
  if (made) shared = *made;
  return made;
}

}  // namespace
}  // namespace mutter_clipboard_impl

using namespace mutter_clipboard_impl;

std::expected<std::unique_ptr<corvane_core::platform::ClipboardProvider>, std::string> make_clipboard(
    corvane_platform_linux::clipboard::Timeouts timeouts) {
  auto pb = shared_pasteboard();
  if (!pb) return std::unexpected(pb.error());
  auto main = std::make_shared<BusThread>((*pb)->bus());
  return std::make_unique<cb::GtkClipboardProvider>(std::move(*pb), std::move(main), timeouts);
}

}  // namespace corvane_host_linux::wayland::mutter
