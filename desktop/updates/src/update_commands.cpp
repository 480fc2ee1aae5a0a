/*
 * Runs the desktop program's update commands: checking the feed, listing published versions,
 * installing the offered update or a chosen version, and keeping the last known status. Network
 * work and the install itself go to the blocking pool through runtime::spawn_blocking, so the
 * coroutines only wait. Status changes pass through set_status, which stores them in the shared
 * STATUS slot and tells the host inventory about some of them. Both installs keep one order: take
 * the root's lock, write the after-update markers, download and install, then relaunch with the
 * lock still held. An error reported after the markers are written clears them again.
 */
#include "corvane_desktop/update_commands.h"

#include <cctype>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane_core/http.h"
#include "corvane_core/io/runtime.h"
#include "corvane_core/logging.h"
#include "corvane_core/text.h"
#include "corvane_desktop/install_root.h"
#include "corvane_desktop/installer.h"
#include "corvane_desktop/relaunch.h"
#include "corvane_host_core/host_inventory.h"

namespace corvane_desktop::update_commands {

namespace net = boost::asio;
namespace json = corvane_core::json;
namespace logging = corvane_core::logging;
namespace http = corvane_core::http;

// ---------------------------------------------------------------- status

json::Json to_json(const UpdateStatus& status) {
  json::Json j = json::Json::object();
  j["current"] = status.current;
  j["latest"] = json::optional_text(status.latest);
  j["notes"] = json::optional_text(status.notes);
  j["state"] = status.state;
  j["error"] = json::optional_text(status.error);
  j["package_managed"] = status.package_managed;
  return j;
}

// Takes the status by value, so a caller's copy is made before the lock is held and only the move
// happens under mu_.
void StatusSlot::set(UpdateStatus status) {
  std::lock_guard lock(mu_);
  status_ = std::move(status);
}

// Hands out a copy made under the lock, so the caller can go on reading it while another thread
// calls set.
std::optional<UpdateStatus> StatusSlot::get() const {
  std::lock_guard lock(mu_);
  return status_;
}

// Translates state names into the host inventory's words: "up-to-date" becomes "current" and
// "downloading" becomes "installing". Other states, such as "checking" and "error", leave word
// empty, and the inventory is then not called at all.
void set_status(UpdateStatus status) {
  std::string_view word;
  if (status.state == "available") word = "available";
  if (status.state == "up-to-date") word = "current";
  if (status.state == "downloading") word = "installing";
  // Has to run before the move below, which empties or garbles status.latest. An unset latest goes
  // out as empty text, as happens for the "downloading" status of install_update.
  if (!word.empty()) corvane_host_core::host_inventory::set_update_state(word, status.latest.value_or(""));
  STATUS.set(std::move(status));
}

// Starts from a fresh status, so latest, notes and error of the earlier state are dropped unless
// the caller fills them in again.
UpdateStatus status_in(std::string state) {
  UpdateStatus s;
  s.current = updater::build_version();
  s.state = std::move(state);
  s.package_managed = package_managed();
  return s;
}

// Until the first set_status, an "idle" status is built for each query and not stored.
UpdateStatus get_update_status() {
  if (auto stored = STATUS.get()) return *stored;
  return status_in("idle");
}

// Worked out on each call: having no install root of its own is taken to mean that a package
// manager looks after the program.
bool package_managed() { return !install_root::running_install_root().has_value(); }

// ---------------------------------------------------------------- release notes

json::Json to_json(const WhatsNew& whats_new) {
  json::Json j = json::Json::object();
  j["version"] = whats_new.version;
  j["body"] = whats_new.body;
  return j;
}

// trimmed points into notes, so the text is copied into a string before it is returned. Notes made
// only of whitespace count as none: " \n" gives NO_RELEASE_NOTES, " Fixes\n" gives "Fixes".
std::string release_notes_body(std::string_view notes) {
  const std::string_view trimmed = corvane_core::text::trim_unicode_whitespace(notes);
  return trimmed.empty() ? std::string(NO_RELEASE_NOTES) : std::string(trimmed);
}

WhatsNew get_whats_new() { return {updater::build_version(), release_notes_body(release_notes())}; }

// ---------------------------------------------------------------- check

std::expected<updater::Updater, std::string> configured_updater() {
  // The settings are asked for anew on each call, so a changed server or key applies to the next
  // updater built here. A missing or unusable public key makes build return an error.
  return updater::Builder(updater::configured()).build();
}

// Makes up to three attempts, waiting 750 ms before the second and 1500 ms before the third; an
// offer or an up-to-date answer ends the loop at once. A factory failure is returned as an error,
// while three failed attempts return an ordinary status whose state is "error", so a caller has to
// look at both.
net::awaitable<std::expected<UpdateStatus, std::string>> check_for_updates(const app::App& /*app*/,
                                                                           UpdaterFactory factory) {
  const std::string current = updater::build_version();
  set_status(status_in("checking"));
  auto built = factory();
  if (!built) {
    // Left at "checking", the pane would read "Checking for updates…" for good.
    UpdateStatus failed = status_in("error");
    failed.error = built.error();
    set_status(std::move(failed));
    co_return std::unexpected(built.error());
  }
  // Shared ownership lets each blocking job keep the updater alive by itself, whatever happens to
  // this coroutine's frame while the job runs.
  auto shared_updater = std::make_shared<updater::Updater>(std::move(*built));
  std::string last_error;
  // Bound to this coroutine's executor, so the pause between attempts suspends the coroutine
  // instead of blocking a thread.
  net::steady_timer timer(co_await net::this_coro::executor);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (attempt > 1) {
      timer.expires_after(std::chrono::milliseconds(750 * (attempt - 1)));
      co_await timer.async_wait(net::use_awaitable);
    }
    // A named job, not a lambda temporary in the await (g++ 12 mishandles those).
    auto job = [shared_updater] { return shared_updater->check(); };
    auto offer = co_await corvane_core::runtime::spawn_blocking(job);
    if (!offer) {
      logging::warn(LOG_TARGET, "update check attempt failed",
                    {{"current", current}, {"attempt", attempt}, {"error", offer.error()}});
      last_error = offer.error();
      continue;
    }
    // offer nests two answers: the outer one says whether the check worked, the inner one whether
    // there is a release. An empty inner value covers a 204 reply, a feed without this platform
    // and a release that is not newer.
    if (!*offer) {
      logging::info(LOG_TARGET, "update check: up-to-date", {{"current", current}, {"attempt", attempt}});
      UpdateStatus status = status_in("up-to-date");
      set_status(status);
      co_return status;
    }
    const updater::Release& release = **offer;
    logging::info(LOG_TARGET, "update check: available",
                  {{"current", current}, {"latest", release.version}, {"attempt", attempt}});
    UpdateStatus status = status_in("available");
    status.latest = release.version;
    status.notes = release.notes;
    set_status(status);
    co_return status;
  }
  logging::warn(LOG_TARGET, "update check failed after retries",
                {{"current", current}, {"attempts", 3}, {"error", last_error}});
  UpdateStatus status = status_in("error");
  // Only the last attempt's text is kept. The fallback gives the pane something to show when that
  // text is empty.
  status.error = last_error.empty() ? std::string("unknown error") : last_error;
  set_status(status);
  co_return status;
}

