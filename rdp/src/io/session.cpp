// The engine thread: one FreeRDP instance from connection to end.
#include "corvane_rdp/io/session.h"

#include <freerdp/addin.h>
#include <freerdp/channels/channels.h>
#include <freerdp/client/channels.h>
#include <freerdp/client/cmdline.h>
#include <freerdp/client/disp.h>
#include <freerdp/client/rdpgfx.h>
#include <freerdp/error.h>
#include <freerdp/event.h>
#include <freerdp/freerdp.h>
#include <freerdp/gdi/gdi.h>
#include <freerdp/gdi/gfx.h>
#include <freerdp/codec/region.h>
#include <freerdp/input.h>
#include <freerdp/primitives.h>
#include <freerdp/session.h>
#include <freerdp/settings.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <winpr/synch.h>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "corvane_core/counting.h"
#include "corvane_core/logging.h"
#include "corvane_core/thread.h"
#include "corvane_rdp/gfx.h"
#include "corvane_core/noise.h"
#include "corvane_rdp/io/connect_wait.h"
#include "corvane_rdp/io/server_name.h"
#include "corvane_rdp/io/freerdp_settings.h"
#include "channels.h"

namespace corvane_rdp::session {

static_assert(input::KEY_DOWN == KBD_FLAGS_DOWN && input::KEY_RELEASE == KBD_FLAGS_RELEASE &&
              input::KEY_EXTENDED == KBD_FLAGS_EXTENDED);
static_assert(input::POINTER_MOVE == PTR_FLAGS_MOVE && input::POINTER_DOWN == PTR_FLAGS_DOWN &&
              input::POINTER_BUTTON1 == PTR_FLAGS_BUTTON1 && input::POINTER_BUTTON2 == PTR_FLAGS_BUTTON2 &&
              input::POINTER_BUTTON3 == PTR_FLAGS_BUTTON3 && input::POINTER_WHEEL == PTR_FLAGS_WHEEL &&
              input::POINTER_WHEEL_NEGATIVE == PTR_FLAGS_WHEEL_NEGATIVE);

using corvane_core::channel::RecvError;
using corvane_core::counting::saturating_add;
using error::RdpError;
using Clock = std::chrono::steady_clock;

// What the handle and the engine thread share.
struct EngineShared {
  std::mutex telemetry_mutex;
  telemetry::SessionTelemetry telemetry;
  // Set by the handle's send and destruction; one of the engine's waits.
  HANDLE wake = nullptr;
  // The instance while it exists, for an abort from the owner's thread.
  std::mutex instance_mutex;
  freerdp* instance = nullptr;
  // The socket FreeRDP reads, while FreeRDP holds it: shut down on an abort
  // so that a blocked read returns at once.
  int socket = -1;
  bool abort_requested = false;

  explicit EngineShared(std::string security_label) : telemetry(std::move(security_label)) {
    wake = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  }
  ~EngineShared() {
    if (wake) CloseHandle(wake);
  }
  void abort() {
    std::lock_guard lock(instance_mutex);
    abort_requested = true;
    if (instance) freerdp_abort_connect(instance);
    if (socket >= 0) ::shutdown(socket, SHUT_RDWR);
  }
};

namespace {

constexpr auto NO_CERTIFICATE_LIMIT = std::chrono::seconds(20);
constexpr auto FINALIZATION_LIMIT = std::chrono::seconds(20);
constexpr DWORD WAIT_MS = 100;
constexpr int TCP_CONNECT_MS = 10000;
// How long the relay's reading side waits in one read of the owner's
// transport before it looks whether the relay is stopping.
constexpr auto RELAY_READ_WAIT = std::chrono::milliseconds(100);
// The CredSSP-based protocols of the X.224 negotiation (MS-RDPBCGR).
constexpr UINT32 SELECTED_HYBRID = 0x2;
constexpr UINT32 SELECTED_HYBRID_EX = 0x8;

std::uint64_t ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// DER of the certificate FreeRDP hands over (PEM text, or DER as it is).
std::vector<std::uint8_t> der_of(const BYTE* data, std::size_t length) {
  std::vector<std::uint8_t> bytes(data, data + length);
  static constexpr std::string_view PEM_START = "-----BEGIN";
  if (length < PEM_START.size() || std::memcmp(data, PEM_START.data(), PEM_START.size()) != 0) return bytes;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(data, static_cast<int>(length)), BIO_free);
  if (!bio) return bytes;
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) return bytes;
  unsigned char* out = nullptr;
  const int n = i2d_X509(cert.get(), &out);
  if (n <= 0) return bytes;
  std::vector<std::uint8_t> der(out, out + n);
  OPENSSL_free(out);
  return der;
}

// A TCP connection to the first address of host:port within the time limit;
// the RdpError of the first failed step otherwise. While it is being made
// the socket is the shared one, so an abort from the owner's thread shuts
// it down and the wait ends at once: the attempt is given up (the socket
// closed) as LocalDisconnect.
std::expected<int, RdpError> connect_tcp(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit,
                                         EngineShared& shared) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr) {
    return std::unexpected(RdpError::dns("<redacted>"));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
  const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, found->ai_protocol);
  if (fd < 0) return std::unexpected(RdpError::tcp(std::string(error::io_kind_name(errno))));
  {
    std::lock_guard lock(shared.instance_mutex);
    if (shared.abort_requested) {
      ::close(fd);
      return std::unexpected(RdpError::local_disconnect());
    }
    shared.socket = fd;
  }
  // Taken back from the shared slot before it is closed, so an abort never
  // shuts down a descriptor that has come to name something else.
  auto give_up = [&shared, fd](RdpError error) {
    {
      std::lock_guard lock(shared.instance_mutex);
      shared.socket = -1;
      if (shared.abort_requested) error = RdpError::local_disconnect();
    }
    ::close(fd);
    return std::unexpected(std::move(error));
  };
  auto fail = [&](int err) { return give_up(RdpError::tcp(std::string(error::io_kind_name(err)))); };
  if (::connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return fail(errno);
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, static_cast<int>(limit.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) return fail(ETIMEDOUT);
    if (ready < 0) return fail(errno);
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return fail(errno);
    if (err != 0) return fail(err);
  }
  // FreeRDP reads and writes it blocking. Its PDUs are small and answer
  // one another (the connection sequence, input events): no Nagle delay,
  // as FreeRDP sets on the connections it opens itself.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Carries bytes between FreeRDP's end of a socket pair and the owner's
