// Saved problem reports: the submission, the upload and its outcome, the
// start-up resend and showing a saved report.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <system_error>

#include "corvane_core/clock.h"
#include "corvane_core/files.h"
#include "corvane_core/http.h"
#include "corvane_core/identity.h"
#include "corvane_core/io/runtime.h"
#include "corvane_core/logging.h"
#include "corvane_core/settings.h"
#include "corvane_core/text.h"
#include "corvane_core/ws_url.h"
#include "corvane_desktop/bug_report.h"
#include "corvane_desktop/service_install_commands.h"
#include "corvane_evidence/upload.h"
#include "corvane_host_runtime/host_runtime.h"

namespace corvane_desktop::bug_report {

namespace fs = std::filesystem;
namespace files = corvane_core::files;
namespace logging = corvane_core::logging;
namespace net = boost::asio;

namespace {

constexpr std::string_view REPORTS_FOLDER = "bug-reports";

std::string os_text(const corvane_core::IoError& error) {
  return error.code ? error.code.message() : error.message;
}

}  // namespace

std::expected<fs::path, std::string> save_report(const fs::path& app_data, std::string_view report_id,
                                                 std::string_view bytes) {
  const fs::path folder = app_data / REPORTS_FOLDER;
  const fs::path path = folder / (std::string(report_id) + ".json");
  if (auto made = files::create_private_dirs(folder); !made) {
    return std::unexpected("create " + folder.string() + ": " + os_text(made.error()));
  }
  if (auto written = files::write_file_durably(path, bytes); !written) {
    return std::unexpected("write " + path.string() + ": " + os_text(written.error()));
  }
  return path;
}

std::vector<fs::path> pending_reports(const fs::path& app_data) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(app_data / REPORTS_FOLDER, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (p.extension() == ".json" && corvane_core::text::is_valid_utf8(p.filename().native())) out.push_back(p);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::string> ingest_url_from_relay_ws(std::string_view relay_url) {
  auto origin = corvane_evidence::relay_http_origin(relay_url);
  // User information in the authority would be sent on as credentials of its own.
  if (!origin || origin->find('@') != std::string::npos) return std::nullopt;
  return *origin + "/api/v1/bug-reports";
}

UploadResult outcome_of_status(long status) {
  if (status >= 200 && status <= 299) return {SendOutcome::Accepted, std::nullopt};
  const std::string http = "HTTP " + std::to_string(status);
  if (status == 400) return {SendOutcome::Rejected, http};
  if (status == 401 || status == 403) return {SendOutcome::Unauthorized, http};
  if (status == 404) return {SendOutcome::RelayNotReady, std::string("relay has no bug-report endpoint yet")};
  return {SendOutcome::RetryLater, http};
}

net::awaitable<UploadResult> post_report(std::string report_id, std::string json,
                                         std::optional<std::string> agent_token) {
  const std::string relay = corvane_host_runtime::host_runtime::effective_relay_url();
  const auto ingest = ingest_url_from_relay_ws(relay);
  if (!ingest) co_return UploadResult{SendOutcome::RetryLater, "unusable relay url " + corvane_core::text::debug_quote(relay)};
  if (!agent_token || agent_token->empty()) {
    co_return UploadResult{SendOutcome::Unauthorized, std::string("no agent token \u2014 saved locally only")};
  }
  // The token never travels in the clear: plain http only to this machine.
  if (corvane_core::ws_url::cleartext_refusal(*ingest)) {
    co_return UploadResult{SendOutcome::RetryLater, std::string("refusing to send the agent token over plain http")};
  }
  corvane_core::http::Request request;
  request.method = "POST";
  request.url = *ingest;
  request.headers = {{"Authorization", "Bearer " + *agent_token},
                     {"Idempotency-Key", std::move(report_id)},
                     {"Content-Type", "application/json"}};
  request.body = std::move(json);
  request.timeout = std::chrono::seconds(20);
  // The blocking send runs on the blocking pool and answers a plain value
  // (g++ 12 mishandles temporaries of a co_await expression, so the work is
  // a named object and the answer is mapped there).
  auto shared = std::make_shared<corvane_core::http::Request>(std::move(request));
  auto work = [shared]() -> UploadResult {
    auto answer = corvane_core::http::send(*shared);
    if (!answer) return UploadResult{SendOutcome::RetryLater, answer.error().message};
    return outcome_of_status(answer->status);
  };
  UploadResult result = co_await corvane_core::runtime::spawn_blocking(std::move(work));
  co_return result;
}

std::optional<std::string> stored_agent_token() {
  auto token = corvane_core::storage::load_agent_token();
  if (!token || token->empty()) return std::nullopt;
  return *token;
}

net::awaitable<std::expected<BugReportReceipt, std::string>> submit_bug_report(const app::App& app,
                                                                               BugReportRequest request) {
  const auto now = corvane_core::clock::steady()->wall_now().time_since_epoch();
  const std::int64_t now_secs = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count());
  const std::int64_t nanos = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  const U128 now_nanos = static_cast<U128>(nanos);

  std::string device_id;
  if (auto host = corvane_core::storage::read_device_id()) {
    device_id = *host;
  } else if (auto client = corvane_core::storage::get_or_create_client_device_id()) {
    device_id = *client;
  }
  const std::optional<std::string> token = stored_agent_token();
  std::optional<std::string> hash;
  if (token) {
    if (auto subject = jwt_subject(*token)) hash = account_hash(device_id, *subject);
  }

  // Every text of the report passes one redaction before it is encoded.
  const RedactionContext redaction = redaction_context(request.include_machine_names);
  std::vector<Attachment> attachments;
  if (request.consent_log) {
    if (auto tail = collect_log_tail(static_cast<std::uint64_t>(now_secs), request.include_machine_names)) {
      attachments.push_back(std::move(*tail));
    }
  }
  attachments.push_back(
      attachment_from_text(ELEVATION_ATTACHMENT_NAME, "log", redact_text(elevation::evidence_text(), redaction), false));

  const std::string report_id = derive_report_id(device_id, now_nanos, static_cast<std::uint32_t>(::getpid()));
  std::optional<Json> header;
  if (auto evidence = collect_evidence(report_id, device_id, request, static_cast<std::uint64_t>(nanos / 1'000'000))) {
    logging::info(LOG_TARGET, "bug report: evidence section attached",
                  {{"report_id", report_id},
                   {"role", evidence->role},
                   {"bytes_raw", evidence->attachment.bytes_raw},
                   {"bytes_gzip", evidence->attachment.bytes_encoded}});
    if (attachments.size() < MAX_ATTACHMENTS) {
      attachments.push_back(std::move(evidence->attachment));
      header = std::move(evidence->header);
    }
  }
  Envelope envelope = build_envelope(report_id, now_secs, device_id, hash, "both", redact_request(request, redaction),
                                     std::move(attachments));
  if (header) {
    envelope.bundle_schema = std::string(BUNDLE_SCHEMA);
    envelope.report = std::move(*header);
  }
  auto json = serialize_envelope(envelope);
  if (!json) co_return std::unexpected(json.error());
  auto app_data = app.app_data_dir();
  if (!app_data) co_return std::unexpected(app_data.error().to_string());
  auto saved = save_report(*app_data, report_id, *json);
  if (!saved) co_return std::unexpected(saved.error());
  logging::info(LOG_TARGET, "bug report saved locally (before any send)",
                {{"report_id", report_id}, {"path", saved->string()}, {"bytes", json->size()}});

  BugReportReceipt receipt;
  receipt.report_id = report_id;
  receipt.saved_path = saved->string();
  receipt.bytes = json->size();
  const UploadResult sent = co_await post_report(report_id, *json, token);
  if (sent.outcome == SendOutcome::Accepted) (void)files::remove_durably(*saved);
  logging::info(LOG_TARGET, "bug report send attempt finished",
                {{"report_id", report_id}, {"outcome", outcome_text(sent.outcome)}});
  receipt.outcome = sent.outcome;
  receipt.detail = sent.detail;
  co_return receipt;
}

net::awaitable<std::size_t> retry_pending_reports(const app::App& app) {
  auto app_data = app.app_data_dir();
  if (!app_data) co_return 0;
  const std::optional<std::string> token = stored_agent_token();
  std::size_t accepted = 0;
  for (const fs::path& path : pending_reports(*app_data)) {
    const std::string report_id = path.stem().string();
    if (report_id.empty() || !corvane_core::text::is_valid_utf8(report_id)) continue;
    auto text = files::read_whole_file(path);
    if (!text) continue;
    const UploadResult sent = co_await post_report(report_id, std::move(*text), token);
    if (sent.outcome == SendOutcome::Accepted) {
      (void)files::remove_durably(path);
      ++accepted;
    }
    logging::info(LOG_TARGET, "pending bug report retried",
                  {{"report_id", report_id},
                   {"outcome", outcome_text(sent.outcome)},
                   {"detail", sent.detail.value_or("")}});
  }
  co_return accepted;
}

std::expected<void, std::string> reveal_bug_report(const app::App& app, std::string_view path,
                                                   const corvane_platform_linux::file_manager::RevealWays& ways) {
  const std::string refused = "no such report: " + std::string(path);
  std::error_code ec;
  const fs::path folder = fs::canonical(app.app_data_path() / REPORTS_FOLDER, ec);
  if (ec || path.empty()) return std::unexpected(refused);
  const fs::path real = fs::canonical(fs::path(path), ec);
  if (ec || real.parent_path() != folder || real.extension() != ".json" || !fs::is_regular_file(real, ec)) {
    return std::unexpected(refused);
  }
  return corvane_platform_linux::file_manager::reveal(real, false, ways);
}

}  // namespace corvane_desktop::bug_report
