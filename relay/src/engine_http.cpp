// The relay's HTTP origin: problem reports, the evidence other devices
// answer them with, connection summaries (and, under test control, the
// recovery endpoint the tests play the authority of).
#include <cstdio>

#include "corvane_proto/message_type.h"
#include "engine_state.h"

namespace corvane_relay {
namespace mt = corvane_proto::msg_type;
namespace logging = corvane_core::logging;
using corvane_proto::Value;

namespace {

// Names are compared exactly, so callers pass them in lower case, the form the server gives them
// when it fills `headers`. A repeated header yields its first value. The pointer reaches into the
// request and lasts only as long as it does.
const std::string* header(const HttpRequest& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return &v;
  }
  return nullptr;
}

// The token of an "Authorization: Bearer <token>" header, or nothing.
std::optional<std::string> bearer(const HttpRequest& r) {
  const std::string* h = header(r, "authorization");
  // "Bearer " is 7 characters, so a header with nothing after the space counts as no token.
  if (h == nullptr || !h->starts_with("Bearer ") || h->size() <= 7) return std::nullopt;
  return h->substr(7);
}

struct Route {
  std::string endpoint;  // "", "bug-report", "evidence", "summary", "recovery"
  std::string id;
};

// An unmatched path gives an empty endpoint, which on_http answers with 404. For
// "/api/v1/bug-reports/r1/evidence" the prefix takes 20 characters and the suffix 9 of the 31,
// leaving "r1" as the id.
Route route(const std::string& path) {
  const std::string reports = "/api/v1/bug-reports";
  const std::string sessions = "/api/v1/sessions/";
  auto segment_between = [&](const std::string& prefix, const std::string& suffix) -> std::optional<std::string> {
    // The path must be longer than both parts together, so they cannot overlap and the length
    // computed below cannot wrap.
    if (path.size() <= prefix.size() + suffix.size() || !path.starts_with(prefix) || !path.ends_with(suffix)) {
      return std::nullopt;
    }
    std::string mid = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
    if (mid.empty() || mid.find('/') != std::string::npos) return std::nullopt;
    return mid;
  };
  if (path == "/api/v1/recovery") return {"recovery", ""};
  if (path == reports) return {"bug-report", ""};
  if (auto r = segment_between(reports + "/", "/evidence")) return {"evidence", *r};
  if (auto s = segment_between(sessions, "/summary")) return {"summary", *s};
  return {};
}

// Invalid UTF-8 is replaced, where the default error handler would throw.
std::string json_text(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Finds the reported session among the remembered ones, mints a one-use upload token and sends it
// to the other device's open connections. It gives up silently when the report names no session or
// one no longer in `recent`. Changes are only queued here; on_http commits them.
void ask_for_evidence(Engine::State& s, const Json& report, const std::string& report_id, const std::string& reporter,
                      Now now, Effects& effects) {
  // The session the report is about: the bundle header's, else the one the
  // page sent with the report.
  std::string session_id;
  std::string role;
  // The body comes from the client, so presence and type are checked at each level: a const lookup
  // of a missing key is undefined, and converting a wrong type throws.
  if (report.contains("report") && report["report"].is_object()) {
    const Json& header = report["report"];
    if (header.contains("session_id") && header["session_id"].is_string()) session_id = header["session_id"];
    if (header.contains("reporter") && header["reporter"].is_object() && header["reporter"].contains("role") &&
        header["reporter"]["role"].is_string()) {
      role = header["reporter"]["role"];
    }
  }
  if (session_id.empty() && report.contains("session") && report["session"].is_object() &&
      report["session"].contains("session_id") && report["session"]["session_id"].is_string()) {
    session_id = report["session"]["session_id"];
  }
  auto sess = session_id.empty() ? s.recent.end() : s.recent.find(session_id);
  if (sess == s.recent.end()) return;
  const store::SessionRow row = sess->second;
  // The other side of the session: the reporter is its host unless it said
  // it watched it.
  const bool reporter_hosted = role.empty() ? reporter == row.host : role == "host";
  // `other` refers into the local copy `row`, so it does not depend on the entry in `recent`.
  const std::string& other = reporter_hosted ? row.viewer : row.host;
  // The token itself leaves only in the frame; the row keeps its digest, which is what on_http
  // looks up when the evidence arrives.
  const std::string token = s.mint_hex(32);
  store::UploadTokenRow ut{digest_hex(token), report_id, other,
                           now.unix_ms + static_cast<std::uint64_t>(s.limits.upload_token_lifetime.count())};
  const Bytes frame = plain(mt::MSG_EVIDENCE_REQUEST,
                            {Value::str(report_id), Value::str(row.id), Value::uint(row.started_unix_ms),
                             Value::uint(row.ended_unix_ms), Value::str(token)});
  bool asked = false;
  for (const auto& [id, st] : s.conns) {
    // A device with several such connections gets the same token on each, and the first upload
    // spends it.
    if (st.device == other && (st.role == Role::Host || st.role == Role::Viewer)) {
      s.send(effects, id, frame);
      asked = true;
    }
  }
  // With nobody connected to receive it, the token is discarded and no row is kept.
  if (asked) {
    s.upload_tokens[ut.digest] = ut;
    s.pending.push_back(store::PutUploadToken{ut});
  }
  s.emit(effects, {{"event", "evidence_request"}, {"report", report_id}, {"session", row.id}, {"device", other},
                   {"asked", asked}});
}

}  // namespace

// Works in stages: the route's checks choose a status and perhaps an upload, test overrides may
// replace the status, the upload is stored, and only then is the reply built. A later stage can
// therefore still turn a success into a failure.
HttpReply Engine::on_http(const HttpRequest& req, Now now, Effects& effects) {
  State& s = *s_;
  const std::uint64_t seq = ++s.http_seq;
  const auto q = req.target.find('?');
  const std::string path = req.target.substr(0, q);
  const std::string query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
  const Route r = route(path);

  unsigned status = 200;
  bool hold = false;
  std::string why;  // the refusal, for the answer and the event
  // What a good upload stores.
  std::optional<store::Upload> upload;
  const auto token = bearer(req);
  // Stays null for a missing token and for an unknown one, so both get the same 401.
  const std::string* token_host = nullptr;
  if (token) {
    if (auto t = s.tokens.find(digest_hex(*token)); t != s.tokens.end()) token_host = &t->second;
  }

  if (r.endpoint.empty() || (r.endpoint == "recovery" && !s.options.test_control)) {
    status = 404;
  } else if (r.endpoint == "recovery") {
    if (req.method == "GET") {
      status = s.recovery_challenge ? 200 : 503;
    } else if (req.method == "POST") {
      // A recovery POST is not answered here: the server parks it and fetches the reply later
      // through take_answer.
      hold = true;
    } else {
      status = 405;
    }
  } else if (req.method != "POST") {
    status = 405;
  } else if (r.endpoint == "bug-report") {
    // With exceptions off, malformed JSON gives a discarded value, which fails is_object() below
    // and ends as a 400.
    Json doc = Json::parse(req.body, nullptr, false);
    const std::string* idem = header(req, "idempotency-key");
    if (token_host == nullptr) {
      status = 401;
      why = "unknown agent token";
    } else if (!doc.is_object() || !doc.contains("report_id") || !doc["report_id"].is_string() ||
               doc["report_id"].get<std::string>().empty() ||
               (idem != nullptr && *idem != doc["report_id"].get<std::string>())) {
      status = 400;
      why = "not a problem report";
    } else {
      auto& times = s.reports_by_token[digest_hex(*token)];
      while (!times.empty() && now.mono - times.front() >= std::chrono::hours(1)) times.pop_front();
      // A sliding hour: with a limit of 3 and reports at minutes 0, 10 and 50, one at minute 55 is
      // refused, while at minute 61 the first has expired and it passes. Refused reports are not
      // added, so retrying does not lengthen the wait.
      if (times.size() >= s.limits.max_reports_per_token_per_hour) {
        status = 429;
        why = "too many reports";
      } else {
        times.push_back(now.mono);
        const std::string report_id = doc["report_id"].get<std::string>();
        upload = store::Upload{"report", report_id, *token_host, now.unix_ms, "application/json", req.body};
        ask_for_evidence(s, doc, report_id, *token_host, now, effects);
      }
    }
  } else if (r.endpoint == "evidence") {
    auto u = token ? s.upload_tokens.find(digest_hex(*token)) : s.upload_tokens.end();
    // The token must have been minted for this very report. It is still good in the millisecond it
    // expires.
    if (u == s.upload_tokens.end() || u->second.report_id != r.id || u->second.expires_unix_ms < now.unix_ms) {
      status = 401;
      why = "no upload token for this report";
    } else {
      upload = store::Upload{"evidence", r.id, u->second.device, now.unix_ms, "application/gzip", req.body};
      // One upload per request.
      s.pending.push_back(store::DeleteUploadToken{u->first});
      // Erased last, because the upload and the queued deletion both read from this entry.
      s.upload_tokens.erase(u);
    }
  } else if (r.endpoint == "summary") {
    auto sess = s.recent.find(r.id);
    if (token_host == nullptr) {
      status = 401;
      why = "unknown agent token";
    } else if (sess != s.recent.end() && sess->second.host != *token_host) {
      status = 403;
      why = "not this host's session";
    } else if (!Json::accept(req.body)) {
      status = 400;
      why = "not JSON";
    } else {
      upload = store::Upload{"summary", r.id, *token_host, now.unix_ms, "application/json", req.body};
    }
  }
  // The one-shot status wins over the standing one and is used up by whichever request comes next.
  // Either one also releases a hold, so a recovery POST is answered at once.
  if (s.http_status_once) {
    status = *s.http_status_once;
    s.http_status_once.reset();
    hold = false;
  } else if (s.http_status) {
    status = *s.http_status;
    hold = false;
  }
  // A forced status outside 2xx discards an upload that passed its checks.
  if (upload && status >= 200 && status < 300) {
    const std::string kind = upload->kind;
    const std::string key = upload->key;
    s.pending.push_back(store::PutUpload{std::move(*upload)});
    // Committed before the reply is built, so a success is reported only once the store has taken
    // the upload.
    if (!s.commit(now)) {
      status = 503;
      why = "could not store the upload";
    } else {
      logging::info(LOG_TARGET, "upload received", {{"kind", kind}, {"id", key}, {"bytes", req.body.size()}});
    }
  } else if (status >= 400 && !why.empty()) {
    // Plain 404 and 405 answers set no `why` and are not logged.
    s.lines.log_as(why, now.mono, logging::Level::Info, LOG_TARGET, "upload refused",
                   {{"endpoint", r.endpoint}, {"status", status}, {"why", why}, {"address", req.peer.to_string()}});
  }
  // Hands over what the branch above did not, such as a spent evidence token whose upload a forced
  // status discarded.
  s.commit(now);

  HttpReply reply;
  reply.status = status;
  // A 204 carries no body.
  if (status != 204) {
    reply.body = status >= 200 && status < 300 ? std::string("{\"ok\":true}")
                                               : json_text(Json{{"ok", false}, {"error", why.empty() ? "refused" : why}});
  }
  // The challenge is tested again because a forced 200 can get here with none set.
  if (r.endpoint == "recovery" && req.method == "GET" && status == 200 && s.recovery_challenge) {
    reply.body = *s.recovery_challenge;
  }
  if (hold) {
    reply.hold = true;
    reply.seq = seq;
    // on_abandoned takes the number out again if the request ends unanswered.
    s.held.insert(seq);
  }
  if (s.observe()) {
    Json hdrs = Json::object();
    // A repeated header keeps its last value here, unlike in header().
    for (const auto& [k, v] : req.headers) hdrs[k] = v;
    Json ev{{"event", "http"}, {"seq", seq},          {"method", req.method}, {"path", path},
            {"status", status}, {"endpoint", r.endpoint}, {"id", r.id},        {"headers", hdrs},
            {"body_len", req.body.size()}};
    if (r.endpoint == "recovery") {
      ev["query"] = query;
      ev["held"] = hold;
      if (req.method == "POST") {
        // Hex, since the body may hold bytes that are not valid UTF-8 and could not stand in a
        // JSON string.
        ev["body_hex"] = hex(ByteView(reinterpret_cast<const std::uint8_t*>(req.body.data()), req.body.size()));
      }
    }
    reply.event = std::move(ev);
  }
  return reply;
}

// Moves the answer out and erases it, so it is handed over once. The server calls this when the
// held request's wait ends and treats nothing as abandonment.
std::optional<HttpReply> Engine::take_answer(std::uint64_t seq) {
  auto it = s_->answers.find(seq);
  if (it == s_->answers.end()) return std::nullopt;
  HttpReply reply = std::move(it->second);
  s_->answers.erase(it);
  return reply;
}

// Also runs when the client left after an answer was set; erasing a number that is already gone
// does nothing.
Effects Engine::on_abandoned(std::uint64_t seq) {
  Effects out;
  s_->held.erase(seq);
  s_->answers.erase(seq);
  s_->emit(out, {{"event", "http_abandoned"}, {"seq", seq}});
  return out;
}

}  // namespace corvane_relay