// transport, each way on a thread of its own, so that what either side
// sends goes on as soon as it exists: "corvane-rdp-io" waits in the
// transport's reads (a tunnel's first read waits for as long as its
// silence may last) and writes into the socket, "corvane-rdp-out" waits on
// the socket and writes into the transport. The transport is read on one
// thread and written on the other. Either direction's end (a side closed
// or failed) shuts the socket down, so FreeRDP sees the stream end and the
// other direction stops; stopping the relay does the same and joins both.
class Relay {
 public:
  static std::expected<std::unique_ptr<Relay>, std::string> start(transport::Transport& transport, int fd) {
    std::unique_ptr<Relay> relay(new Relay(transport, fd));
    // Set before either thread reads: each read waits this long for data
    // (a tunnel's first read longer), after which the stop flag is looked at.
    (void)transport.set_read_timeout(RELAY_READ_WAIT);
    auto in = corvane_core::thread::spawn(RELAY_THREAD_NAME, [r = relay.get()] { r->carry_in(); });
    if (!in) return std::unexpected(in.error());
    relay->in_ = std::move(*in);
    auto out = corvane_core::thread::spawn(RELAY_OUT_THREAD_NAME, [r = relay.get()] { r->carry_out(); });
    if (!out) return std::unexpected(out.error());  // the destructor stops the reading side
    relay->out_ = std::move(*out);
    return relay;
  }
  ~Relay() {
    end();
    if (out_.joinable()) out_.join();
    if (in_.joinable()) in_.join();
    ::close(fd_);
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

 private:
  Relay(transport::Transport& transport, int fd) : transport_(transport), fd_(fd) {}

  void end() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }
  // The transport's bytes into the socket.
  void carry_in() {
    std::vector<std::uint8_t> buffer(64 * 1024);
    while (!stop_) {
      auto in = transport_.read(buffer);
      if (in) {
        if (*in == 0 || !send_all(buffer.data(), *in)) break;
      } else if (in.error() != EAGAIN && in.error() != EWOULDBLOCK && in.error() != ETIMEDOUT && in.error() != EINTR) {
        break;
      }
    }
    end();
  }
  // FreeRDP's bytes into the transport, as soon as FreeRDP wrote them.
  void carry_out() {
    std::vector<std::uint8_t> buffer(64 * 1024);
    while (!stop_) {
      const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !write_all(buffer.data(), static_cast<std::size_t>(n))) break;
    }
    end();
  }
  bool write_all(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
      auto n = transport_.write({data, size});
      if (!n && n.error() == EINTR) continue;
      if (!n || *n == 0) return false;
      data += *n;
      size -= *n;
    }
    return transport_.flush().has_value();
  }
  bool send_all(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  transport::Transport& transport_;
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread in_;
  std::thread out_;
};

class Engine;

struct EngineContext {
  rdpContext base;
  Engine* engine;
};

Engine* engine_of(rdpContext* context) { return reinterpret_cast<EngineContext*>(context)->engine; }
Engine* engine_of(freerdp* instance) { return engine_of(instance->context); }

// Ends the connection attempt when a phase outlives its limit.
class Watchdog {
 public:
  enum class Phase { BeforeCertificate, Review, Finalization, Done };

  explicit Watchdog(EngineShared& shared) : shared_(shared), thread_([this] { run(); }) {}
  ~Watchdog() {
    enter(Phase::Done);
    thread_.join();
  }
  void enter(Phase phase) {
    {
      std::lock_guard lock(mutex_);
      phase_ = phase;
      since_ = Clock::now();
    }
    cv_.notify_all();
  }
  std::optional<Phase> fired() const {
    std::lock_guard lock(mutex_);
    return fired_;
  }
  Phase phase() const {
    std::lock_guard lock(mutex_);
    return phase_;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (phase_ != Phase::Done) {
      if (phase_ == Phase::Review) {
        cv_.wait(lock);
        continue;
      }
      const auto limit = phase_ == Phase::BeforeCertificate ? NO_CERTIFICATE_LIMIT : FINALIZATION_LIMIT;
      const auto phase = phase_;
      if (cv_.wait_until(lock, since_ + limit, [&] { return phase_ != phase; })) continue;
      fired_ = phase_;
      lock.unlock();
      shared_.abort();
      lock.lock();
      cv_.wait(lock, [&] { return phase_ == Phase::Done; });
    }
  }

  EngineShared& shared_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  Phase phase_ = Phase::BeforeCertificate;
  Clock::time_point since_ = Clock::now();
  std::optional<Phase> fired_;
  std::thread thread_;
};

class Engine {
 public:
  Engine(config::ConnectConfig config, std::unique_ptr<credentials::CertificateReview> review,
         std::unique_ptr<credentials::CredentialSource> credentials, std::unique_ptr<transport::Transport> transport,
         corvane_core::channel::Sender<RdpEvent> events, corvane_core::channel::Receiver<RdpCommand> commands,
         std::shared_ptr<EngineShared> shared)
      : config_(std::move(config)),
        review_(std::move(review)),
        credentials_(std::move(credentials)),
        transport_(std::move(transport)),
        events_(std::move(events)),
        commands_(std::move(commands)),
        shared_(std::move(shared)),
        clipboard_(config_.clipboard_enabled, config_.clipboard_text_only, config_.clipboard, shared_->wake) {}

  // The session body: connect, run, end with exactly one Ended event.
  void run() {
    RdpError error = run_session();
    std::unique_ptr<telemetry::SessionTelemetry> copy;
    {
      std::lock_guard lock(shared_->telemetry_mutex);
      shared_->telemetry.end_reason = std::string(error.label());
      copy = std::make_unique<telemetry::SessionTelemetry>(shared_->telemetry.copy());
    }
    (void)events_.send(event::Ended{std::move(error), std::move(copy)});
  }

