// The command table: one row per command of desktop/commands.txt, in its
// order (checked below when this compiles). A row that binds a body
// (`bind<"name", body>`) reads the command's arguments by the keys and types
// of its line in commands.txt, hands the body the application handle where
// the body takes one, and turns the body's result into the reply; the other
// rows are adapters of their own (`row<"name">(adapter)`) that read their
// arguments through `read<"name">` in the same way. No argument key is
// written here.
#include <algorithm>
#include <atomic>
#include <tuple>
#include <utility>

#include "corvane_core/clock.h"
#include "corvane_core/io/runtime.h"
#include "corvane_core/session_history.h"
#include "corvane_core/settings.h"
#include "corvane_core/text.h"
#include "corvane_desktop/auto_update.h"
#include "corvane_desktop/bug_report.h"
#include "corvane_desktop/fix_commands.h"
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
namespace rc = corvane_desktop::rdp::commands;
namespace storage = corvane_core::storage;
using command_bridge::Call;
using commands::Type;

// ---- replies

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsExpected : std::false_type {};
// Only an expected with a text error matches. One with another error type would be taken for a
// plain value by reply_of and reply_value.
template <class T>
struct IsExpected<std::expected<T, std::string>> : std::true_type {};
template <class T>
struct IsAwaitable : std::false_type {};
template <class T>
struct IsAwaitable<net::awaitable<T>> : std::true_type {};