// ---------------------------------------------------------------- versions

namespace {
constexpr std::string_view kInstallerFields[] = {"installer_url"};
constexpr std::string_view kEntryFields[] = {"version", "pub_date", "notes", "platforms"};
constexpr std::string_view kManifestFields[] = {"versions"};
}  // namespace

json::Expected<void> read_into(const json::Json& value, PlatformInstaller& out) {
  json::RecordReader r(value, "installer", kInstallerFields);
  r.required("installer_url", out.installer_url);
  if (!r.ok()) return std::unexpected(*r.error());
  return {};
}

// All four fields are required. When one is missing the error is returned, and out may by then
// hold the fields read before it.
json::Expected<void> read_into(const json::Json& value, VersionEntry& out) {
  json::RecordReader r(value, "version entry", kEntryFields);
  r.required("version", out.version);
  r.required("pub_date", out.pub_date);
  r.required("notes", out.notes);
  r.required("platforms", out.platforms);
  if (!r.ok()) return std::unexpected(*r.error());
  return {};
}

// Judges the manifest as a whole: one entry with oversized notes refuses it all, even an entry
// past LISTED_VERSIONS, because the list is shortened only afterwards in list_versions_from.
std::expected<VersionsManifest, std::string> parse_versions_manifest(std::string_view body) {
  // Repeated keys are kept so that a platform named twice keeps its later
  // installer while a record's repeated key refuses the manifest.
  auto value = json::parse(body, json::DuplicateKeys::Keep);
  if (!value) return std::unexpected(value.error());
  VersionsManifest manifest;
  json::RecordReader r(*value, "versions manifest", kManifestFields);
  r.required("versions", manifest.versions);
  if (!r.ok()) return std::unexpected(*r.error());
  for (const auto& entry : manifest.versions) {
    // size() counts bytes, not characters, and notes of exactly the limit pass.
    if (entry.notes.size() > updater::MAX_RELEASE_NOTES_BYTES) {
      return std::unexpected("the notes of " + entry.version + " are longer than " +
                             std::to_string(updater::MAX_RELEASE_NOTES_BYTES) + " bytes");
    }
  }
  return manifest;
}