  // ---- FreeRDP callbacks

  BOOL pre_connect(freerdp* instance) {
    rdpContext* context = instance->context;
    PubSub_SubscribeChannelConnected(context->pubSub, &Engine::on_channel_connected);
    PubSub_SubscribeChannelDisconnected(context->pubSub, &Engine::on_channel_disconnected);
    // Sound goes to the session's audio queue through the device "corvane",
    // never to FreeRDP's own backends on the local sound server.
    const char* sound[] = {"rdpsnd", "sys:corvane", sound_target_.c_str()};
    if (!freerdp_client_add_static_channel(instance->settings, 3, const_cast<char**>(sound)) ||
        !freerdp_client_add_dynamic_channel(instance->settings, 3, const_cast<char**>(sound))) {
      return FALSE;
    }
    return freerdp_client_load_addins(context->channels, instance->settings);
  }

  // Overwrites FreeRDP's copy of the password and drops it. Once the
  // connection is up it is not read again (the credentials went out in
  // CredSSP or the client info), and a connection that ended holds it no
  // longer.
  void forget_password() {
    if (instance_ == nullptr || instance_->settings == nullptr) return;
    if (const char* held = freerdp_settings_get_string(instance_->settings, FreeRDP_Password)) {
      corvane_core::noise::wipe(const_cast<char*>(held), std::strlen(held));
    }
    freerdp_settings_set_string(instance_->settings, FreeRDP_Password, nullptr);
  }

  BOOL post_connect(freerdp* instance) {
    forget_password();
    if (!gdi_init(instance, PIXEL_FORMAT_BGRA32)) return FALSE;
    instance->update->BeginPaint = &Engine::begin_paint;
    instance->update->EndPaint = &Engine::end_paint;
    instance->update->DesktopResize = &Engine::desktop_resize;
    instance->update->SaveSessionInfo = &Engine::save_session_info;
    return TRUE;
  }

  int verify_certificate(const BYTE* data, std::size_t length) {
    watchdog_->enter(Watchdog::Phase::Review);
    const auto facts = pin::facts_of(der_of(data, length));
    // The handshake is done: what it negotiated, replacing what an earlier
    // attempt of this connection recorded.
    if (tls_name_ != nullptr) {
      auto negotiated = tls_name_->negotiated();
      std::lock_guard lock(shared_->telemetry_mutex);
      shared_->telemetry.tls_version = std::move(negotiated.version);
      shared_->telemetry.cipher_suite = std::move(negotiated.cipher_suite);
    }
    if (!events_.send(event::Certificate{facts})) {
      refusal_ = RdpError::local_disconnect();
      return 0;
    }
    auto secret = credentials::gate(facts, *review_, *credentials_);
    if (!secret) {
      refusal_ = std::move(secret.error());
      return 0;
    }
    // FreeRDP's settings take their own copy (forgotten once connected);
    // the secret's bytes go at once.
    freerdp_settings_set_string(instance_->settings, FreeRDP_Password, secret->c_str());
    secret->wipe();
    watchdog_->enter(Watchdog::Phase::Finalization);
    return 2;  // accept for this connection only
  }

  // ---- pictures

  void collect_invalid_regions(rdpContext* context) {
    rdpGdi* gdi = context->gdi;
    if (gdi == nullptr || gdi->primary == nullptr) return;
    HGDI_WND hwnd = gdi->primary->hdc->hwnd;
    if (hwnd == nullptr || hwnd->invalid == nullptr || hwnd->invalid->null) return;
    const std::int64_t width = gdi->width;
    const std::int64_t height = gdi->height;
    std::vector<tiles::TileUpdate> batch;
    // Inside a graphics-pipeline frame the picture is the pipeline's output.
    const tiles::TileCodec codec = in_gfx_frame_ ? gfx_.take_batch_codec() : tiles::TileCodec::LegacyBitmap;
    for (INT32 i = 0; i < hwnd->ninvalid; ++i) {
      const GDI_RGN& r = hwnd->cinvalid[i];
      // Inside the picture, not only inside the buffer: a rectangle past the
      // right edge would copy the start of the next row.
      if (r.w <= 0 || r.h <= 0 || r.x < 0 || r.y < 0 || r.x + std::int64_t{r.w} > width ||
          r.y + std::int64_t{r.h} > height) {
        continue;
      }
      const BYTE* first = gdi->primary_buffer + std::size_t(r.y) * gdi->stride + std::size_t(r.x) * 4;
      batch.push_back(cut_tile(first, gdi->stride, r.x, r.y, r.w, r.h, codec));
    }
    hwnd->invalid->null = TRUE;
    hwnd->ninvalid = 0;
    std::lock_guard lock(picture_mutex_);
    pictures_ = true;
    for (auto& tile : batch) pending_tiles_.push_back(std::move(tile));
  }

  BOOL desktop_resized(rdpContext* context) {
    rdpSettings* settings = context->settings;
    if (!gdi_resize(context->gdi, settings->DesktopWidth, settings->DesktopHeight)) return FALSE;
    std::lock_guard lock(picture_mutex_);
    pending_resize_ = std::pair<std::uint16_t, std::uint16_t>(static_cast<std::uint16_t>(settings->DesktopWidth),
                                                             static_cast<std::uint16_t>(settings->DesktopHeight));
    return TRUE;
  }

  void logged_on(UINT32 type) {
    if (type != INFO_TYPE_LOGON_EXTENDED_INF) logged_on_ = true;
  }

