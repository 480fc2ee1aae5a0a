// What the viewer's message loop takes before the handshake or the
// streaming dispatch: unpair notices and the relay's evidence requests, and
// the loop's evidence record.
#include <cctype>
#include <mutex>
#include <set>

#include "corvane_core/app_build.h"
#include "corvane_core/clock.h"
#include "corvane_core/gzip.h"
#include "corvane_core/http.h"
#include "corvane_core/identity.h"
#include "corvane_core/io/runtime.h"
#include "corvane_core/logging.h"
#include "corvane_core/rosters.h"
#include "corvane_core/settings.h"
#include "corvane_desktop/viewer_commands.h"
#include "corvane_desktop/viewer_runtime.h"
#include "corvane_proto/frame.h"
#include "corvane_proto/message_type.h"
#include "corvane_viewer_core/control.h"
#include "corvane_viewer_core/endpoint_candidate.h"
#include "corvane_viewer_core/io/evidence.h"
#include "corvane_viewer_core/io/evidence_request.h"

namespace corvane_desktop::viewer_runtime {

namespace logging = corvane_core::logging;
namespace mt = corvane_proto::msg_type;
namespace ev = corvane_viewer_core::evidence;
namespace er = corvane_viewer_core::evidence_request;
namespace runtime = corvane_core::runtime;

// ---------------------------------------------------------------- the evidence record

void ViewerEvidenceSession::begin(const std::string& session_id, std::string_view transport) {
  // Closes a record still open from an earlier session, so at most one is open per object. With
  // none open this does nothing.
  end("unknown");
  {
    // The lock is confined to this block so the settings loads below run without it. It is taken
    // again to add the path attempts, which need the session to have begun.
    auto g = ev::global_viewer().lock();
    g->begin_session(session_id, transport, ev::unix_now_ms(), corvane_core::clock::mono_us());
  }
  const auto staged = ev::take_staged_path_attempts();
  const auto fallback = corvane_core::storage::load_relay_fallback();
  // from_stored receives a view into fallback, so that string has to stay alive in this function.
  // No stored value is passed as nullopt, not as empty text.
  const auto policy = corvane_viewer_core::endpoint_plan::PathPolicy::from_stored(
      corvane_core::storage::load_tailscale_direct_enabled(), fallback ? std::optional<std::string_view>(*fallback) : std::nullopt);
  const auto attempts = ev::session_path_attempts(staged, policy, transport);
  {
    auto g = ev::global_viewer().lock();
    g->note_path_attempts(session_id, attempts);
  }
  // Remembering the id is what lets end() find the record later.
  open_ = session_id;
}

void ViewerEvidenceSession::end(std::string_view end_reason) {
  // Ending twice, or without a begin, is harmless: the first call clears open_ and later ones
  // return here.
  if (!open_) return;
  const std::string id = std::move(*open_);
  // Moving the string out leaves the optional engaged, so it must be reset or a second end() would
  // go on with a moved-from id.
  open_.reset();
  auto g = ev::global_viewer().lock();
  g->end_session(id, end_reason, ev::unix_now_ms());
}

// ---------------------------------------------------------------- unpair notices

bool handle_unpair_notify_frame(const Bytes& frame, Source source, ViewerTransport& transport) {
  // False means the frame is not ours and the loop should carry on with it. Every later path
  // returns true, even for a malformed or ignored notice, so the frame goes no further. The length
  // test comes first because it makes both reading frame[0] and cutting off the header valid.
  if (frame.size() < corvane_proto::FRAME_HEADER_LEN || frame[0] != mt::UNPAIR_NOTIFY) return false;
  const corvane_proto::ByteView body(frame.data() + corvane_proto::FRAME_HEADER_LEN,
                                     frame.size() - corvane_proto::FRAME_HEADER_LEN);
  auto notice = corvane_viewer_core::control::parse_unpair_notify(body);
  if (!notice) {
    logging::warn(LOG_TARGET, "[CV-VIEW] unparseable UNPAIR_NOTIFY \u2014 ignoring", {{"bytes", body.size()}});
    return true;
  }
  const std::string host = *notice;
  // The host's removal reaches the viewer through the relay; over a direct
  // connection whoever answers at the URL could send it, so it is not obeyed.
  if (source != Source::Relay) {
    logging::warn(LOG_TARGET, "[CV-VIEW] UNPAIR_NOTIFY over a direct connection \u2014 ignoring", {{"host", host}});
    return true;
  }
  auto done = viewer_commands::tombstone_unpaired_host(host, corvane_core::clock::unix_now_secs());
  if (!done) {
    logging::error(LOG_TARGET, "[CV-VIEW] could not tombstone the unpaired host",
                   {{"error", done.error().to_string()}, {"host", host}});
  } else {
    logging::info(LOG_TARGET, "[CV-VIEW] host unpaired us \u2014 local pin tombstoned", {{"host", host}, {"found", *done}});
  }
  // The ack's body is an array with the host id as its one element, echoing the id from the
  // notice.
  auto ack = corvane_proto::build_message(mt::UNPAIR_ACK, corvane_proto::Value::array({corvane_proto::Value::str(host)}));
  if (!ack) {
    logging::warn(LOG_TARGET, "could not build unpair ack", {{"error", "the body does not fit a frame"}});
    return true;
  }
  transport.send(Source::Relay, std::move(*ack));
  return true;
}

// ---------------------------------------------------------------- evidence requests

namespace {

// Four uploads may run at once; a fifth request is dropped, not queued.
constexpr std::size_t MAX_UPLOADS = 4;
constexpr std::size_t MAX_TOKEN_BYTES = 512;

// Report ids already answered, and the uploads running now.
struct Uploads {
  // Guards every field below, which both the frame handler and the finishing upload tasks change.
  std::mutex mu;
  // Ids stay for the life of the process, so a report is taken on at most once.
  std::set<std::string> answered;
  std::size_t running = 0;
  std::vector<runtime::TaskHandle<runtime::Unit>> tasks;
};
Uploads& uploads() {
  static Uploads u;
  return u;
}

// The token is placed in an HTTP header, so only visible ASCII, 0x21 to 0x7e, is accepted. That
// shuts out spaces and line breaks, which could split the header. 512 bytes pass and 513 do not.
bool token_usable(std::string_view token) {
  if (token.empty() || token.size() > MAX_TOKEN_BYTES) return false;
  // Read as unsigned char so that bytes from 0x80 up compare as large numbers, not negative ones,
  // and fail the upper bound.
  for (unsigned char c : token) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

std::string app_version() { return corvane_core::app_build::APP_BUILD.version(); }

// Builds and posts one report, blocking for up to the 20 second timeout, so it must not run on the
// executor's own threads. Each failure is logged and ends the attempt; there is no retry.
void post_peer_evidence(const corvane_proto::EvidenceRequest& request, bool declined) {
  auto url = er::evidence_url_from_relay_ws(corvane_core::app_build::effective_relay_url(), request.report_id);
  if (!url) {
    logging::warn(LOG_TARGET, "0x5C evidence POST skipped \u2014 unusable relay url", {{"report_id", request.report_id}});
    return;
  }
  const std::uint64_t now = ev::unix_now_ms();
  // A zero end time means the request left the range open, so the section runs up to now.
  const std::uint64_t end = request.t1_unix_ms == 0 ? now : request.t1_unix_ms;
  std::string json;
  // When sharing is off the relay still gets an answer: a section that states the refusal, built
  // without touching the evidence record.
  if (declined) {
    const auto section = er::declined_consent_section("viewer", request.report_id, request.session_id, "desktop",
                                                      app_version(), request.t0_unix_ms, now);
    if (auto violation = ev::validate_section(section)) {
      logging::warn(LOG_TARGET, "declined 0x5C section failed \u00a77", {{"error", *violation}});
      return;
    }
    json = ev::section_text(section);
  } else {
    std::optional<std::string> device_id = corvane_core::storage::read_device_id();
    // Falls back to the client device id, and if that cannot be had either the section is built
    // without one.
    if (!device_id) {
      if (auto client = corvane_core::storage::get_or_create_client_device_id()) device_id = *client;
    }
    const auto build = corvane_core::app_build::APP_BUILD.get();
    const std::optional<std::string> tag = build ? build->tag : std::nullopt;
    // An empty session id in the request becomes nullopt, meaning no particular session was asked
    // for.
    const std::optional<std::string> wanted =
        request.session_id.empty() ? std::nullopt : std::optional<std::string>(request.session_id);
    // The lambda limits the lock to building the section, so fitting, compressing and the network
    // wait do not hold up the code recording evidence.
    ev::BuiltSection built = [&] {
      auto g = ev::global_viewer().lock();
      return g->section(app_version(), tag, "desktop", request.report_id, device_id, wanted, end, false);
    }();
    json = ev::fit_byte_caps(built.section, corvane_core::gzip::gzip_or_bytes_len);
    if (auto violation = ev::validate_section(built.section)) {
      logging::warn(LOG_TARGET, "0x5C viewer section failed \u00a77 \u2014 not posting", {{"error", *violation}});
      return;
    }
  }
  corvane_core::http::Request post;
  post.url = *url;
  post.headers = {{"Authorization", "Bearer " + request.upload_token}, {"Content-Type", "application/gzip"}};
  post.body = corvane_core::gzip::gzip_or_bytes(json).bytes;
  post.timeout = std::chrono::seconds(20);
  auto answer = corvane_core::http::send(post);
  if (!answer) {
    logging::warn(LOG_TARGET, "0x5C evidence POST failed",
                  {{"error", answer.error().message}, {"report_id", request.report_id}});
    return;
  }
  // Any answer that arrives is logged with its status, so this line alone does not show that the
  // report was accepted.
  logging::info(LOG_TARGET, "[CV-VIEW] posted 0x5C evidence",
                {{"status", answer->status}, {"report_id", request.report_id}, {"declined", declined}});
}

}  // namespace

// Returns false only for frames that are not evidence requests. Dropped requests return true, so
// they do not fall through to the next handler.
bool handle_evidence_request_frame(const Bytes& frame, Source source) {
  if (!er::consumes_frame(frame)) return false;
  if (source != Source::Relay) {
    logging::warn(LOG_TARGET, "0x5C over a direct connection \u2014 not a relay request, dropped");
    return true;
  }
  // The sharing setting is read per request, so a change applies to the next one. It does not
  // suppress the answer but decides which kind is sent.
  auto answer = er::consider_frame(frame, er::peer_share_stats_enabled());
  if (!answer) {
    logging::debug(LOG_TARGET, "0x5C dropped (sealed, empty token, or undecodable) \u2014 not a request");
    return true;
  }
  if (!token_usable(answer->request.upload_token)) {
    logging::warn(LOG_TARGET, "0x5C upload token unusable \u2014 not posting", {{"report_id", answer->request.report_id}});
    return true;
  }
  auto& u = uploads();
  // Held until the task is stored, so an upload that finishes at once waits to lower the count
  // until this function is done.
  std::lock_guard lock(u.mu);
  // Finished handles are cleared out here, when a new request comes in, which keeps the list from
  // growing with every upload.
  std::erase_if(u.tasks, [](const auto& h) { return h.finished(); });
  if (u.answered.contains(answer->request.report_id)) {
    logging::warn(LOG_TARGET, "0x5C for a report already answered \u2014 dropped", {{"report_id", answer->request.report_id}});
    return true;
  }
  // Tested before the id is recorded, so a request dropped for lack of room can be sent again and
  // answered later.
  if (u.running >= MAX_UPLOADS) {
    logging::warn(LOG_TARGET, "0x5C uploads at their limit \u2014 dropped", {{"report_id", answer->request.report_id}});
    return true;
  }
  // Recorded before the upload starts, so a repeat arriving while the first is still running is
  // dropped.
  u.answered.insert(answer->request.report_id);
  ++u.running;
  auto& rt = runtime::shared();
  // The lambda captures nothing and takes the request as a parameter, because parameters are kept
  // in the coroutine's frame while captures would die with the lambda object.
  u.tasks.push_back(runtime::spawn(
      rt.executor(), LOG_TARGET, "viewer evidence upload",
      [](corvane_proto::EvidenceRequest request, bool declined) -> boost::asio::awaitable<void> {
        // Moves the blocking POST off the executor. Capturing by reference works because the
        // coroutine, and with it request and declined, stays suspended until the work is done.
        co_await runtime::spawn_blocking([&] {
          post_peer_evidence(request, declined);
          return 0;
        });
        auto& up = uploads();
        std::lock_guard l(up.mu);
        --up.running;
      }(answer->request, !answer->share)));
  return true;
}

}  // namespace corvane_desktop::viewer_runtime
