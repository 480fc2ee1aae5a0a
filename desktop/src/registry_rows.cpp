// The command table: one row per command of this build that has a body,
// sorted by name, each with the adapter that reads its arguments (in the
// order of the command's declaration) and calls its body.
//
// To add a command: its name and mode already stand in desktop/commands.txt;
// add its adapter and one row at its place in kRows below (sync rows take
// `Call&` and return an Answer, async rows are coroutines over `Call&`).
#include <algorithm>
#include <atomic>

#include "corvane_core/io/runtime.h"
#include "corvane_core/session_history.h"
#include "corvane_core/settings.h"
#include "corvane_desktop/auto_update.h"
#include "corvane_desktop/bug_report.h"
#include "corvane_desktop/fix_commands.h"
#include "corvane_core/text.h"
#include "corvane_desktop/host_commands.h"
#include "corvane_desktop/host_folders.h"
#include "corvane_desktop/host_self_test.h"
#include "corvane_desktop/rdp/commands.h"
#include "corvane_desktop/rdp/import.h"
#include "corvane_desktop/rdp/keyring_store.h"
#include "corvane_desktop/rdp/live_session.h"
#include "corvane_desktop/rdp/tunnel.h"
#include "corvane_desktop/registry.h"
#include "corvane_desktop/service_install_commands.h"
#include "corvane_desktop/settings_commands.h"
#include "corvane_desktop/tailnet_connect_commands.h"
#include "corvane_desktop/tailnet_pairing_commands.h"
#include "corvane_desktop/tailnet_peers_commands.h"
#include "corvane_desktop/transfer_window.h"
#include "corvane_desktop/update_commands.h"
#include "corvane_desktop/uninstall_commands.h"
#include "corvane_desktop/viewer_commands.h"
#include "corvane_desktop/viewer_connect.h"
#include "corvane_desktop/viewer_fs_commands.h"
#include "corvane_desktop/viewer_host_busy.h"
#include "corvane_desktop/viewer_self_test.h"
#include "corvane_desktop/vpn_commands.h"
#include "corvane_desktop/wake_commands.h"
#include "corvane_host_linux/permissions.h"
#include "corvane_host_linux/platform_factory.h"
#include "corvane_host_runtime/blob_files.h"
#include "corvane_vpn_broker/secret.h"