  void channel_connected(rdpContext* context, ChannelConnectedEventArgs* e) {
    if (std::strcmp(e->name, RDPGFX_DVC_CHANNEL_NAME) == 0) {
      auto* pipeline = static_cast<RdpgfxClientContext*>(e->pInterface);
      gdi_graphics_pipeline_init(context->gdi, pipeline);
      count_gfx(pipeline);
    } else if (std::strcmp(e->name, DISP_DVC_CHANNEL_NAME) == 0) {
      disp_.store(static_cast<DispClientContext*>(e->pInterface));
    } else if (std::strcmp(e->name, CLIPRDR_SVC_CHANNEL_NAME) == 0) {
      clipboard_.attach(static_cast<CliprdrClientContext*>(e->pInterface));
    }
  }
  void channel_disconnected(rdpContext* context, ChannelDisconnectedEventArgs* e) {
    if (std::strcmp(e->name, RDPGFX_DVC_CHANNEL_NAME) == 0) {
      gdi_graphics_pipeline_uninit(context->gdi, static_cast<RdpgfxClientContext*>(e->pInterface));
    } else if (std::strcmp(e->name, DISP_DVC_CHANNEL_NAME) == 0) {
      disp_.store(nullptr);
    } else if (std::strcmp(e->name, CLIPRDR_SVC_CHANNEL_NAME) == 0) {
      clipboard_.detach(static_cast<CliprdrClientContext*>(e->pInterface));
    }
  }

  // Wraps gdi's graphics-pipeline callbacks: each records into the shared
  // state, then chains on to gdi, which composes the picture.
  void count_gfx(RdpgfxClientContext* pipeline) {
    gfx_next_ = *pipeline;
    pipeline->CapsConfirm = [](RdpgfxClientContext* c, const RDPGFX_CAPS_CONFIRM_PDU* pdu) -> UINT {
      Engine* e = engine_of_gfx(c);
      if (pdu && pdu->capsSet) e->gfx_.on_capabilities_confirmed(gfx::readable_capset(pdu->capsSet->version, pdu->capsSet->flags));
      return e->gfx_next_.CapsConfirm ? e->gfx_next_.CapsConfirm(c, pdu) : CHANNEL_RC_OK;
    };
    pipeline->ResetGraphics = [](RdpgfxClientContext* c, const RDPGFX_RESET_GRAPHICS_PDU* pdu) -> UINT {
      Engine* e = engine_of_gfx(c);
      e->gfx_.on_reset_graphics(pdu->width, pdu->height);
      return e->gfx_next_.ResetGraphics ? e->gfx_next_.ResetGraphics(c, pdu) : CHANNEL_RC_OK;
    };
    pipeline->CreateSurface = [](RdpgfxClientContext* c, const RDPGFX_CREATE_SURFACE_PDU* pdu) -> UINT {
      Engine* e = engine_of_gfx(c);
      e->gfx_.on_surface_created();
      return e->gfx_next_.CreateSurface ? e->gfx_next_.CreateSurface(c, pdu) : CHANNEL_RC_OK;
    };
    pipeline->DeleteSurface = [](RdpgfxClientContext* c, const RDPGFX_DELETE_SURFACE_PDU* pdu) -> UINT {
      Engine* e = engine_of_gfx(c);
      e->gfx_.on_surface_deleted();
      return e->gfx_next_.DeleteSurface ? e->gfx_next_.DeleteSurface(c, pdu) : CHANNEL_RC_OK;
    };
    pipeline->SurfaceCommand = [](RdpgfxClientContext* c, const RDPGFX_SURFACE_COMMAND* cmd) -> UINT {
      Engine* e = engine_of_gfx(c);
      const UINT rc = e->gfx_next_.SurfaceCommand ? e->gfx_next_.SurfaceCommand(c, cmd) : CHANNEL_RC_OK;
      e->gfx_.on_bitmap_updated(static_cast<std::uint16_t>(cmd->codecId), rc == CHANNEL_RC_OK);
      return rc;
    };
    pipeline->EndFrame = [](RdpgfxClientContext* c, const RDPGFX_END_FRAME_PDU* pdu) -> UINT {
      Engine* e = engine_of_gfx(c);
      in_gfx_frame_ = true;
      const UINT rc = e->gfx_next_.EndFrame ? e->gfx_next_.EndFrame(c, pdu) : CHANNEL_RC_OK;
      in_gfx_frame_ = false;
      e->gfx_.on_frame_complete();
      return rc;
    };
    pipeline->UpdateSurfaces = [](RdpgfxClientContext* c) -> UINT { return engine_of_gfx(c)->update_surfaces(c); };
    pipeline->OnClose = [](RdpgfxClientContext* c) -> UINT {
      Engine* e = engine_of_gfx(c);
      e->gfx_.on_close();
      return e->gfx_next_.OnClose ? e->gfx_next_.OnClose(c) : CHANNEL_RC_OK;
    };
  }