json::Json to_json(const VersionEntry& entry) {
  json::Json j = json::Json::object();
  j["version"] = entry.version;
  j["pub_date"] = entry.pub_date;
  j["notes"] = entry.notes;
  json::Json platforms = json::Json::object();
  for (const auto& [name, installer] : entry.platforms) {
    json::Json i = json::Json::object();
    i["installer_url"] = installer.installer_url;
    platforms[name] = std::move(i);
  }
  j["platforms"] = std::move(platforms);
  return j;
}

// server is inserted as it stands, so it has to be a bare host, with a port if needed, without
// scheme or trailing slash.
std::string versions_url(std::string_view server) { return "https://" + std::string(server) + "/updates/versions.json"; }

net::awaitable<std::expected<std::vector<VersionEntry>, std::string>> list_versions() {
  co_return co_await list_versions_from(versions_url(updater::configured().server));
}

net::awaitable<std::expected<std::vector<VersionEntry>, std::string>> list_versions_from(std::string url) {
  // A named job, not a lambda temporary in the await (g++ 12 mishandles those).
  auto job = [url]() -> std::expected<http::Response, http::Error> {
    http::Request request;
    request.method = "GET";
    request.url = url;
    request.headers = {{"Accept", "application/json"}};
    // A server that never answers must not hold the command for good.
    request.timeout = VERSIONS_TIMEOUT;
    request.body_limit = MAX_VERSIONS_BYTES;
    return http::send(request);
  };
  auto fetched = co_await corvane_core::runtime::spawn_blocking(job);
  // Has to be tested before the general case below, which would otherwise catch it and report the
  // bare message without the URL.
  if (!fetched && fetched.error().kind == http::ErrorKind::TooLarge) {
    co_return std::unexpected("error decoding response body from " + url + ": " + fetched.error().message);
  }
  if (!fetched) co_return std::unexpected(fetched.error().message);
  if (fetched->status < 200 || fetched->status > 299) {
    co_return std::unexpected("versions.json HTTP " + std::to_string(fetched->status) + " " +
                              std::string(http::reason_phrase(fetched->status)));
  }
  auto manifest = parse_versions_manifest(fetched->body);
  if (!manifest) co_return std::unexpected("error decoding response body from " + url + ": " + manifest.error());
  auto& versions = manifest->versions;
  // Keeps the first entries in the manifest's own order. Nothing here sorts them, so the manifest
  // decides which versions are listed.
  if (versions.size() > LISTED_VERSIONS) versions.resize(LISTED_VERSIONS);
  // versions is a reference into manifest, which a plain co_return would copy; the move hands the
  // vector over.
  co_return std::move(versions);
}

// ---------------------------------------------------------------- install