// A value as its reply: a record by its own to_json, a list as an array,
// none as null.
template <class T>
Json value_json(const T& v) {
  // A member to_json wins over the other cases, and the list and optional cases recurse: an
  // optional list of records becomes null or an array of each record's own JSON. Types that have
  // only a free to_json function are not caught here, so their commands need an adapter that calls
  // it.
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

// Shared by the bound rows and the hand-written adapters. The void case is split off because an
// expected<void> has no value to hand to value_json; its success is null, the same reply as
// done().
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

// A body's result as the reply: nothing is null, an expected is its value
// or its error text, any other value is that value.
template <class F>
Answer reply_of(F&& body) {
  using R = std::invoke_result_t<F>;
  // void is tested first because its result cannot be passed on as an argument; the body is run as
  // a statement instead.
  if constexpr (std::is_void_v<R>) {
    std::forward<F>(body)();
    return done();
  } else if constexpr (IsExpected<R>::value) {
    return answer_of(std::forward<F>(body)());
  } else {
    return value_json(std::forward<F>(body)());
  }
}

// The counterpart of reply_of for a result that is already at hand. bound_async needs it because a
// co_await cannot stand inside the plain lambda that reply_of calls; it deals with void before it
// gets here.
template <class R>
Answer reply_value(const R& r) {
  if constexpr (IsExpected<R>::value) {
    return answer_of(r);
  } else {
    return value_json(r);
  }
}

// Text that does not parse becomes a null reply, not an error.
Json parsed(const std::string& text) { return corvane_core::json::parse(text).value_or(Json(nullptr)); }

// Overwrites every text of a call's arguments, nested ones included
// (secrets the page sent).
void wipe_arguments(Json& args) {
  // get_ref gives the string inside the JSON value itself, so the bytes the call holds are
  // overwritten; get would return a copy and leave them in place. Object keys are not touched.
  if (args.is_string()) {
    auto& s = args.get_ref<std::string&>();
    corvane_vpn_broker::secret::wipe(s.data(), s.size());
    return;
  }
  // Numbers and booleans must stop here. Iterating over such a JSON value yields the value itself
  // once, so the loop below would recurse into it without end.
  if (!args.is_object() && !args.is_array()) return;
  for (auto& value : args) wipe_arguments(value);
}

// ---- the arguments, as commands.txt states them

// A command's name as a template argument.
template <std::size_t L>
struct Name {
  // The array is public and of fixed size so that a Name can be a template argument and two equal
  // names give the same instantiation.
  char text[L]{};
  consteval Name(const char (&s)[L]) { std::copy_n(s, L, text); }
  // L counts the closing zero of the literal: "fs_list" gives L = 8 and a view of 7 characters,
  // which is what compares equal to a name in the command table.
  constexpr std::string_view view() const { return {text, L - 1}; }
};

// Looks a command up while compiling. Reaching the throw in a constant evaluation is a compile
// error, so a misspelt name in a row or a read stops the build and there is no lookup failure to
// handle at run time.
template <Name N>
consteval const commands::Command& command_line() {
  const commands::Command* c = commands::find(N.view());
  if (c == nullptr) throw "a command that desktop/commands.txt does not list";
  return *c;
}

// The jump host record of rdp_ssh_host_key, read as the tunnel library reads it.
struct JumpArgument {
  corvane_ssh_tunnel::SshJump jump;
};
// The error text of from_json is passed on unchanged, and `out` is assigned only on success.
corvane_core::json::Expected<void> read_into(const Json& v, JumpArgument& out) {
  auto jump = corvane_ssh_tunnel::record::from_json(v, true);
  if (!jump) return std::unexpected(jump.error());
  out.jump = std::move(*jump);
  return {};
}

// The records of commands.txt, by the names it gives them.
template <class T>
struct RecordName;
// The primary template has no body, so a type placed in Records without a name here does not
// compile. A new record needs both: its RecordName with the exact spelling of the command table,
// and its entry in Records.
template <>
struct RecordName<vc::PlanNodeArg> {
  static constexpr std::string_view value = "PlanNodeArg";
};
template <>
struct RecordName<rc::RdpConnectRequest> {
  static constexpr std::string_view value = "RdpConnectRequest";
};
template <>
struct RecordName<bug_report::BugReportRequest> {
  static constexpr std::string_view value = "BugReportRequest";
};
template <>
struct RecordName<JumpArgument> {
  static constexpr std::string_view value = "SshJump";
};
using Records = std::tuple<vc::PlanNodeArg, rc::RdpConnectRequest, bug_report::BugReportRequest, JumpArgument>;

// Turns a record's name into its place in Records: with the four types listed, "PlanNodeArg" gives
// 0 and "SshJump" gives 3.
template <std::size_t... I>
consteval std::size_t record_index(std::string_view name, std::index_sequence<I...>) {
  // The count itself, one past the last index, stands for not found; if it is still there after
  // the fold, the throw stops the build.
  std::size_t found = sizeof...(I);
  ((RecordName<std::tuple_element_t<I, Records>>::value == name ? (found = I) : 0), ...);
  if (found == sizeof...(I)) throw "a record that has no reader here";
  return found;
}

// What argument I of command N reads as.
template <Name N, std::size_t I>
auto param_type() {
  // The branches return different types, which works because `if constexpr` keeps just one of them
  // per instantiation. The value is wrapped in type_identity so that the type can be named through
  // decltype without making an argument. Whatever is not listed falls to the last branch and is
  // looked up as a record, so a new Type needs a branch here and a matching one in read_param.
  constexpr commands::Param P = command_line<N>().params[I];
  if constexpr (P.type == Type::String) {
    return std::type_identity<std::string>{};
  } else if constexpr (P.type == Type::Boolean) {
    return std::type_identity<bool>{};
  } else if constexpr (P.type == Type::U8) {
    return std::type_identity<std::uint8_t>{};
  } else if constexpr (P.type == Type::U32) {
    return std::type_identity<std::uint32_t>{};
  } else if constexpr (P.type == Type::Index) {
    return std::type_identity<std::size_t>{};
  } else if constexpr (P.type == Type::OptionalString) {
    return std::type_identity<std::optional<std::string>>{};
  } else if constexpr (P.type == Type::OptionalBoolean) {
    return std::type_identity<std::optional<bool>>{};
  } else {
    constexpr std::size_t r = record_index(P.record, std::make_index_sequence<std::tuple_size_v<Records>>{});
    return std::type_identity<std::tuple_element_t<r, Records>>{};
  }
}

// Reads argument I of command N into its slot.
template <Name N, std::size_t I, class T>
void read_param(Args& a, T& slot) {
  // The branches must mirror those of param_type, which chose the type of `slot`. Texts, optional
  // texts and records are filled in place through the reference, while the small values are
  // returned and assigned; after an earlier error these assignments store 0, false or none.
  constexpr commands::Param P = command_line<N>().params[I];
  if constexpr (P.type == Type::String) {
    a.string(P.key, slot);
  } else if constexpr (P.type == Type::Boolean) {
    slot = a.boolean(P.key);
  } else if constexpr (P.type == Type::U8) {
    slot = a.u8(P.key);
  } else if constexpr (P.type == Type::U32) {
    slot = a.u32(P.key);
  } else if constexpr (P.type == Type::Index) {
    slot = a.index(P.key);
  } else if constexpr (P.type == Type::OptionalString) {
    a.optional_string(P.key, slot);
  } else if constexpr (P.type == Type::OptionalBoolean) {
    slot = a.optional_boolean(P.key);
  } else {
    a.record(P.key, slot);
  }
}

template <Name N, class Seq>
struct ValuesOf;
// Unpacks the indices 0 to n-1 into one tuple type. For vpn_credentials this gives two strings and
// an optional string, in the order of its line in the table; a command without arguments gives an
// empty tuple.
template <Name N, std::size_t... I>
struct ValuesOf<N, std::index_sequence<I...>> {
  using type = std::tuple<typename decltype(param_type<N, I>())::type...>;
};

// The arguments of command N as commands.txt lists them, one slot each.
template <Name N>
using Values = typename ValuesOf<N, std::make_index_sequence<command_line<N>().params.size()>>::type;

// The fold over the comma operator runs strictly from left to right, so with two bad arguments the
// reported one is the earlier in the table.
template <Name N, std::size_t... I>
void read_all(Args& a, Values<N>& out, std::index_sequence<I...>) {
  (read_param<N, I>(a, std::get<I>(out)), ...);  // in the table's order
}

// Reads the arguments of command N into `out`, in place (a text is copied
// once, from the call, so a password has no copy the adapter does not
// wipe); `a` keeps the first bad one (the slots after it keep their
// defaults).
template <Name N>
void read(Args& a, Values<N>& out) {
  read_all<N>(a, out, std::make_index_sequence<command_line<N>().params.size()>{});
}

// ---- rows that bind a body

// How a body takes the application handle: not at all, as a shared pointer
// or as a reference (its first parameter).
enum class AppUse : std::uint8_t { None, Pointer, Reference };

// Tries the body with a shared pointer first, then with a reference, and in both cases with the
// arguments as rvalues, just as invoke_body passes them. None is also the result when the
// arguments do not fit the body at all; the mismatch then shows up as a compile error at the plain
// call in invoke_body.
template <auto Body, class Tuple, std::size_t... I>
consteval AppUse app_use(std::index_sequence<I...>) {
  if constexpr (std::is_invocable_v<decltype(Body), std::shared_ptr<app::App>, std::tuple_element_t<I, Tuple>&&...>) {
    return AppUse::Pointer;
  } else if constexpr (std::is_invocable_v<decltype(Body), app::App&, std::tuple_element_t<I, Tuple>&&...>) {
    return AppUse::Reference;
  } else {
    return AppUse::None;
  }
}

// app_for and invoke_body both go by this one constant, so the handle is fetched exactly for the
// bodies that are given it.
template <auto Body, class Tuple>
constexpr AppUse APP_USE = app_use<Body, Tuple>(std::make_index_sequence<std::tuple_size_v<Tuple>>{});

// Calls the body with every slot moved out, so a tuple can be used for one call only.
// decltype(auto) keeps the body's exact result type, which lets bound_async see whether it must be
// awaited.
template <auto Body, class Tuple, std::size_t... I>
decltype(auto) invoke_body(const std::shared_ptr<app::App>& app, Tuple& args, std::index_sequence<I...>) {
  if constexpr (APP_USE<Body, Tuple> == AppUse::Pointer) {
    return Body(app, std::move(std::get<I>(args))...);
  } else if constexpr (APP_USE<Body, Tuple> == AppUse::Reference) {
    return Body(*app, std::move(std::get<I>(args))...);
  } else {
    return Body(std::move(std::get<I>(args))...);
  }
}

// The application handle for a body that takes one (else none), or the
// error that ends the call.
template <Name N, auto Body, class Tuple>
std::expected<std::shared_ptr<app::App>, std::string> app_for(const Call& c) {
  if constexpr (APP_USE<Body, Tuple> == AppUse::None) {
    // Success with a null pointer: the call goes on, and invoke_body does not touch the handle for
    // such a body.
    return nullptr;
  } else {
    // Ties the body's signature to the table while compiling: binding a body that takes the handle
    // to a command not marked for it does not build.
    static_assert(command_line<N>().app, "the body takes the application handle, which commands.txt does not give it");
    return app_of(c);
  }
}

// The path of a bound sync command: read all arguments, stop on the first bad one, fetch the
// handle if the body takes one, call the body, shape its result. A bad argument is therefore
// reported even when the application is not running.
template <Name N, auto Body>
Answer bound_sync(Call& c) {
  Args a(c);
  Values<N> args;
  read<N>(a, args);
  // Must come before the body runs: after a bad argument the remaining slots hold empty texts,
  // zeros or false, which the body could not tell from real values.
  if (!a) return a.failure();
  using Tuple = Values<N>;
  auto app = app_for<N, Body, Tuple>(c);
  if (!app) return fail(app.error());
  // The call is wrapped in a lambda so that reply_of can look at its result type before running
  // it, which is how a void body gets its null reply.
  return reply_of([&] { return invoke_body<Body>(*app, args, std::make_index_sequence<std::tuple_size_v<Tuple>>{}); });
}

// The same steps as bound_sync, as a coroutine. `c` refers to the call held in the frame of
// run_async, which waits for this coroutine, so the reference stays valid across suspensions.
template <Name N, auto Body>
net::awaitable<Answer> bound_async(Call& c) {
  Args a(c);
  // The slots live in this frame until the body has finished. An awaited body that takes a
  // string_view or a reference to an argument depends on that.
  Values<N> args;
  read<N>(a, args);
  if (!a) co_return a.failure();
  using Tuple = Values<N>;
  constexpr auto seq = std::make_index_sequence<std::tuple_size_v<Tuple>>{};
  auto app = app_for<N, Body, Tuple>(c);
  if (!app) co_return fail(app.error());
  using R = decltype(invoke_body<Body>(*app, args, seq));
  // The table may call a command async while its body is an ordinary function; the body then runs
  // straight through on the executor's thread. R comes from an unevaluated decltype, so the body
  // has not been called at this point.
  if constexpr (!IsAwaitable<R>::value) {
    co_return reply_of([&] { return invoke_body<Body>(*app, args, seq); });
  } else if constexpr (std::is_void_v<typename R::value_type>) {
    // An awaitable of void yields nothing that could be stored, so it is awaited as a statement
    // and answered with null.
    co_await invoke_body<Body>(*app, args, seq);
    co_return done();
  } else {
    auto value = co_await invoke_body<Body>(*app, args, seq);
    co_return reply_value(value);
  }
}

// A row that binds `Body`, in the mode commands.txt gives the command.
template <Name N, auto Body>
consteval Row bind() {
  // Exactly one of the two adapter pointers is set. dispatch chooses by the mode and does not test
  // the pointer, so mode and pointer have to agree; taking both from the command's mode ensures
  // it.
  if constexpr (command_line<N>().mode == Mode::Sync) {
    return Row{command_line<N>().name, Mode::Sync, &bound_sync<N, Body>, nullptr};
  } else {
    return Row{command_line<N>().name, Mode::Async, nullptr, &bound_async<N, Body>};
  }
}

// A row with an adapter of its own; its kind must be the command's mode.
template <Name N>
consteval Row row(SyncAdapter adapter) {
  // The two overloads of row are told apart by the adapter's signature. A sync adapter for a
  // command the table calls async would otherwise build a row whose kind contradicts the table.
  static_assert(command_line<N>().mode == Mode::Sync, "commands.txt makes this command async");
  return Row{command_line<N>().name, Mode::Sync, adapter, nullptr};
}
template <Name N>
consteval Row row(AsyncAdapter adapter) {
  static_assert(command_line<N>().mode == Mode::Async, "commands.txt makes this command sync");
  return Row{command_line<N>().name, Mode::Async, nullptr, adapter};
}

// ---- adapters of their own

Answer send_viewer_clipboard(Call&) {
  (void)vc::VIEWER_SEND_CLIPBOARD_NOW.exchange(true);
  // The reply confirms only that the flag is set. A second request while it is still set changes
  // nothing.
  return done();
}

// This machine's own code would pair it with itself (its viewer and host
// identities may differ): refused before the relay is asked.
net::awaitable<Answer> pair_with_host_by_code(Call& c) {
  Args a(c);
  Values<"pair_with_host_by_code"> values;
  read<"pair_with_host_by_code">(a, values);
  auto& [code] = values;
  if (!a) co_return a.failure();
  // Only the comparison trims: " 1234 " matches an own code of 1234, while any other code goes on
  // as the user typed it. An empty own code is skipped, since a blank entry would trim to the same
  // empty text and be mistaken for it.
  if (const auto& own = hc::get_status().pairing;
      own && !own->code.empty() && own->code == corvane_core::text::trim_unicode_whitespace(code)) {
    co_return fail(std::string(vc::OWN_CODE_REFUSAL));
  }
  auto r = co_await vc::pair_with_host_by_code(std::move(code));
  co_return answer_of(r);
}

// A D-Bus call of up to 5 s: run off the loop's thread.
net::awaitable<Answer> fs_reveal_local(Call& c) {
  Args a(c);
  Values<"fs_reveal_local"> values;
  read<"fs_reveal_local">(a, values);
  auto& [root, path] = values;
  if (!a) co_return a.failure();
  // Both texts are moved into the closure, so the worker thread reads strings that the closure
  // owns and not this frame's slots.
  auto reveal = [root = std::move(root), path = std::move(path)] { return vc::fs_reveal_local(root, path); };
  auto r = co_await corvane_core::runtime::spawn_blocking(std::move(reveal));
  co_return answer_of(r);
}

Answer get_status(Call&) {
  // status_json returns text, so it is parsed again; passed on as it is, the page would receive
  // one quoted string instead of an object.
  return parsed(corvane_host_runtime::host_runtime::status_json(hc::get_status()));
}

Answer host_added_folders(Call&) {
  auto rows = hc::host_added_folders();
  return parsed(hc::added_folders_json(rows));
}

// Waits for up to 120 frame polls: run off the loop's thread.
net::awaitable<Answer> run_host_self_test(Call&) {
  auto report = co_await corvane_core::runtime::spawn_blocking([] { return hc::run_host_self_test(); });
  co_return parsed(hc::self_test_json(report));
}

Answer get_clipboard_auto_sync(Call&) {
  const bool host = storage::read_clipboard_sync("clipboard-auto-sync");
  const bool viewer = storage::read_clipboard_sync("viewer-clipboard-auto-sync");
  // One switch on the page stands for two stored settings and is on only when both are: host on
  // and viewer off reads as false.
  return Json(host && viewer);
}

Answer get_session_history(Call&) {
  // Starting from an array makes an empty history [] and not null.
  Json out = Json::array();
  for (const auto& r : storage::load_session_history()) out.push_back(storage::session_record_to_json(r));
  return out;
}

Answer check_permissions(Call&) {
  return corvane_host_core::permissions::to_json(corvane_host_linux::platform_factory::session_permissions());
}

// The value is bound by reference, so it has to be a named constant with static storage, such as
// kTrue. The call's arguments are not read.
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
  // The co_return makes this a coroutine, which the async rows need; the reply is the same as that
  // of `fails`.
  co_return fail(Text);
}