  // The pipeline's composed output as tiles: each mapped surface's changed
  // rectangles are copied from the surface straight into tile buffers, not
  // first into gdi's desktop image and from there into tiles. A surface
  // shown scaled (or in another pixel order) leaves the whole pass to gdi,
  // whose desktop image the tiles are then taken from.
  UINT update_surfaces(RdpgfxClientContext* c) {
    auto* gdi = static_cast<rdpGdi*>(c->custom);
    auto to_gdi = [&] { return gfx_next_.UpdateSurfaces ? gfx_next_.UpdateSurfaces(c) : CHANNEL_RC_OK; };
    if (gdi == nullptr || gdi->suppressOutput || c->GetSurfaceIds == nullptr || c->GetSurfaceData == nullptr) {
      return to_gdi();
    }
    std::vector<tiles::TileUpdate> batch;
    {
      EnterCriticalSection(&c->mux);
      UINT16* ids = nullptr;
      UINT16 count = 0;
      if (c->GetSurfaceIds(c, &ids, &count) != CHANNEL_RC_OK) count = 0;
      std::vector<gdiGfxSurface*> shown;
      bool direct = true;
      for (UINT16 i = 0; i < count; ++i) {
        auto* surface = static_cast<gdiGfxSurface*>(c->GetSurfaceData(c, ids[i]));
        // Surfaces mapped to windows are the window callbacks' (none here).
        if (surface == nullptr || !surface->outputMapped || (c->UpdateSurfaceArea && surface->windowId != 0)) continue;
        if (surface->outputTargetWidth != surface->mappedWidth ||
            surface->outputTargetHeight != surface->mappedHeight ||
            (surface->format != PIXEL_FORMAT_BGRA32 && surface->format != PIXEL_FORMAT_BGRX32) ||
            gdi->dstFormat != PIXEL_FORMAT_BGRA32) {
          direct = false;
          break;
        }
        shown.push_back(surface);
      }
      free(ids);
      if (!direct) {
        LeaveCriticalSection(&c->mux);
        return to_gdi();
      }
      const tiles::TileCodec codec = gfx_.take_batch_codec();
      const std::int64_t desktop_w = gdi->width, desktop_h = gdi->height;
      for (gdiGfxSurface* surface : shown) {
        const RECTANGLE_16 mapped{0, 0, static_cast<UINT16>(surface->mappedWidth),
                                  static_cast<UINT16>(surface->mappedHeight)};
        region16_intersect_rect(&surface->invalidRegion, &surface->invalidRegion, &mapped);
        UINT32 n = 0;
        const RECTANGLE_16* rects = region16_rects(&surface->invalidRegion, &n);
        for (UINT32 r = 0; rects != nullptr && r < n; ++r) {
          const std::int64_t x = std::int64_t{surface->outputOriginX} + rects[r].left;
          const std::int64_t y = std::int64_t{surface->outputOriginY} + rects[r].top;
          // Only what lies on the desktop.
          const std::int64_t w = std::min<std::int64_t>(rects[r].right - rects[r].left, desktop_w - x);
          const std::int64_t h = std::min<std::int64_t>(rects[r].bottom - rects[r].top, desktop_h - y);
          if (w <= 0 || h <= 0) continue;
          const BYTE* first = surface->data + std::size_t{rects[r].top} * surface->scanline +
                              std::size_t{rects[r].left} * 4;
          batch.push_back(cut_tile(first, surface->scanline, x, y, w, h, codec));
        }
        region16_clear(&surface->invalidRegion);
      }
      LeaveCriticalSection(&c->mux);
    }
    if (batch.empty()) return CHANNEL_RC_OK;
    std::lock_guard lock(picture_mutex_);
    pictures_ = true;
    for (auto& tile : batch) pending_tiles_.push_back(std::move(tile));
    return CHANNEL_RC_OK;
  }

 private:
  std::pmr::memory_resource* tile_memory() const {
    return config_.tile_memory ? config_.tile_memory.get() : std::pmr::get_default_resource();
  }

  // A tile of w x h BGRA pixels at (x, y), copied from `first` (its top-left
  // pixel in a picture of `stride` bytes a row) into the tile memory; sized
  // without clearing, as every byte is written.
  tiles::TileUpdate cut_tile(const BYTE* first, std::size_t stride, std::int64_t x, std::int64_t y, std::int64_t w,
                             std::int64_t h, tiles::TileCodec codec) const {
    tiles::TileUpdate tile{.pixels = corvane_core::uninitialised_allocator::ByteBuffer(tile_memory())};
    tile.x = static_cast<std::uint32_t>(x);
    tile.y = static_cast<std::uint32_t>(y);
    tile.width = static_cast<std::uint32_t>(w);
    tile.height = static_cast<std::uint32_t>(h);
    tile.codec = codec;
    const std::size_t row = std::size_t{tile.width} * 4;
    tile.pixels.resize(row * tile.height);
    if (row == stride) {
      // Whole rows without padding: one copy, not one a row.
      std::memcpy(tile.pixels.data(), first, row * tile.height);
    } else {
      for (std::uint32_t line = 0; line < tile.height; ++line) {
        std::memcpy(tile.pixels.data() + std::size_t{line} * row, first + std::size_t{line} * stride, row);
      }
    }
    return tile;
  }

  static Engine* engine_of_gfx(RdpgfxClientContext* pipeline) {
    return engine_of(static_cast<rdpGdi*>(pipeline->custom)->context);
  }

  static BOOL begin_paint(rdpContext* context) {
    rdpGdi* gdi = context->gdi;
    if (gdi && gdi->primary && gdi->primary->hdc->hwnd) {
      gdi->primary->hdc->hwnd->invalid->null = TRUE;
      gdi->primary->hdc->hwnd->ninvalid = 0;
    }
    return TRUE;
  }
  static BOOL end_paint(rdpContext* context) {
    engine_of(context)->collect_invalid_regions(context);
    return TRUE;
  }
  static BOOL desktop_resize(rdpContext* context) { return engine_of(context)->desktop_resized(context); }
  static BOOL save_session_info(rdpContext* context, UINT32 type, void*) {
    engine_of(context)->logged_on(type);
    return TRUE;
  }
  static void on_channel_connected(void* context, ChannelConnectedEventArgs* e) {
    auto* c = static_cast<rdpContext*>(context);
    engine_of(c)->channel_connected(c, e);
  }
  static void on_channel_disconnected(void* context, ChannelDisconnectedEventArgs* e) {
    auto* c = static_cast<rdpContext*>(context);
    engine_of(c)->channel_disconnected(c, e);
  }

  static BOOL cb_pre_connect(freerdp* instance) { return engine_of(instance)->pre_connect(instance); }
  // FreeRDP picks its pixel routines (colour conversion, YUV) at their
  // first use in the process; left to detect the best, it times each set
  // for 150 ms on the engine thread before the first connection goes on.
  // The CPU's optimised set is chosen outright.
  static void use_cpu_primitives() {
    static std::once_flag once;
    std::call_once(once, [] {
      primitives_set_hints(PRIMITIVES_ONLY_CPU);
      (void)primitives_get();
    });
  }
  static BOOL cb_post_connect(freerdp* instance) { return engine_of(instance)->post_connect(instance); }
  static void cb_post_disconnect(freerdp* instance) { gdi_free(instance); }
  // FreeRDP never prompts: the password comes from the credential gate.
  static BOOL cb_authenticate(freerdp*, char**, char**, char**) { return FALSE; }
  static int cb_verify_x509(freerdp* instance, const BYTE* data, size_t length, const char*, UINT16, DWORD) {
    return engine_of(instance)->verify_certificate(data, length);
  }