namespace corvane_desktop::registry {
namespace {

namespace net = boost::asio;
namespace hc = corvane_desktop::host_commands;
namespace vc = corvane_desktop::viewer_commands;
namespace storage = corvane_core::storage;
using command_bridge::Call;

// ---- replies

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// A value as its reply: a record by its own to_json, a list as an array,
// none as null.
template <class T>
Json value_json(const T& v) {
  if constexpr (requires { v.to_json(); }) {
    return v.to_json();
  } else if constexpr (IsVector<T>::value) {
    Json a = Json::array();
    for (const auto& e : v) a.push_back(value_json(e));
    return a;
  } else if constexpr (IsOptional<T>::value) {
    return v ? value_json(*v) : Json(nullptr);
  } else {
    return Json(v);
  }
}

template <class T>
Answer answer_of(const std::expected<T, std::string>& r) {
  if (!r) return std::unexpected(r.error());
  if constexpr (std::is_void_v<T>) {
    return Json(nullptr);
  } else {
    return value_json(*r);
  }
}

Answer done() { return Json(nullptr); }
Answer fail(std::string_view text) { return std::unexpected(std::string(text)); }

Json parsed(const std::string& text) { return corvane_core::json::parse(text).value_or(Json(nullptr)); }

// Overwrites every text of a call's arguments, nested ones included
// (secrets the page sent).
void wipe_arguments(Json& args) {
  if (args.is_string()) {
    auto& s = args.get_ref<std::string&>();
    corvane_vpn_broker::secret::wipe(s.data(), s.size());
    return;
  }
  if (!args.is_object() && !args.is_array()) return;
  for (auto& value : args) wipe_arguments(value);
}

// ---- viewer session

net::awaitable<Answer> start_viewer_session(Call& c) {
  Args a(c);
  std::string host = a.string("hostDeviceId");
  std::optional<std::string> endpoint = a.optional_string("endpoint");
  if (!a) co_return a.failure();
  auto app = app_of(c);
  if (!app) co_return fail(app.error());
  auto r = co_await vc::start_viewer_session(*app, std::move(host), std::move(endpoint));
  co_return answer_of(r);
}

net::awaitable<Answer> start_viewer_session_relay_once(Call& c) {
  Args a(c);
  std::string host = a.string("hostDeviceId");
  if (!a) co_return a.failure();
  auto app = app_of(c);
  if (!app) co_return fail(app.error());
  auto r = co_await vc::start_viewer_session_relay_once(*app, std::move(host));
  co_return answer_of(r);
}

net::awaitable<Answer> run_viewer_self_test(Call& c) {
  Args a(c);
  std::string host = a.string("hostDeviceId");
  std::optional<std::string> endpoint = a.optional_string("endpoint");
  if (!a) co_return a.failure();
  auto app = app_of(c);
  if (!app) co_return fail(app.error());
  auto report = co_await vc::run_viewer_self_test(*app, std::move(host), std::move(endpoint));
  co_return report.to_json();
}

Answer disconnect_viewer(Call& c) {
  auto app = app_of(c);
  if (!app) return fail(app.error());
  vc::disconnect_viewer(*app);
  return done();
}

Answer log_ui_action(Call& c) {
  Args a(c);
  std::string action = a.string("action");
  if (!a) return a.failure();
  vc::log_ui_action(action);
  return done();
}

Answer send_viewer_clipboard(Call&) {
  (void)vc::VIEWER_SEND_CLIPBOARD_NOW.exchange(true);
  return done();
}

Answer set_viewer_clipboard_auto_sync(Call& c) {
  Args a(c);
  bool enabled = a.boolean("enabled");
  if (!a) return a.failure();
  vc::set_viewer_clipboard_auto_sync(enabled);
  return done();
}

Answer toggle_viewer_control(Call& c) {
  Args a(c);
  bool enabled = a.boolean("controlEnabled");
  if (!a) return a.failure();
  auto app = app_of(c);
  if (!app) return fail(app.error());
  vc::toggle_viewer_control(**app, enabled);
  return done();
}

Answer viewer_remove_virtual_display(Call& c) {
  Args a(c);
  std::uint32_t slot = a.u32("slot");
  if (!a) return a.failure();
  return answer_of(vc::viewer_remove_virtual_display(slot));
}

Answer viewer_select_display(Call& c) {
  Args a(c);
  std::size_t index = a.index("index");
  if (!a) return a.failure();
  return answer_of(vc::viewer_select_display(index));
}

// ---- viewer files

Answer fs_build_plan(Call& c) {
  Args a(c);
  auto tree = a.record<vc::PlanNodeArg>("tree");
  std::string direction = a.string("direction");
  std::string existing = a.string("existing");
  if (!a) return a.failure();
  return answer_of(vc::fs_build_plan(tree, direction, existing));
}

Answer fs_list(Call& c) {
  Args a(c);
  std::string root = a.string("rootId");
  std::string path = a.string("relPath");
  std::string page = a.string("page");
  if (!a) return a.failure();
  return answer_of(vc::fs_list(std::move(root), std::move(path), std::move(page)));
}

Answer fs_create(Call& c) {
  Args a(c);
  std::string root = a.string("rootId");
  std::string path = a.string("relPath");
  std::uint8_t kind = a.u8("kind");
  if (!a) return a.failure();
  return answer_of(vc::fs_create(std::move(root), std::move(path), kind));
}

Answer fs_delete(Call& c) {
  Args a(c);
  std::string root = a.string("rootId");
  std::string path = a.string("relPath");
  if (!a) return a.failure();
  return answer_of(vc::fs_delete(std::move(root), std::move(path)));
}

Answer fs_send(Call& c) {
  Args a(c);
  std::string local_root = a.string("localRootId");
  std::string local_path = a.string("localRelPath");
  std::string remote_root = a.string("remoteRootId");
  std::string remote_path = a.string("remoteRelPath");
  if (!a) return a.failure();
  return answer_of(
      vc::fs_send(std::move(local_root), std::move(local_path), std::move(remote_root), std::move(remote_path)));
}

Answer fs_receive(Call& c) {
  Args a(c);
  std::string remote_root = a.string("remoteRootId");
  std::string remote_path = a.string("remoteRelPath");
  std::string local_root = a.string("localRootId");
  std::string local_path = a.string("localRelPath");
  if (!a) return a.failure();
  return answer_of(
      vc::fs_receive(std::move(remote_root), std::move(remote_path), std::move(local_root), std::move(local_path)));
}

// The commands over (rootId, relPath) of the local side.
template <auto Body>
Answer local_at(Call& c) {
  Args a(c);
  std::string root = a.string("rootId");
  std::string path = a.string("relPath");
  if (!a) return a.failure();
  return answer_of(Body(root, path));
}

Answer fs_local_list(Call& c) {
  Args a(c);
  std::string root = a.string("rootId");
  std::string path = a.string("relPath");
  if (!a) return a.failure();
  return answer_of(vc::fs_local_list(root, path));
}

Answer fs_local_create(Call& c) {
  Args a(c);
  std::string root = a.string("rootId");
  std::string path = a.string("relPath");
  std::uint8_t kind = a.u8("kind");
  if (!a) return a.failure();
  return answer_of(vc::fs_local_create(root, path, kind));
}

// A D-Bus call of up to 5 s: run off the loop's thread.
net::awaitable<Answer> fs_reveal_local(Call& c) {
  Args a(c);
  std::string root = a.string("rootId");
  std::string path = a.string("relPath");
  if (!a) co_return a.failure();
  auto reveal = [root = std::move(root), path = std::move(path)] { return vc::fs_reveal_local(root, path); };
  auto r = co_await corvane_core::runtime::spawn_blocking(std::move(reveal));
  co_return answer_of(r);
}

Answer fs_roots(Call&) { return answer_of(vc::fs_roots()); }

Answer fs_cancel(Call&) {
  vc::fs_cancel();
  return done();
}

Answer open_transfer_window(Call& c) {
  auto app = app_of(c);
  if (!app) return fail(app.error());
  return answer_of(transfer_window::open_transfer_window(**app));
}

Answer transfer_panel_tick(Call& c) {
  auto app = app_of(c);
  if (!app) return fail(app.error());
  transfer_window::transfer_panel_tick(**app);
  return done();
}

// ---- discovery and reachability

net::awaitable<Answer> pair_with_host_by_code(Call& c) {
  Args a(c);
  std::string code = a.string("code");
  if (!a) co_return a.failure();
  // This machine's own code would pair it with itself (its viewer and host
  // identities may differ): refused before the relay is asked.
  if (const auto& own = hc::get_status().pairing;
      own && !own->code.empty() && own->code == corvane_core::text::trim_unicode_whitespace(code)) {
    co_return fail(std::string(vc::OWN_CODE_REFUSAL));
  }
  auto r = co_await vc::pair_with_host_by_code(std::move(code));
  co_return answer_of(r);
}

Answer confirm_pairing_by_code(Call& c) {
  Args a(c);
  std::string id = a.string("deviceId");
  if (!a) return a.failure();
  return answer_of(vc::confirm_pairing_by_code(id));
}

net::awaitable<Answer> refresh_presence(Call&) {
  auto r = co_await vc::refresh_presence();
  co_return r.to_json();
}

net::awaitable<Answer> wake_host(Call& c) {
  Args a(c);
  std::string id = a.string("deviceId");
  if (!a) co_return a.failure();
  auto r = co_await vc::wake_host(std::move(id));
  co_return answer_of(r);
}

net::awaitable<Answer> get_tailnet_peers(Call&) {
  auto r = co_await tailnet_peers_commands::get_tailnet_peers();
  co_return r.to_json();
}

net::awaitable<Answer> connect_tailnet_peer(Call& c) {
  Args a(c);
  std::string node = a.string("nodeStableId");
  if (!a) co_return a.failure();
  auto r = co_await tailnet_connect_commands::connect_tailnet_peer(std::move(node));
  co_return answer_of(r);
}

net::awaitable<Answer> get_tailnet_verification(Call&) {
  auto r = co_await tailnet_pairing_commands::get_tailnet_verification();
  co_return r.to_json();
}

net::awaitable<Answer> verify_tailnet_identity(Call&) {
  auto r = co_await tailnet_pairing_commands::verify_tailnet_identity();
  co_return answer_of(r);
}

net::awaitable<Answer> unverify_tailnet_identity(Call&) {
  auto r = co_await tailnet_pairing_commands::unverify_tailnet_identity();
  co_return answer_of(r);
}

net::awaitable<Answer> set_connection_path(Call& c) {
  Args a(c);
  std::string choice = a.string("choice");
  if (!a) co_return a.failure();
  auto r = co_await tailnet_pairing_commands::set_connection_path(std::move(choice));
  co_return answer_of(r);
}

// ---- host runtime

Answer get_status(Call&) {
  return parsed(corvane_host_runtime::host_runtime::status_json(hc::get_status()));
}

net::awaitable<Answer> start_host(Call& c) {
  auto app = app_of(c);
  if (!app) co_return fail(app.error());
  auto r = co_await hc::start_host(**app);
  co_return answer_of(r);
}

net::awaitable<Answer> start_host_accepting(Call& c) {
  auto app = app_of(c);
  if (!app) co_return fail(app.error());
  auto r = co_await hc::start_host_accepting(**app);
  co_return answer_of(r);
}

net::awaitable<Answer> request_pairing(Call& c) {
  auto app = app_of(c);
  if (!app) co_return fail(app.error());
  auto r = co_await hc::request_pairing(**app);
  co_return answer_of(r);
}

net::awaitable<Answer> decide_pending_pairing(Call& c) {
  Args a(c);
  bool approve = a.boolean("approve");
  if (!a) co_return a.failure();
  auto r = co_await hc::decide_pending_pairing(approve);
  co_return answer_of(r);
}

net::awaitable<Answer> remove_all_paired_clients(Call&) {
  auto r = co_await hc::remove_all_paired_clients();
  co_return answer_of(r);
}

// ---- problem reports

net::awaitable<Answer> submit_bug_report(Call& c) {
  Args a(c);
  auto request = a.record<bug_report::BugReportRequest>("req");
  if (!a) co_return a.failure();
  auto app = app_of(c);
  if (!app) co_return fail(app.error());
  auto r = co_await bug_report::submit_bug_report(**app, std::move(request));
  co_return answer_of(r);
}

Answer reveal_bug_report(Call& c) {
  Args a(c);
  std::string path = a.string("path");
  if (!a) return a.failure();
  auto app = app_of(c);
  if (!app) return fail(app.error());
  return answer_of(bug_report::reveal_bug_report(**app, path));
}

net::awaitable<Answer> add_host_folder(Call& c) {
  auto app = app_of(c);
  if (!app) co_return fail(app.error());
  auto r = co_await hc::add_host_folder(**app);
  co_return answer_of(r);
}

Answer remove_host_folder(Call& c) {
  Args a(c);
  std::string id = a.string("id");
  if (!a) return a.failure();
  return answer_of(hc::remove_host_folder(id));
}

Answer host_added_folders(Call&) {
  auto rows = hc::host_added_folders();
  return parsed(hc::added_folders_json(rows));
}

// The settings a running host applies; the save and the hand-over may wait
// on the runtime's lock, so they run as tasks.
template <auto Body>
net::awaitable<Answer> host_setting(Call& c) {
  Args a(c);
  bool enabled = a.boolean("enabled");
  if (!a) co_return a.failure();
  co_return answer_of(Body(enabled));
}

template <auto Body>
net::awaitable<Answer> async_plain(Call&) {
  co_return answer_of(Body());
}

template <auto Body>
net::awaitable<Answer> awaited(Call&) {
  auto r = co_await Body();
  co_return answer_of(r);
}

// Waits for up to 120 frame polls: run off the loop's thread.
net::awaitable<Answer> run_host_self_test(Call&) {
  auto report = co_await corvane_core::runtime::spawn_blocking([] { return hc::run_host_self_test(); });
  co_return parsed(hc::self_test_json(report));
}

Answer unpair_client(Call& c) {
  Args a(c);
  std::string id = a.string("deviceId");
  if (!a) return a.failure();
  return answer_of(hc::unpair_client(std::move(id)));
}

Answer get_clipboard_auto_sync(Call&) {
  const bool host = storage::read_clipboard_sync("clipboard-auto-sync");
  const bool viewer = storage::read_clipboard_sync("viewer-clipboard-auto-sync");
  return Json(host && viewer);
}

Answer get_session_history(Call&) {
  Json out = Json::array();
  for (const auto& r : storage::load_session_history()) out.push_back(storage::session_record_to_json(r));
  return out;
}

// A body that reads a value and cannot fail.
template <auto Body>
Answer value_of(Call&) {
  return value_json(Body());
}

template <auto Body>
Answer plain(Call&) {
  if constexpr (std::is_void_v<decltype(Body())>) {
    Body();
    return done();
  } else {
    return answer_of(Body());
  }
}

template <const auto& Value>
Answer fixed(Call&) {
  return Json(Value);
}

// ---- remote login and VPN, off in this build

template <const std::string_view& Text>
Answer fails(Call&) {
  return fail(Text);
}

template <const std::string_view& Text>
net::awaitable<Answer> fails_async(Call&) {
  co_return fail(Text);
}

// A helper request of up to 15 s: run off the loop's thread.
net::awaitable<Answer> vpn_set_admin_access(Call& c) {
  Args a(c);
  bool enabled = a.boolean("enabled");
  if (!a) co_return a.failure();
  auto change = [enabled]() -> std::expected<void, std::string> {
    if (enabled) return service_install_commands::run_elevated("enable_remote_login");
    vpn_commands::disable_from_settings();
    return {};
  };
  auto r = co_await corvane_core::runtime::spawn_blocking(std::move(change));
  if (!r) co_return fail(r.error());
  co_return Json(std::string(vpn_commands::UNSUPPORTED));
}

Answer vpn_begin(Call& c) {
  Args a(c);
  (void)a.string("profileId");
  (void)a.string("target");
  (void)a.optional_boolean("staticOtp");
  if (!a) return a.failure();
  return fail(vpn_commands::VPN_DISABLED);
}

Answer vpn_credentials(Call& c) {
  Args a(c);
  std::string username = a.string("username");
  std::string password = a.string("password");
  std::optional<std::string> otp = a.optional_string("otp");
  Answer answer = a ? fail(vpn_commands::VPN_DISABLED) : a.failure();
  if (a) {
    corvane_vpn_broker::wire::command::Credentials creds{corvane_vpn_broker::secret::Text::take(username),
                                                          corvane_vpn_broker::secret::Text::take(password),
                                                          std::nullopt};
    if (otp) creds.otp = corvane_vpn_broker::secret::Text::take(*otp);
    corvane_vpn_broker::wire::Command unsent = std::move(creds);
    (void)unsent;  // dropped unsent; its secrets are wiped
  }
  corvane_vpn_broker::secret::wipe(username.data(), username.size());
  corvane_vpn_broker::secret::wipe(password.data(), password.size());
  if (otp) corvane_vpn_broker::secret::wipe(otp->data(), otp->size());
  wipe_arguments(c.args);
  return answer;
}

Answer vpn_import_profile(Call& c) {
  Args a(c);
  std::string id = a.string("id");
  std::string name = a.string("name");
  std::string ovpn = a.string("ovpn");
  Answer answer = a ? answer_of(vpn_commands::vpn_import_profile(std::move(id), std::move(name), ovpn)) : a.failure();
  corvane_vpn_broker::secret::wipe(ovpn.data(), ovpn.size());
  wipe_arguments(c.args);
  return answer;
}

constexpr bool kFalse = false;
constexpr std::string_view kUnsupported = vpn_commands::UNSUPPORTED;
constexpr std::string_view kVpnDisabled = vpn_commands::VPN_DISABLED;
constexpr std::string_view kWindowsOnly = vpn_commands::REMOTE_LOGIN_WINDOWS_ONLY;

Answer unsupported_word(Call&) { return Json(std::string(kUnsupported)); }

Answer check_permissions(Call&) {
  return corvane_host_core::permissions::to_json(corvane_host_linux::platform_factory::session_permissions());
}

// ---- updates

namespace au = corvane_desktop::auto_update;

Answer get_auto_update_activity(Call&) {
  auto view = au::get_auto_update_activity();
  return view ? au::to_json(*view) : Json(nullptr);
}

Answer get_auto_update_countdown(Call&) {
  auto view = au::countdown();
  return view ? au::to_json(*view) : Json(nullptr);
}

Answer postpone_auto_update(Call&) {
  au::postpone_auto_update();
  return done();
}


Answer get_update_status(Call&) { return update_commands::to_json(update_commands::get_update_status()); }

Answer get_whats_new(Call&) { return update_commands::to_json(update_commands::get_whats_new()); }

net::awaitable<Answer> check_for_updates(Call& c) {
  auto app = app_of(c);
  if (!app) co_return fail(app.error());
  auto status = co_await update_commands::check_for_updates(**app);
  if (!status) co_return fail(status.error());
  co_return update_commands::to_json(*status);
}

net::awaitable<Answer> install_update(Call& c) {
  auto app = app_of(c);
  if (!app) co_return fail(app.error());
  co_return answer_of(co_await update_commands::install_update(**app));
}

net::awaitable<Answer> install_version(Call& c) {
  Args a(c);
  std::string version = a.string("version");
  if (!a) co_return a.failure();
  auto app = app_of(c);
  if (!app) co_return fail(app.error());
  co_return answer_of(co_await update_commands::install_version(**app, std::move(version)));
}

net::awaitable<Answer> list_versions(Call&) {
  auto listed = co_await update_commands::list_versions();
  if (!listed) co_return fail(listed.error());
  Json a = Json::array();
  for (const auto& entry : *listed) a.push_back(update_commands::to_json(entry));
  co_return a;
}

Answer get_service_binary_report(Call&) { return service_install_commands::get_service_binary_report().to_json(); }

// ---- settings pane

namespace sc = corvane_desktop::settings_commands;

template <auto Body>
Answer enabled_setting(Call& c) {
  Args a(c);
  bool enabled = a.boolean("enabled");
  if (!a) return a.failure();
  return answer_of(Body(enabled));
}

Answer set_relay_url(Call& c) {
  Args a(c);
  std::string url = a.string("url");
  if (!a) return a.failure();
  return answer_of(sc::set_relay_url(url));
}

Answer set_device_nickname(Call& c) {
  Args a(c);
  std::string scope = a.string("scope");
  std::string id = a.string("deviceId");
  std::optional<std::string> nickname = a.optional_string("nickname");
  if (!a) return a.failure();
  return answer_of(sc::set_device_nickname(scope, id, std::move(nickname)));
}

Answer set_menu_bar_only(Call& c) {
  Args a(c);
  bool enabled = a.boolean("enabled");
  if (!a) return a.failure();
  auto app = app_of(c);
  if (!app) return fail(app.error());
  return answer_of(sc::set_menu_bar_only(**app, enabled));
}

Answer request_permission(Call& c) {
  Args a(c);
  std::string kind = a.string("kind");
  if (!a) return a.failure();
  return answer_of(permission_commands::request_permission(kind));
}

Answer open_fix(Call& c) {
  Args a(c);
  std::string id = a.string("fixId");
  if (!a) return a.failure();
  return answer_of(fix_commands::open_fix(id));
}

// The uninstall waits on the relay and the host runtime (up to 40 s).
net::awaitable<Answer> remove_corvane(Call& c) {
  auto app = app_of(c);
  if (!app) co_return fail(app.error());
  // Only the folder goes to the blocking pool, never the App itself;
  // the lambda only refers to this frame, which outlives the co_await, so
  // nothing non-trivial is copied into the co_await temporaries.
  std::string dir_path;
  std::string dir_error;
  if (auto d = (*app)->app_data_dir()) {
    dir_path = d->string();
  } else {
    dir_error = d.error().to_string();
  }
  Json report = co_await corvane_core::runtime::spawn_blocking([&dir_path, &dir_error]() -> Json {
    std::expected<std::filesystem::path, std::string> dir =
        dir_error.empty() ? std::expected<std::filesystem::path, std::string>(std::filesystem::path(dir_path))
                          : std::unexpected(dir_error);
    return Json(uninstall_commands::remove_corvane(dir));
  });
  co_return report;
}

// ---- RDP connections

namespace rc = corvane_desktop::rdp::commands;

Answer rdp_credential_store_status(Call&) {
  rdp::keyring_store::KeyringStore store;
  return rc::rdp_credential_store_status(store).to_json();
}

Answer rdp_list_profiles(Call&) {
  auto list = rc::rdp_list_profiles();
  if (!list) return fail(list.error());
  Json out = Json::array();
  for (const auto& p : *list) out.push_back(rdp::profile::to_json(p));
  return out;
}

// The request carries passwords: the call's copy is wiped once it is read.
Answer rdp_connect(Call& c) {
  Args a(c);
  rc::RdpConnectRequest req = a.record<rc::RdpConnectRequest>("req");
  wipe_arguments(c.args);
  if (!a) return a.failure();
  rdp::keyring_store::KeyringStore store;
  return answer_of(rc::rdp_connect(req, store));
}

net::awaitable<Answer> rdp_start_session(Call& c) {
  Args a(c);
  rc::RdpConnectRequest req = a.record<rc::RdpConnectRequest>("req");
  wipe_arguments(c.args);
  if (!a) co_return a.failure();
  auto app = app_of(c);
  if (!app) co_return fail(app.error());
  auto r = co_await rc::rdp_start_session(std::move(req), std::make_shared<rdp::keyring_store::KeyringStore>(),
                                          std::move(*app));
  co_return answer_of(r);
}

Answer rdp_delete_profile(Call& c) {
  Args a(c);
  std::string id = a.string("profileId");
  if (!a) return a.failure();
  rdp::keyring_store::KeyringStore store;
  return answer_of(rc::rdp_delete_profile(id, store));
}

Answer rdp_forget_password(Call& c) {
  Args a(c);
  std::string id = a.string("profileId");
  if (!a) return a.failure();
  rdp::keyring_store::KeyringStore store;
  return answer_of(rc::rdp_forget_password(id, store));
}

Answer rdp_pin_certificate(Call& c) {
  Args a(c);
  std::string id = a.string("profileId");
  std::string fingerprint = a.string("fingerprintHex");
  if (!a) return a.failure();
  return answer_of(rc::rdp_pin_certificate(id, fingerprint));
}

Answer rdp_forget_certificate(Call& c) {
  Args a(c);
  std::string id = a.string("profileId");
  bool confirmed = a.boolean("confirmed");
  if (!a) return a.failure();
  return answer_of(rc::rdp_forget_certificate(id, confirmed));
}

// A dropped file's path, or null: the user picks the file.
net::awaitable<Answer> rdp_import_file(Call& c) {
  Args a(c);
  std::optional<std::string> path = a.optional_string("path");
  if (!a) co_return a.failure();
  // A given path needs no window; without one the picker cannot be shown.
  std::shared_ptr<app::App> app;
  if (auto found = app_of(c)) app = std::move(*found);
  auto r = co_await rdp::import::rdp_import_file(std::move(app), std::move(path));
  if (!r) co_return fail(r.error());
  co_return *r ? rdp::profile::to_json(**r) : Json(nullptr);
}

// The jump host record of rdp_ssh_host_key, read as the tunnel library reads it.
struct JumpArgument {
  corvane_ssh_tunnel::SshJump jump;
};
corvane_core::json::Expected<void> read_into(const Json& v, JumpArgument& out) {
  auto jump = corvane_ssh_tunnel::record::from_json(v, true);
  if (!jump) return std::unexpected(jump.error());
  out.jump = std::move(*jump);
  return {};
}

net::awaitable<Answer> rdp_ssh_host_key(Call& c) {
  Args a(c);
  std::optional<std::string> id = a.optional_string("profileId");
  JumpArgument jump = a.record<JumpArgument>("jump");
  if (!a) co_return a.failure();
  auto view = co_await rdp::tunnel::ssh_host_key(std::move(id), std::move(jump.jump));
  if (!view) co_return fail(view.error());
  co_return view->to_json();
}

// Voids every probe and tunnel being prepared and ends the live session;
// without one it still succeeds.
Answer rdp_end_session(Call&) {
  rdp::tunnel::cancel_pending();
  (void)rdp::live_session::live::send(rdp::live_session::live::control::End{});
  return done();
}

Answer rdp_certificate_decision(Call& c) {
  Args a(c);
  bool accept = a.boolean("accept");
  if (!a) return a.failure();
  return answer_of(rdp::live_session::live::send(rdp::live_session::live::control::Certificate{accept}));
}

Answer rdp_supply_password(Call& c) {
  Args a(c);
  rdp::secret::Secret password(a.string("password"));  // the read copy goes into the Secret and is wiped
  wipe_arguments(c.args);
  if (!a) return a.failure();
  return answer_of(rdp::live_session::live::supply_password(std::move(password)));
}

Answer rdp_session_state(Call&) { return rdp::live_session::live::snapshot().to_json(); }

constexpr bool kTrue = true;
constexpr std::string_view kPortalUnused = sc::PORTAL_APPROVAL_UNUSED;

// Sorted by name (checked by the tests against desktop/commands.txt).
constexpr Row sync(std::string_view name, SyncAdapter adapter) { return Row{name, Mode::Sync, adapter, nullptr}; }
constexpr Row async(std::string_view name, AsyncAdapter adapter) { return Row{name, Mode::Async, nullptr, adapter}; }

const Row kRows[] = {
    async("add_host_folder", add_host_folder),
    sync("cancel_pairing_by_code", plain<vc::cancel_pairing_by_code>),
    async("check_for_updates", check_for_updates),
    sync("check_permissions", check_permissions),
    sync("clear_session_history", plain<history_commands::clear_session_history>),
    sync("confirm_pairing_by_code", confirm_pairing_by_code),
    async("connect_tailnet_peer", connect_tailnet_peer),
    async("decide_pending_pairing", decide_pending_pairing),
    sync("disconnect_viewer", disconnect_viewer),
    sync("dismiss_error", plain<hc::dismiss_error>),
    sync("dismiss_last_pairing", plain<hc::dismiss_last_pairing>),
    sync("dismiss_viewer_error", plain<vc::dismiss_viewer_error>),
    sync("forget_remote_control_approval", fails<kPortalUnused>),
    sync("fs_build_plan", fs_build_plan),
    sync("fs_cancel", fs_cancel),
    sync("fs_create", fs_create),
    sync("fs_delete", fs_delete),
    sync("fs_events", value_of<[] { return vc::fs_events(); }>),
    sync("fs_list", fs_list),
    sync("fs_local_create", fs_local_create),
    sync("fs_local_list", fs_local_list),
    sync("fs_local_roots", plain<[] { return vc::fs_local_roots(); }>),
    sync("fs_receive", fs_receive),
    async("fs_reveal_local", fs_reveal_local),
    sync("fs_roots", fs_roots),
    sync("fs_send", fs_send),
    sync("fs_trash_local", local_at<vc::fs_trash_local>),
    sync("get_allow_controller_delete", value_of<corvane_host_runtime::blob_files::read_allow_controller_delete>),
    sync("get_allow_file_transfer", value_of<corvane_host_runtime::blob_files::read_allow_file_transfer>),
    sync("get_auto_update_activity", get_auto_update_activity),
    sync("get_auto_update_countdown", get_auto_update_countdown),
    sync("get_auto_update_when_idle", value_of<au::get_auto_update_when_idle>),
    sync("get_autostart", plain<sc::get_autostart>),
    sync("get_clipboard_auto_sync", get_clipboard_auto_sync),
    sync("get_close_to_tray", value_of<sc::load_close_to_tray>),
    sync("get_host_on_launch", value_of<storage::load_host_on_launch>),
    sync("get_menu_bar_only", value_of<sc::get_menu_bar_only>),
    sync("get_peer_share_stats", value_of<storage::read_peer_share_stats>),
    sync("get_remote_login_enabled", value_of<settings_commands::load_remote_login_enabled>),
    sync("get_service_binary_report", get_service_binary_report),
    sync("get_session_history", get_session_history),
    sync("get_settings", value_of<sc::get_settings>),
    sync("get_share_connection_stats", value_of<storage::read_share_connection_stats>),
    sync("get_stable_desktop", value_of<storage::load_stable_desktop>),
    sync("get_status", get_status),
    async("get_tailnet_peers", get_tailnet_peers),
    async("get_tailnet_verification", get_tailnet_verification),
    sync("get_update_status", get_update_status),
    sync("get_viewer_host_busy", value_of<viewer_host_busy::get_viewer_host_busy>),
    sync("get_viewer_status", value_of<vc::get_viewer_status>),
    sync("get_whats_new", get_whats_new),
    sync("host_added_folders", host_added_folders),
    async("install_remote_login_service", fails_async<kWindowsOnly>),
    async("install_update", install_update),
    async("install_version", install_version),
    async("list_versions", list_versions),
    sync("log_ui_action", log_ui_action),
    sync("menu_bar_only_supported", fixed<kTrue>),
    sync("open_fix", open_fix),
    sync("open_transfer_window", open_transfer_window),
    async("pair_with_host_by_code", pair_with_host_by_code),
    sync("postpone_auto_update", postpone_auto_update),
    sync("rdp_available", fixed<kTrue>),
    sync("rdp_certificate_decision", rdp_certificate_decision),
    sync("rdp_connect", rdp_connect),
    sync("rdp_credential_store_status", rdp_credential_store_status),
    sync("rdp_delete_profile", rdp_delete_profile),
    sync("rdp_end_session", rdp_end_session),
    sync("rdp_forget_certificate", rdp_forget_certificate),
    sync("rdp_forget_password", rdp_forget_password),
    async("rdp_import_file", rdp_import_file),
    sync("rdp_list_profiles", rdp_list_profiles),
    sync("rdp_pin_certificate", rdp_pin_certificate),
    sync("rdp_session_state", rdp_session_state),
    async("rdp_ssh_host_key", rdp_ssh_host_key),
    async("rdp_start_session", rdp_start_session),
    sync("rdp_supply_password", rdp_supply_password),
    async("refresh_presence", refresh_presence),
    async("refresh_wake_readiness", awaited<wake_commands::refresh_wake_readiness>),
    async("refresh_wake_readiness_now", awaited<wake_commands::refresh_wake_readiness_now>),
    sync("remote_login_service_state", unsupported_word),
    sync("remote_login_supported", fixed<kFalse>),
    async("remove_all_paired_clients", remove_all_paired_clients),
    async("remove_corvane", remove_corvane),
    sync("remove_host_folder", remove_host_folder),
    sync("request_desktop_takeover", plain<hc::request_desktop_takeover>),
    async("request_pairing", request_pairing),
    sync("request_permission", request_permission),
    sync("reset_device_id", plain<sc::reset_device_id>),
    sync("reveal_bug_report", reveal_bug_report),
    async("run_host_self_test", run_host_self_test),
    async("run_viewer_self_test", run_viewer_self_test),
    sync("send_clipboard", plain<hc::send_clipboard>),
    sync("send_viewer_clipboard", send_viewer_clipboard),
    async("set_allow_controller_delete", host_setting<hc::set_allow_controller_delete>),
    async("set_allow_file_transfer", host_setting<hc::set_allow_file_transfer>),
    sync("set_auto_update_when_idle", enabled_setting<au::set_auto_update_when_idle>),
    sync("set_autostart", enabled_setting<sc::set_autostart>),
    async("set_clipboard_auto_sync", host_setting<hc::set_clipboard_auto_sync>),
    sync("set_close_to_tray", enabled_setting<sc::set_close_to_tray>),
    async("set_connection_path", set_connection_path),
    sync("set_device_nickname", set_device_nickname),
    sync("set_host_on_launch", enabled_setting<sc::set_host_on_launch>),
    sync("set_menu_bar_only", set_menu_bar_only),
    sync("set_peer_share_stats", enabled_setting<sc::set_peer_share_stats>),
    sync("set_relay_url", set_relay_url),
    sync("set_remember_remote_control_approval", enabled_setting<sc::set_remember_remote_control_approval>),
    sync("set_share_connection_stats", enabled_setting<sc::set_share_connection_stats>),
    sync("set_stable_desktop", enabled_setting<sc::set_stable_desktop>),
    sync("set_viewer_clipboard_auto_sync", set_viewer_clipboard_auto_sync),
    sync("stable_desktop_supported", fixed<kFalse>),
    async("start_host", start_host),
    async("start_host_accepting", start_host_accepting),
    async("start_remote_login_service", fails_async<kWindowsOnly>),
    async("start_viewer_session", start_viewer_session),
    async("start_viewer_session_relay_once", start_viewer_session_relay_once),
    sync("stop_host", plain<hc::stop_host>),
    async("submit_bug_report", submit_bug_report),
    sync("take_bug_report_request", value_of<[] { return bug_report::take_bug_report_request(); }>),
    sync("toggle_viewer_control", toggle_viewer_control),
    sync("toggle_viewer_fullscreen", plain<vc::toggle_viewer_fullscreen>),
    async("toggle_virtual_display", async_plain<hc::toggle_virtual_display>),
    sync("transfer_panel_tick", transfer_panel_tick),
    async("uninstall_remote_login_service", fails_async<kWindowsOnly>),
    sync("unpair_client", unpair_client),
    async("unverify_tailnet_identity", unverify_tailnet_identity),
    async("verify_tailnet_identity", verify_tailnet_identity),
    sync("viewer_add_virtual_display", plain<vc::viewer_add_virtual_display>),
    sync("viewer_remove_virtual_display", viewer_remove_virtual_display),
    sync("viewer_select_display", viewer_select_display),
    sync("viewer_send_sas", plain<vc::viewer_send_sas>),
    sync("vpn_admin_access_state", unsupported_word),
    sync("vpn_available", fixed<kFalse>),
    sync("vpn_begin", vpn_begin),
    sync("vpn_credentials", vpn_credentials),
    sync("vpn_disconnect", plain<[] {}>),
    sync("vpn_import_profile", vpn_import_profile),
    sync("vpn_list_profiles", fails<kVpnDisabled>),
    sync("vpn_poll", fails<kVpnDisabled>),
    async("vpn_set_admin_access", vpn_set_admin_access),
    async("wake_host", wake_host),
};

}  // namespace

std::span<const Row> rows() { return kRows; }

}  // namespace corvane_desktop::registry