// A helper request of up to 15 s: run off the loop's thread.
net::awaitable<Answer> vpn_set_admin_access(Call& c) {
  Args a(c);
  Values<"vpn_set_admin_access"> values;
  read<"vpn_set_admin_access">(a, values);
  auto& [enabled] = values;
  if (!a) co_return a.failure();
  // The return type is spelled out because the last branch returns {}, which has no type to
  // deduce. Switching on runs an elevated helper and passes on its error; switching off cannot
  // fail here.
  auto change = [enabled = enabled]() -> std::expected<void, std::string> {
    if (enabled) return service_install_commands::run_elevated("enable_remote_login");
    vpn_commands::disable_from_settings();
    return {};
  };
  auto r = co_await corvane_core::runtime::spawn_blocking(std::move(change));
  if (!r) co_return fail(r.error());
  // A change that went through is still answered with this word, as a normal value and not as an
  // error.
  co_return Json(std::string(vpn_commands::UNSUPPORTED));
}

Answer vpn_begin(Call& c) {
  Args a(c);
  Values<"vpn_begin"> values;
  // The arguments are read although the command is refused anyway, so a malformed call is told
  // about its bad argument and a well-formed one gets VPN_DISABLED.
  read<"vpn_begin">(a, values);
  if (!a) return a.failure();
  return fail(vpn_commands::VPN_DISABLED);
}