InstallContext product_install_context() {
  // Sets only the relaunch step. The updater and root members stay as InstallContext initializes
  // them, and both installs call those two without testing for empty, so whoever replaces them
  // must supply something callable.
  InstallContext c;
  c.relaunch = [](app::App& app) { relaunch::restart_after_update(app); };
  return c;
}

namespace {

using SharedLock = std::shared_ptr<const installer::InstallLock>;

// The root's install lock, taken before an install writes anything: a
// second install that finds it held is refused (ALREADY_INSTALLING) having
// touched nothing, above all not the after-update markers of the install
// that holds it.
std::expected<SharedLock, std::string> lock_root(const install_root::InstallRoot& root) {
  auto lock = installer::InstallLock::acquire(root);
  if (!lock) return std::unexpected(lock.error());
  // Shared so that the coroutine and its blocking jobs can each hold the lock; it lives until the
  // last of them lets go.
  return std::make_shared<const installer::InstallLock>(std::move(*lock));
}

// Downloads and installs `release` into `root` under the held lock (on the
// blocking pool); the error text.
net::awaitable<std::expected<void, std::string>> download_and_install(std::shared_ptr<updater::Updater> shared_updater,
                                                                      install_root::InstallRoot root,
                                                                      updater::Release release, SharedLock lock) {
  // Captures by value, so the job owns what it uses on the pool thread. package is local to the
  // job and deletes the downloaded file when the job returns, which is why install has to run in
  // here and not after the await.
  auto job = [shared_updater, root, release, lock]() -> std::expected<void, std::string> {
    auto package = shared_updater->download(release);
    if (!package) return std::unexpected(package.error());
    auto installed = installer::install(root, *lock, package->path(), package->sha256(), release.version);
    if (!installed) return std::unexpected(installed.error());
    return {};
  };
  co_return co_await corvane_core::runtime::spawn_blocking(job);
}

// The lock is held until the relaunch: the markers are the relaunched
// program's from the install on.
net::awaitable<void> relaunch_now(app::App& app, const InstallContext& context, SharedLock lock) {
  // relaunch is copied out of context, but app is captured by reference and has to outlive the
  // job. With no relaunch set nothing is run, and the install still reports success.
  auto relaunch = context.relaunch;
  auto job = [&app, relaunch, lock] {
    if (relaunch) relaunch(app);
  };
  co_await corvane_core::runtime::spawn_blocking(job);
}

}  // namespace

// Checks the feed again instead of using the stored status, so what gets installed is what the
// feed offers now. With no offer it returns success before taking the lock or writing a marker,
// and no relaunch follows.
net::awaitable<std::expected<void, std::string>> install_update(app::App& app, InstallContext context) {
  auto built = context.updater();
  if (!built) co_return std::unexpected(built.error());
  auto shared_updater = std::make_shared<updater::Updater>(std::move(*built));
  auto check_job = [shared_updater] { return shared_updater->check(); };
  auto offer = co_await corvane_core::runtime::spawn_blocking(check_job);
  if (!offer) co_return std::unexpected(offer.error());
  if (!*offer) co_return std::expected<void, std::string>();
  const updater::Release release = **offer;
  auto root = context.root();
  if (!root) co_return std::unexpected(std::string(installer::CANNOT_UPDATE_ITSELF));
  auto lock = lock_root(*root);
  if (!lock) co_return std::unexpected(lock.error());
  // Without the resume marker the install stops here, before any download. The posture markers
  // after it are best effort, and their failures are ignored.
  if (auto marked = set_resume_host_marker(app); !marked) co_return std::unexpected(marked.error());
  persist_hop_posture(app);
  // A failed install leaves the status at what the check found: left at
  // "downloading", the pane offered no install and peers saw "installing"
  // until the next check; the status from before may predate any check, or
  // an older offer.
  UpdateStatus found = status_in("available");
  found.latest = release.version;
  found.notes = release.notes;
  // Set only once the lock and the resume marker are in place, so a refusal above leaves the
  // stored status alone. After a successful install it stays at "downloading" up to the relaunch.
  set_status(status_in("downloading"));
  logging::info(LOG_TARGET, "forward update: downloading + installing", {{"version", release.version}});
  auto done = co_await download_and_install(shared_updater, *root, release, *lock);
  if (!done) {
    // Done while this coroutine still holds the lock, so the markers removed are its own and not
    // those of a later install.
    clear_resume_host_marker(app);
    logging::warn(LOG_TARGET, "forward update install failed", {{"error", done.error()}});
    set_status(std::move(found));
    co_return std::unexpected(done.error());
  }
  co_await relaunch_now(app, context, std::move(*lock));
  co_return std::expected<void, std::string>();
}