  bool create_instance() {
    register_addin_provider();
    use_cpu_primitives();
    instance_ = freerdp_new();
    if (instance_ == nullptr) return false;
    instance_->ContextSize = sizeof(EngineContext);
    instance_->PreConnect = &Engine::cb_pre_connect;
    instance_->PostConnect = &Engine::cb_post_connect;
    instance_->PostDisconnect = &Engine::cb_post_disconnect;
    instance_->Authenticate = &Engine::cb_authenticate;
    instance_->VerifyX509Certificate = &Engine::cb_verify_x509;
    if (!freerdp_context_new(instance_)) {
      freerdp_free(instance_);
      instance_ = nullptr;
      return false;
    }
    reinterpret_cast<EngineContext*>(instance_->context)->engine = this;
    std::lock_guard lock(shared_->instance_mutex);
    shared_->instance = instance_;
    if (shared_->abort_requested) freerdp_abort_connect(instance_);
    return !shared_->abort_requested;
  }

  void destroy_instance() {
    if (instance_ == nullptr) return;
    {
      std::lock_guard lock(shared_->instance_mutex);
      shared_->instance = nullptr;
      shared_->socket = -1;
    }
    freerdp_disconnect(instance_);
    forget_password();
    freerdp_context_free(instance_);
    freerdp_free(instance_);
    instance_ = nullptr;
  }

  RdpError run_session() {
    start_ = Clock::now();
    if (!create_instance()) return RdpError::other("cannot create the RDP client");
    sound_target_ = register_sound_target(config_.audio);
    struct Cleanup {
      Engine* e;
      ~Cleanup() {
        e->destroy_instance();
        release_sound_target(e->sound_target_);
      }
    } cleanup{this};
    write_connector_settings(instance_->settings,
                             config::build_connector_config(config_, config_.username, credentials::Secret{}));
    Watchdog watchdog(*shared_);
    // The engine opens the stream itself and hands FreeRDP the descriptor
    // ("|" as the host name, the descriptor as the port): its own TCP
    // connection, or one end of a socket pair whose other end is relayed to
    // the owner's transport.
    std::unique_ptr<Relay> relay;
    std::expected<int, RdpError> fd = std::unexpected(RdpError::other("no stream"));
    if (transport_) {
      int pair[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        return RdpError::tcp(std::string(error::io_kind_name(errno)));
      }
      auto address = transport_->client_addr();
      freerdp_settings_set_string(instance_->settings, FreeRDP_ClientAddress,
                                  address ? address->c_str() : "127.0.0.1");
      auto started = Relay::start(*transport_, pair[1]);  // pair[1] is the relay's from here on
      if (!started) {
        ::close(pair[0]);
        return RdpError::other("cannot start the stream relay");
      }
      relay = std::move(*started);
      fd = pair[0];
    } else {
      fd = connect_tcp(config_.host, config_.port, std::chrono::milliseconds(TCP_CONNECT_MS), *shared_);
    }
    if (!fd) return std::move(fd.error());
    {
      std::lock_guard lock(shared_->instance_mutex);
      shared_->socket = *fd;
      if (shared_->abort_requested) ::shutdown(*fd, SHUT_RDWR);
    }
    freerdp_settings_set_string(instance_->settings, FreeRDP_ServerHostname, "|");
    freerdp_settings_set_uint32(instance_->settings, FreeRDP_ServerPort, static_cast<UINT32>(*fd));
    bool connected;
    int connect_errno;
    {
      watchdog_ = &watchdog;
      // The connection sequence's sleeps end when the server has answered.
      const connect_wait::Guard wait_for_answers(*fd);
      // TLS names the host, not the descriptor FreeRDP was given.
      const server_name::Guard tls_server_name(config_.host);
      tls_name_ = &tls_server_name;
      errno = 0;
      connected = freerdp_connect(instance_);
      connect_errno = errno;
      watchdog_ = nullptr;
      tls_name_ = nullptr;
      if (!connected) {
        if (refusal_) return std::move(*refusal_);
        if (auto fired = watchdog.fired()) {
          return *fired == Watchdog::Phase::BeforeCertificate ? RdpError::tcp("TimedOut")
                                                              : RdpError::transport("TimedOut");
        }
        // FreeRDP closes the stream and connects again to try the next
        // security protocol when the server refused or chose one the
        // settings leave out; the one stream given to it cannot be opened
        // again, so that retry fails as a connect error. Before any
        // certificate, such an error on a stream FreeRDP closed is that
        // refusal.
        if (watchdog.phase() == Watchdog::Phase::BeforeCertificate &&
            freerdp_get_last_error(instance_->context) == FREERDP_ERROR_CONNECT_FAILED &&
            ::fcntl(*fd, F_GETFD) == -1 && errno == EBADF) {
          return RdpError::negotiation("security negotiation failed");
        }
      }
    }
    watchdog.enter(Watchdog::Phase::Done);
    if (!connected) {
      UINT32 last = freerdp_get_last_error(instance_->context);
      // The TCP connection is the engine's own and was made: FreeRDP's
      // "connect failed" is then a stream that broke under it.
      if (last == FREERDP_ERROR_CONNECT_FAILED) last = FREERDP_ERROR_CONNECT_TRANSPORT_FAILED;
      return error::from_freerdp(last, freerdp_error_info(instance_), connect_errno);
    }
    rdpSettings* settings = instance_->settings;
    const bool nla = (settings->SelectedProtocol & (SELECTED_HYBRID | SELECTED_HYBRID_EX)) != 0;
    const auto width = static_cast<std::uint16_t>(settings->DesktopWidth);
    const auto height = static_cast<std::uint16_t>(settings->DesktopHeight);
    const auto capabilities = gfx_.snapshot().capabilities;
    {
      std::lock_guard lock(shared_->telemetry_mutex);
      shared_->telemetry.connect_ms = ms_since(start_);
      shared_->telemetry.record_security(nla, true);
      shared_->telemetry.gfx_capabilities = capabilities;
      shared_->telemetry.gfx_confirmed = capabilities.has_value();
    }
    if (!events_.send(event::Connected{capabilities, width, height, nla, true}) ||
        !events_.send(event::Resized{width, height})) {
      return RdpError::local_disconnect();
    }
    return session_loop();
  }

  // ---- the session loop