Answer vpn_credentials(Call& c) {
  Args a(c);
  Values<"vpn_credentials"> values;
  read<"vpn_credentials">(a, values);
  // The names refer to the slots in `values`, so wiping them below wipes the slots themselves and
  // not copies.
  auto& [username, password, otp] = values;
  // The answer is fixed first and there is no early return, because the wipes at the end must also
  // run after a bad argument. With a bad otp, for instance, the username and password have already
  // been read.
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
  // The slots were copied from the call's JSON, which still holds the same secrets, so both places
  // are wiped.
  wipe_arguments(c.args);
  return answer;
}

Answer vpn_import_profile(Call& c) {
  Args a(c);
  Values<"vpn_import_profile"> values;
  read<"vpn_import_profile">(a, values);
  auto& [id, name, ovpn] = values;
  // `ovpn` is passed without a move, unlike the other two, so its text stays in this slot and can
  // be wiped on the next line. After a bad argument nothing is imported, but both wipes still run.
  Answer answer = a ? answer_of(vpn_commands::vpn_import_profile(std::move(id), std::move(name), ovpn)) : a.failure();
  corvane_vpn_broker::secret::wipe(ovpn.data(), ovpn.size());
  wipe_arguments(c.args);
  return answer;
}

constexpr bool kTrue = true;
constexpr bool kFalse = false;
// The texts are named objects because `fails` and `fails_async` take them by reference: a
// string_view cannot itself be a template argument.
constexpr std::string_view kUnsupported = vpn_commands::UNSUPPORTED;
constexpr std::string_view kVpnDisabled = vpn_commands::VPN_DISABLED;
constexpr std::string_view kWindowsOnly = vpn_commands::REMOTE_LOGIN_WINDOWS_ONLY;
constexpr std::string_view kPortalUnused = settings_commands::PORTAL_APPROVAL_UNUSED;