// Accepts digits and dots with at least one digit, then optionally '-' or '+' and a tail of
// letters, digits, dots and dashes. For "2.0.0-rc.1" the first loop stops at index 5 and the last
// loop passes "rc.1"; "...", "1.0-" and "1.0+a+b" are refused. A '/', '?' or '%' does not pass
// either, so the text stays one piece of the path in install_version.
bool is_version_text(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  std::size_t i = 0;
  bool digit = false;
  // The cast is needed because isdigit is undefined for negative values, which a plain char
  // outside ASCII can have.
  for (; i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.'); ++i) {
    digit = digit || text[i] != '.';
  }
  if (!digit) return false;
  if (i == text.size()) return true;
  if (text[i] != '-' && text[i] != '+') return false;
  if (++i == text.size()) return false;
  for (; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!std::isalnum(c) && c != '.' && c != '-') return false;
  }
  return true;
}

// Installs the version asked for, older or newer, from that version's own feed, and leaves the
// stored status untouched. Lock and markers come before the version text is examined, so from
// there on each error return has to go through fail, which clears the markers.
net::awaitable<std::expected<void, std::string>> install_version(app::App& app, std::string version,
                                                                 InstallContext context) {
  auto root = context.root();
  if (!root) co_return std::unexpected(std::string(installer::CANNOT_UPDATE_ITSELF));
  auto lock = lock_root(*root);
  if (!lock) co_return std::unexpected(lock.error());
  if (auto marked = set_resume_host_marker(app); !marked) co_return std::unexpected(marked.error());
  persist_hop_posture(app);
  logging::info(LOG_TARGET, "install_version: downloading + installing", {{"version", version}});
  auto fail = [&](std::string why) -> std::expected<void, std::string> {
    clear_resume_host_marker(app);
    return std::unexpected(std::move(why));
  };
  // This first updater is built only for its config: the server goes into the per-version URL, and
  // the whole config into a second builder.
  auto built = context.updater();
  if (!built) co_return fail(built.error());
  const std::string url = "https://" + built->config().server + "/updates/v" + version + "/latest.json";
  // The version enters the URL only when it is a version text.
  if (!is_version_text(version)) co_return fail("bad endpoint " + url + ": not a version text");
  updater::Builder builder(built->config());
  if (auto set = builder.endpoints({url}); !set) {
    co_return fail(set.error());
  }
  // Accepts whatever release the feed names. The default comparison would drop it when 2.3.1 is
  // asked for while 2.4.0 is running, or when the running version is installed again.
  builder.version_comparator([](std::string_view, const updater::Release&) { return true; });
  auto rebuilt = builder.build();
  if (!rebuilt) co_return fail(rebuilt.error());
  auto shared_updater = std::make_shared<updater::Updater>(std::move(*rebuilt));
  auto check_job = [shared_updater] { return shared_updater->check(); };
  auto offer = co_await corvane_core::runtime::spawn_blocking(check_job);
  if (!offer) co_return fail(offer.error());
  // Unlike in install_update, an empty offer is a failure: the comparator turns nothing down, so
  // it means a 204 reply or a feed without this platform.
  if (!*offer) co_return fail("no installable bundle for v" + version);
  auto done = co_await download_and_install(shared_updater, *root, **offer, *lock);
  if (!done) {
    logging::warn(LOG_TARGET, "install_version install failed", {{"version", version}, {"error", done.error()}});
    co_return fail(done.error());
  }
  co_await relaunch_now(app, context, std::move(*lock));
  co_return std::expected<void, std::string>();
}

}  // namespace corvane_desktop::update_commands