  RdpError session_loop() {
    rdpContext* context = instance_->context;
    while (true) {
      // Waiting commands first, one per pass.
      auto command = commands_.try_recv();
      if (!command) {
        if (command.error() == RecvError::Disconnected) return RdpError::local_disconnect();
      } else {
        if (auto ended = apply(std::move(*command))) return std::move(*ended);
        if (auto ended = pump_clipboard()) return std::move(*ended);
        continue;
      }
      HANDLE handles[MAXIMUM_WAIT_OBJECTS];
      DWORD count = freerdp_get_event_handles(context, handles, MAXIMUM_WAIT_OBJECTS - 1);
      if (count == 0) return RdpError::other("cannot wait for the connection");
      handles[count++] = shared_->wake;
      const DWORD status = WaitForMultipleObjects(count, handles, FALSE, WAIT_MS);
      if (status == WAIT_FAILED) return RdpError::other("cannot wait for the connection");
      ResetEvent(shared_->wake);
      if (!freerdp_check_event_handles(context) || freerdp_shall_disconnect(instance_)) {
        const UINT32 last = freerdp_get_last_error(context);
        if (last == FREERDP_ERROR_CONNECT_CANCELLED || last == FREERDP_ERROR_SUCCESS) {
          const UINT32 info = freerdp_error_info(instance_);
          if (info == ERRINFO_SUCCESS || info == ERRINFO_NONE) {
            return last == FREERDP_ERROR_SUCCESS ? RdpError::server_disconnected("server initiated disconnect")
                                                 : RdpError::local_disconnect();
          }
        }
        return error::from_freerdp(last, freerdp_error_info(instance_), errno);
      }
      if (auto ended = pump_clipboard()) return std::move(*ended);
      if (auto ended = deliver_pictures()) return std::move(*ended);
      std::lock_guard lock(shared_->telemetry_mutex);
      shared_->telemetry.last_pdu_ms = ms_since(start_);
    }
  }

  // Sends what the clipboard backend queued and hands on the texts the
  // server's clipboard gave.
  std::optional<RdpError> pump_clipboard() {
    auto pumped = clipboard_.pump();
    if (pumped.announcements != 0 || !pumped.texts.empty()) {
      std::lock_guard lock(shared_->telemetry_mutex);
      auto& t = shared_->telemetry;
      t.clipboard_announcements = saturating_add(t.clipboard_announcements, pumped.announcements);
      t.clipboard_texts_received = saturating_add(t.clipboard_texts_received, pumped.texts.size());
    }
    for (auto& text : pumped.texts) {
      if (!events_.send(event::RemoteClipboardText{std::move(text)})) return RdpError::local_disconnect();
    }
    return std::nullopt;
  }

  std::optional<RdpError> deliver_pictures() {
    std::vector<tiles::TileUpdate> batch;
    bool pictures;
    std::optional<std::pair<std::uint16_t, std::uint16_t>> resized;
    {
      std::lock_guard lock(picture_mutex_);
      batch.swap(pending_tiles_);
      pictures = std::exchange(pictures_, false);
      resized = std::exchange(pending_resize_, std::nullopt);
    }
    if (resized) {
      ++reactivations_;
      std::lock_guard lock(shared_->telemetry_mutex);
      shared_->telemetry.deactivations = saturating_add(shared_->telemetry.deactivations, 1);
      shared_->telemetry.reactivations = reactivations_;
      shared_->telemetry.desktop_size = std::to_string(resized->first) + "x" + std::to_string(resized->second);
    }
    if (resized && (!events_.send(event::Resized{resized->first, resized->second}) ||
                    !events_.send(event::Reactivated{resized->first, resized->second}))) {
      return RdpError::local_disconnect();
    }
    if (auto reset = gfx_.take_reset_size();
        reset && !events_.send(event::Resized{static_cast<std::uint16_t>(reset->first),
                                              static_cast<std::uint16_t>(reset->second)})) {
      return RdpError::local_disconnect();
    }
    if (!batch.empty()) {
      {
        std::lock_guard lock(shared_->telemetry_mutex);
        for (const auto& tile : batch) shared_->telemetry.count_tile(tile.codec, tile.pixels.size());
        if (!shared_->telemetry.first_tiles_ms) shared_->telemetry.first_tiles_ms = ms_since(start_);
      }
      if (!events_.send(event::Tiles{std::move(batch)})) return RdpError::local_disconnect();
    }
    if (pictures) {
      const auto state = gfx_.snapshot();
      {
        std::lock_guard lock(shared_->telemetry_mutex);
        shared_->telemetry.gfx_frames = state.frames;
        shared_->telemetry.undecoded_avc = state.undecoded_avc;
      }
      if (!events_.send(event::FrameDone{})) return RdpError::local_disconnect();
    }
    if (std::exchange(logged_on_, false) && !events_.send(event::LoggedOn{})) return RdpError::local_disconnect();
    return std::nullopt;
  }