// A success whose value is the word; a row made with `fails` would send a text as an error
// instead.
Answer unsupported_word(Call&) { return Json(std::string(kUnsupported)); }

// ---- updates

namespace au = corvane_desktop::auto_update;

Answer get_auto_update_activity(Call&) {
  auto view = au::get_auto_update_activity();
  // No view is a normal answer, sent as null.
  return view ? au::to_json(*view) : Json(nullptr);
}

Answer get_auto_update_countdown(Call&) {
  auto view = au::countdown();
  return view ? au::to_json(*view) : Json(nullptr);
}

Answer get_update_status(Call&) { return update_commands::to_json(update_commands::get_update_status()); }

Answer get_whats_new(Call&) { return update_commands::to_json(update_commands::get_whats_new()); }

net::awaitable<Answer> check_for_updates(Call& c) {
  // The shared pointer stays in this frame, so the App that the awaited call gets by reference
  // lives at least until it has finished.
  auto app = app_of(c);
  if (!app) co_return fail(app.error());
  auto status = co_await update_commands::check_for_updates(**app);
  if (!status) co_return fail(status.error());
  co_return update_commands::to_json(*status);
}

net::awaitable<Answer> list_versions(Call&) {
  auto listed = co_await update_commands::list_versions();
  if (!listed) co_return fail(listed.error());
  // No entries give an empty array; null is not used for that.
  Json a = Json::array();
  for (const auto& entry : *listed) a.push_back(update_commands::to_json(entry));
  co_return a;
}

// The uninstall waits on the relay and the host runtime (up to 40 s).
net::awaitable<Answer> remove_corvane(Call& c) {
  auto app = app_of(c);
  if (!app) co_return fail(app.error());
  // Only the folder goes to the blocking pool, never the App itself;
  // the lambda only refers to this frame, which outlives the co_await, so
  // nothing non-trivial is copied into the co_await temporaries.
  std::string dir_path;
  // An empty text here means the folder was found. A folder that cannot be determined does not end
  // the call; its error travels on to the uninstall.
  std::string dir_error;
  if (auto d = (*app)->app_data_dir()) {
    dir_path = d->string();
  } else {
    dir_error = d.error().to_string();
  }
  Json report = co_await corvane_core::runtime::spawn_blocking([&dir_path, &dir_error]() -> Json {
    // Rebuilds the result on the worker thread from the two strings: with no error text it holds
    // the path, otherwise the error.
    std::expected<std::filesystem::path, std::string> dir =
        dir_error.empty() ? std::expected<std::filesystem::path, std::string>(std::filesystem::path(dir_path))
                          : std::unexpected(dir_error);
    return Json(uninstall_commands::remove_corvane(dir));
  });
  co_return report;
}

// ---- RDP connections

Answer rdp_credential_store_status(Call&) {
  rdp::keyring_store::KeyringStore store;
  return rc::rdp_credential_store_status(store).to_json();
}

Answer rdp_list_profiles(Call&) {
  auto list = rc::rdp_list_profiles();
  if (!list) return fail(list.error());
  Json out = Json::array();
  // Profiles are converted by a free to_json function, which value_json does not look for, so the
  // list is built by hand.
  for (const auto& p : *list) out.push_back(rdp::profile::to_json(p));
  return out;
}

// The request carries passwords: the call's copy is wiped once it is read.
Answer rdp_connect(Call& c) {
  Args a(c);
  Values<"rdp_connect"> values;
  read<"rdp_connect">(a, values);
  auto& [req] = values;
  // Comes before the check so that a request refused for a bad field is wiped too. `req` has its
  // own copy by now; nothing may be read from the call's arguments after this line.
  wipe_arguments(c.args);
  if (!a) return a.failure();
  rdp::keyring_store::KeyringStore store;
  return answer_of(rc::rdp_connect(req, store));
}

net::awaitable<Answer> rdp_start_session(Call& c) {
  Args a(c);
  Values<"rdp_start_session"> values;
  read<"rdp_start_session">(a, values);
  auto& [req] = values;
  // Done before the first co_await, so the call's copy of the passwords does not wait in memory
  // while the session starts.
  wipe_arguments(c.args);
  if (!a) co_return a.failure();
  auto app = app_of(c);
  if (!app) co_return fail(app.error());
  // The store is a shared pointer here, not a local as in rdp_connect, so a callee that keeps a
  // copy can use it after this frame is gone.
  auto r = co_await rc::rdp_start_session(std::move(req), std::make_shared<rdp::keyring_store::KeyringStore>(),
                                          std::move(*app));
  co_return answer_of(r);
}

// The profile commands that reach the keychain.
template <auto Body>
Answer with_keyring(const std::string& id) {
  // Supplies the store, which leaves a function of the id alone that `bind` can use like any other
  // body.
  rdp::keyring_store::KeyringStore store;
  return answer_of(Body(id, store));
}

// A dropped file's path, or null: the user picks the file.
net::awaitable<Answer> rdp_import_file(Call& c) {
  Args a(c);
  Values<"rdp_import_file"> values;
  read<"rdp_import_file">(a, values);
  auto& [path] = values;
  if (!a) co_return a.failure();
  // A given path needs no window; without one the picker cannot be shown.
  std::shared_ptr<app::App> app;
  // A missing application is not an error at this point: `app` stays null and the import decides
  // what it can do without it.
  if (auto found = app_of(c)) app = std::move(*found);
  auto r = co_await rdp::import::rdp_import_file(std::move(app), std::move(path));
  if (!r) co_return fail(r.error());
  // Success without a profile is sent as null, apart from the error reply above.
  co_return *r ? rdp::profile::to_json(**r) : Json(nullptr);
}

net::awaitable<Answer> rdp_ssh_host_key(Call& c) {
  Args a(c);
  Values<"rdp_ssh_host_key"> values;
  read<"rdp_ssh_host_key">(a, values);
  auto& [id, jump] = values;
  if (!a) co_return a.failure();
  // JumpArgument only serves the reading; the tunnel gets the record inside it.
  auto view = co_await rdp::tunnel::ssh_host_key(std::move(id), std::move(jump.jump));
  if (!view) co_return fail(view.error());
  co_return view->to_json();
}

// Voids every probe and tunnel being prepared and ends the live session;
// without one it still succeeds.
Answer rdp_end_session(Call&) {
  // What is still being prepared is cancelled before End is sent to the session.
  rdp::tunnel::cancel_pending();
  (void)rdp::live_session::live::send(rdp::live_session::live::control::End{});
  return done();
}

Answer rdp_supply_password(Call& c) {
  Args a(c);
  Values<"rdp_supply_password"> values;
  read<"rdp_supply_password">(a, values);
  rdp::secret::Secret password(std::move(std::get<0>(values)));  // the read copy goes into the Secret and is wiped
  // Comes before the check, as a failed read must not leave the password in the call. In that case
  // the slot was empty and so is the Secret, which is dropped unused.
  wipe_arguments(c.args);
  if (!a) return a.failure();
  return answer_of(rdp::live_session::live::supply_password(std::move(password)));
}

namespace sc = corvane_desktop::settings_commands;
namespace live = corvane_desktop::rdp::live_session::live;