  std::optional<RdpError> apply(RdpCommand command) {
    if (std::holds_alternative<command::Shutdown>(command)) return RdpError::local_disconnect();
    if (auto* in = std::get_if<command::Input>(&command)) {
      rdpInput* input = instance_->input;
      for (const auto& op : input::operations_for(in->actions)) {
        BOOL ok;
        if (const auto* key = std::get_if<input::KeyboardOp>(&op)) {
          ok = freerdp_input_send_keyboard_event(input, key->flags, key->code);
        } else {
          auto pointer = std::get<input::PointerOp>(op);
          if (pointer.flags & input::POINTER_MOVE) {
            pointer_x_ = pointer.x;
            pointer_y_ = pointer.y;
          } else {
            pointer.x = pointer_x_;
            pointer.y = pointer_y_;
          }
          ok = freerdp_input_send_mouse_event(input, pointer.flags, pointer.x, pointer.y);
        }
        if (!ok) return RdpError::transport(std::string(error::io_kind_name(errno)));
      }
      return std::nullopt;
    }
    if (auto* resize = std::get_if<command::Resize>(&command)) {
      DispClientContext* disp = disp_.load();
      if (disp == nullptr) {
        std::lock_guard lock(shared_->telemetry_mutex);
        shared_->telemetry.display_control = false;
        shared_->telemetry.note("the server never opened the MS-RDPEDISP display-control channel");
        return std::nullopt;
      }
      DISPLAY_CONTROL_MONITOR_LAYOUT layout{};
      layout.Flags = DISPLAY_CONTROL_MONITOR_PRIMARY;
      layout.Width = resize->width;
      layout.Height = resize->height;
      layout.Orientation = ORIENTATION_LANDSCAPE;
      layout.DesktopScaleFactor = 100;
      layout.DeviceScaleFactor = 100;
      const UINT status = disp->SendMonitorLayout(disp, 1, &layout);
      std::lock_guard lock(shared_->telemetry_mutex);
      shared_->telemetry.display_control = true;
      if (status == CHANNEL_RC_OK) {
        shared_->telemetry.resize_requests = saturating_add(shared_->telemetry.resize_requests, 1);
      } else {
        shared_->telemetry.note("resize request could not be encoded");
        corvane_core::logging::warn("rdp", "rdp: resize encode failed", {{"error", std::to_string(status)}});
      }
      return std::nullopt;
    }
    if (auto* text = std::get_if<command::ClipboardText>(&command)) {
      clipboard_.set_local_text(text->text);
    } else if (auto* enabled = std::get_if<command::SetClipboardEnabled>(&command)) {
      clipboard_.set_enabled(enabled->enabled);
    }
    return std::nullopt;
  }

  config::ConnectConfig config_;
  std::unique_ptr<credentials::CertificateReview> review_;
  std::unique_ptr<credentials::CredentialSource> credentials_;
  std::unique_ptr<transport::Transport> transport_;
  corvane_core::channel::Sender<RdpEvent> events_;
  corvane_core::channel::Receiver<RdpCommand> commands_;
  std::shared_ptr<EngineShared> shared_;
  ClipboardChannel clipboard_;
  // The sound device's argument naming this session's audio queue.
  std::string sound_target_;
  freerdp* instance_ = nullptr;
  Watchdog* watchdog_ = nullptr;
  // The TLS server name of the connection under way, which also reads what
  // its handshake negotiated.
  const server_name::Guard* tls_name_ = nullptr;
  std::optional<RdpError> refusal_;
  Clock::time_point start_;
  std::atomic<DispClientContext*> disp_{nullptr};
  gfx::SharedGfxState gfx_;
  // gdi's callbacks, chained to after recording.
  RdpgfxClientContext gfx_next_{};
  static thread_local bool in_gfx_frame_;
  // Pictures arrive on the engine thread (legacy updates) and on FreeRDP's
  // dynamic-channel thread (graphics pipeline).
  std::mutex picture_mutex_;
  std::vector<tiles::TileUpdate> pending_tiles_;
  bool pictures_ = false;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> pending_resize_;
  bool logged_on_ = false;
  std::uint64_t reactivations_ = 0;
  std::uint16_t pointer_x_ = 0;
  std::uint16_t pointer_y_ = 0;
};

thread_local bool Engine::in_gfx_frame_ = false;

}  // namespace

// ---------------------------------------------------------------- the handle

RdpSession::RdpSession(corvane_core::channel::Receiver<RdpEvent> events,
                       corvane_core::channel::Sender<RdpCommand> commands, std::shared_ptr<EngineShared> shared,
                       std::thread thread)
    : events_(std::move(events)), commands_(std::move(commands)), shared_(std::move(shared)), thread_(std::move(thread)) {}

RdpSession::RdpSession(RdpSession&& other) noexcept
    : events_(std::move(other.events_)),
      commands_(std::move(other.commands_)),
      shared_(std::move(other.shared_)),
      thread_(std::move(other.thread_)) {
  other.commands_.reset();
}

std::expected<RdpSession, error::RdpError> RdpSession::spawn_with_review_and_transport(
    config::ConnectConfig config, std::unique_ptr<credentials::CertificateReview> review,
    std::unique_ptr<credentials::CredentialSource> credentials, std::unique_ptr<transport::Transport> transport) {
  if (auto valid = config.validate(); !valid) return std::unexpected(std::move(valid.error()));
  auto [command_tx, command_rx] = corvane_core::channel::unbounded<RdpCommand>();
  auto [event_tx, event_rx] = corvane_core::channel::unbounded<RdpEvent>();
  auto shared = std::make_shared<EngineShared>(std::string(config::label(config.security)));
  auto engine = std::make_unique<Engine>(std::move(config), std::move(review), std::move(credentials),
                                         std::move(transport), std::move(event_tx), std::move(command_rx), shared);
  auto thread = corvane_core::thread::spawn(
      std::string(THREAD_NAME),
      [engine = std::move(engine)]() mutable {
        try {
          engine->run();
        } catch (const std::exception& e) {
          corvane_core::logging::error("rdp", "rdp: engine thread panicked", {{"error", e.what()}});
        }
        engine.reset();
      },
      {"rdp", "rdp: engine thread panicked"});
  if (!thread) return std::unexpected(RdpError::other("cannot start session thread: " + thread.error()));
  return RdpSession(std::move(event_rx), std::move(command_tx), std::move(shared), std::move(*thread));
}

RdpSession::~RdpSession() {
  if (commands_) {
    (void)commands_->send(command::Shutdown{});
    commands_.reset();
  }
  if (shared_) {
    shared_->abort();
    SetEvent(shared_->wake);
  }
  if (thread_.joinable()) thread_.join();
}

std::expected<void, error::RdpError> RdpSession::send(RdpCommand command) {
  if (!commands_ || !commands_->send(std::move(command))) {
    return std::unexpected(RdpError::transport("session ended"));
  }
  SetEvent(shared_->wake);
  return {};
}

std::optional<RdpEvent> RdpSession::try_next_event() {
  auto next = events_.try_recv();
  if (!next) return std::nullopt;
  return std::move(*next);
}

telemetry::SessionTelemetry RdpSession::telemetry() const {
  std::lock_guard lock(shared_->telemetry_mutex);
  return shared_->telemetry.copy();
}

}  // namespace corvane_rdp::session