// The rows stand in ascending order of name, which the binary search in dispatch needs. A new
// command goes into commands.txt and into this table at the same place. A lambda as body adapts
// the call: it supplies a value the page does not send, such as the current time for
// postpone_auto_update, or builds the message for rdp_certificate_decision. The empty lambda of
// vpn_disconnect succeeds with null.
constexpr Row kRows[] = {
    bind<"add_host_folder", hc::add_host_folder>(),
    bind<"cancel_pairing_by_code", vc::cancel_pairing_by_code>(),
    row<"check_for_updates">(check_for_updates),
    row<"check_permissions">(check_permissions),
    bind<"clear_session_history", history_commands::clear_session_history>(),
    bind<"confirm_pairing_by_code", vc::confirm_pairing_by_code>(),
    bind<"connect_tailnet_peer", tailnet_connect_commands::connect_tailnet_peer>(),
    bind<"decide_pending_pairing", hc::decide_pending_pairing>(),
    bind<"disconnect_viewer", vc::disconnect_viewer>(),
    bind<"dismiss_error", hc::dismiss_error>(),
    bind<"dismiss_last_pairing", hc::dismiss_last_pairing>(),
    bind<"dismiss_viewer_error", vc::dismiss_viewer_error>(),
    row<"forget_remote_control_approval">(fails<kPortalUnused>),
    bind<"fs_build_plan", vc::fs_build_plan>(),
    bind<"fs_cancel", vc::fs_cancel>(),
    bind<"fs_create", vc::fs_create>(),
    bind<"fs_delete", vc::fs_delete>(),
    bind<"fs_events", [] { return vc::fs_events(); }>(),
    bind<"fs_list", vc::fs_list>(),
    bind<"fs_local_create", [](std::string_view r, std::string_view p, std::uint8_t k) {
      // The views point into the adapter's argument slots, so they are valid for the duration of
      // this call only.
      return vc::fs_local_create(r, p, k);
    }>(),
    bind<"fs_local_list", [](std::string_view r, std::string_view p) { return vc::fs_local_list(r, p); }>(),
    bind<"fs_local_roots", [] { return vc::fs_local_roots(); }>(),
    bind<"fs_receive", [](std::string rr, std::string rp, std::string lr, std::string lp) {
      return vc::fs_receive(std::move(rr), std::move(rp), std::move(lr), std::move(lp));
    }>(),
    row<"fs_reveal_local">(fs_reveal_local),
    bind<"fs_roots", vc::fs_roots>(),
    bind<"fs_send", [](std::string lr, std::string lp, std::string rr, std::string rp) {
      // All four are texts, so two of them swapped would still compile. The order has to follow
      // the command's arguments: fs_send begins with lr and lp, fs_receive with rr and rp.
      return vc::fs_send(std::move(lr), std::move(lp), std::move(rr), std::move(rp));
    }>(),
    bind<"fs_trash_local", vc::fs_trash_local>(),
    bind<"get_allow_controller_delete", corvane_host_runtime::blob_files::read_allow_controller_delete>(),
    bind<"get_allow_file_transfer", corvane_host_runtime::blob_files::read_allow_file_transfer>(),
    row<"get_auto_update_activity">(get_auto_update_activity),
    row<"get_auto_update_countdown">(get_auto_update_countdown),
    bind<"get_auto_update_when_idle", au::get_auto_update_when_idle>(),
    bind<"get_autostart", sc::get_autostart>(),
    row<"get_clipboard_auto_sync">(get_clipboard_auto_sync),
    bind<"get_close_to_tray", sc::load_close_to_tray>(),
    bind<"get_host_on_launch", storage::load_host_on_launch>(),
    bind<"get_menu_bar_only", sc::get_menu_bar_only>(),
    bind<"get_peer_share_stats", storage::read_peer_share_stats>(),
    bind<"get_remote_login_enabled", sc::load_remote_login_enabled>(),
    bind<"get_service_binary_report", service_install_commands::get_service_binary_report>(),
    row<"get_session_history">(get_session_history),
    bind<"get_settings", sc::get_settings>(),
    bind<"get_share_connection_stats", storage::read_share_connection_stats>(),
    bind<"get_stable_desktop", storage::load_stable_desktop>(),
    row<"get_status">(get_status),
    bind<"get_tailnet_peers", tailnet_peers_commands::get_tailnet_peers>(),
    bind<"get_tailnet_verification", tailnet_pairing_commands::get_tailnet_verification>(),
    row<"get_update_status">(get_update_status),
    bind<"get_viewer_host_busy", viewer_host_busy::get_viewer_host_busy>(),
    bind<"get_viewer_status", vc::get_viewer_status>(),
    row<"get_whats_new">(get_whats_new),
    row<"host_added_folders">(host_added_folders),
    row<"install_remote_login_service">(fails_async<kWindowsOnly>),
    bind<"install_update", [](app::App& app) { return update_commands::install_update(app); }>(),
    bind<"install_version", [](app::App& app, std::string version) {
      // A first parameter of type App& does not accept a shared pointer, so app_use settles on
      // Reference and only the version is read from the call.
      return update_commands::install_version(app, std::move(version));
    }>(),
    row<"list_versions">(list_versions),
    bind<"log_ui_action", vc::log_ui_action>(),
    row<"menu_bar_only_supported">(fixed<kTrue>),
    bind<"open_fix", fix_commands::open_fix>(),
    bind<"open_transfer_window", transfer_window::open_transfer_window>(),
    row<"pair_with_host_by_code">(pair_with_host_by_code),
    bind<"postpone_auto_update", [] { au::postpone_auto_update(corvane_core::clock::steady()->now()); }>(),
    row<"rdp_available">(fixed<kTrue>),
    bind<"rdp_certificate_decision", [](bool accept) { return live::send(live::control::Certificate{accept}); }>(),
    row<"rdp_connect">(rdp_connect),
    row<"rdp_credential_store_status">(rdp_credential_store_status),
    bind<"rdp_delete_profile", with_keyring<rc::rdp_delete_profile>>(),
    row<"rdp_end_session">(rdp_end_session),
    bind<"rdp_forget_certificate", rc::rdp_forget_certificate>(),
    bind<"rdp_forget_password", with_keyring<rc::rdp_forget_password>>(),
    row<"rdp_import_file">(rdp_import_file),
    row<"rdp_list_profiles">(rdp_list_profiles),
    bind<"rdp_pin_certificate", rc::rdp_pin_certificate>(),
    bind<"rdp_session_state", live::snapshot>(),
    row<"rdp_ssh_host_key">(rdp_ssh_host_key),
    row<"rdp_start_session">(rdp_start_session),
    row<"rdp_supply_password">(rdp_supply_password),
    bind<"refresh_presence", vc::refresh_presence>(),
    bind<"refresh_wake_readiness", wake_commands::refresh_wake_readiness>(),
    bind<"refresh_wake_readiness_now", wake_commands::refresh_wake_readiness_now>(),
    row<"remote_login_service_state">(unsupported_word),
    row<"remote_login_supported">(fixed<kFalse>),
    bind<"remove_all_paired_clients", hc::remove_all_paired_clients>(),
    row<"remove_corvane">(remove_corvane),
    bind<"remove_host_folder", hc::remove_host_folder>(),
    bind<"request_desktop_takeover", hc::request_desktop_takeover>(),
    bind<"request_pairing", hc::request_pairing>(),
    bind<"request_permission", permission_commands::request_permission>(),
    bind<"reset_device_id", sc::reset_device_id>(),
    bind<"reveal_bug_report", [](app::App& app, std::string_view path) {
      return bug_report::reveal_bug_report(app, path);
    }>(),
    row<"run_host_self_test">(run_host_self_test),
    bind<"run_viewer_self_test", [](std::shared_ptr<app::App> app, std::string host, std::optional<std::string> endpoint) {
      // Here the first parameter is the shared pointer, so app_use gives Pointer and the body owns
      // a share of the App. An endpoint that is absent or null arrives as none.
      return vc::run_viewer_self_test(std::move(app), std::move(host), std::move(endpoint));
    }>(),
    bind<"send_clipboard", hc::send_clipboard>(),
    row<"send_viewer_clipboard">(send_viewer_clipboard),
    bind<"set_allow_controller_delete", hc::set_allow_controller_delete>(),
    bind<"set_allow_file_transfer", hc::set_allow_file_transfer>(),
    bind<"set_auto_update_when_idle", au::set_auto_update_when_idle>(),
    bind<"set_autostart", sc::set_autostart>(),
    bind<"set_clipboard_auto_sync", hc::set_clipboard_auto_sync>(),
    bind<"set_close_to_tray", sc::set_close_to_tray>(),
    bind<"set_connection_path", tailnet_pairing_commands::set_connection_path>(),
    bind<"set_device_nickname", sc::set_device_nickname>(),
    bind<"set_host_on_launch", sc::set_host_on_launch>(),
    bind<"set_menu_bar_only", sc::set_menu_bar_only>(),
    bind<"set_peer_share_stats", sc::set_peer_share_stats>(),
    bind<"set_relay_url", sc::set_relay_url>(),
    bind<"set_remember_remote_control_approval", sc::set_remember_remote_control_approval>(),
    bind<"set_share_connection_stats", sc::set_share_connection_stats>(),
    bind<"set_stable_desktop", sc::set_stable_desktop>(),
    bind<"set_viewer_clipboard_auto_sync", vc::set_viewer_clipboard_auto_sync>(),
    row<"stable_desktop_supported">(fixed<kFalse>),
    bind<"start_host", hc::start_host>(),
    bind<"start_host_accepting", hc::start_host_accepting>(),
    row<"start_remote_login_service">(fails_async<kWindowsOnly>),
    bind<"start_viewer_session", vc::start_viewer_session>(),
    bind<"start_viewer_session_relay_once", vc::start_viewer_session_relay_once>(),
    bind<"stop_host", hc::stop_host>(),
    bind<"submit_bug_report", bug_report::submit_bug_report>(),
    bind<"take_bug_report_request", [] { return bug_report::take_bug_report_request(); }>(),
    bind<"toggle_viewer_control", vc::toggle_viewer_control>(),
    bind<"toggle_viewer_fullscreen", vc::toggle_viewer_fullscreen>(),
    bind<"toggle_virtual_display", hc::toggle_virtual_display>(),
    bind<"transfer_panel_tick", transfer_window::transfer_panel_tick>(),
    row<"uninstall_remote_login_service">(fails_async<kWindowsOnly>),
    bind<"unpair_client", hc::unpair_client>(),
    bind<"unverify_tailnet_identity", tailnet_pairing_commands::unverify_tailnet_identity>(),
    bind<"verify_tailnet_identity", tailnet_pairing_commands::verify_tailnet_identity>(),
    bind<"viewer_add_virtual_display", vc::viewer_add_virtual_display>(),
    bind<"viewer_remove_virtual_display", vc::viewer_remove_virtual_display>(),
    bind<"viewer_select_display", vc::viewer_select_display>(),
    bind<"viewer_send_sas", vc::viewer_send_sas>(),
    row<"vpn_admin_access_state">(unsupported_word),
    row<"vpn_available">(fixed<kFalse>),
    row<"vpn_begin">(vpn_begin),
    row<"vpn_credentials">(vpn_credentials),
    bind<"vpn_disconnect", [] {}>(),
    row<"vpn_import_profile">(vpn_import_profile),
    row<"vpn_list_profiles">(fails<kVpnDisabled>),
    row<"vpn_poll">(fails<kVpnDisabled>),
    row<"vpn_set_admin_access">(vpn_set_admin_access),
    bind<"wake_host", vc::wake_host>(),
};

// One row per command of commands.txt, in its order.
consteval bool rows_follow_the_table() {
  // The sizes are compared first because the loop indexes both tables by the length of kRows.
  if (std::size(kRows) != commands::ALL.size()) return false;
  for (std::size_t i = 0; i < std::size(kRows); ++i) {
    // Comparing place by place catches a missing, misspelt, doubled or misplaced row.
    if (kRows[i].name != commands::ALL[i].name) return false;
  }
  return true;
}
// The order is checked against commands::ALL alone, so that list has to be in ascending order for
// dispatch to find every row.
static_assert(rows_follow_the_table(), "every command of desktop/commands.txt has one row here, in its order");

}  // namespace

// The table has static storage, so a pointer to a row stays valid for a coroutine that outlives
// dispatch.
std::span<const Row> rows() { return kRows; }

}  // namespace corvane_desktop::registry
