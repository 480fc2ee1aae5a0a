// The page-to-backend command bridge: what a page's
// `__CORVANE__.invoke(cmd, args)` becomes on this side, and how it is
// answered.
//
// The web view hands each command message of the application's pages to
// route(): the message is read as {"cmd": <text>, "args": <object>}, and the
// call (name, arguments, a Responder, the App and the calling window's
// label) goes to the installed CommandHandler. A handler that does not know
// the name returns false and leaves the call untouched; the bridge then
// answers "unknown command <name>".
//
// A reply is the JSON text {"ok":true,"value":...} or
// {"ok":false,"error":"<sentence>"}; the page's promise resolves with the
// value or rejects with an Error whose message is the sentence.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "corvane_core/json.h"
#include "corvane_desktop/app.h"

namespace corvane_desktop::command_bridge {

using Json = corvane_core::json::Json;
using Reply = std::expected<Json, std::string>;

inline constexpr std::string_view LOG_TARGET = "corvane_desktop::command_bridge";
inline constexpr std::string_view UNANSWERED = "the command ended without an answer";
inline constexpr std::string_view MALFORMED = "malformed command message";

// The one answer of a call. Move-only; answered once (later answers are
// ignored), from any thread. Dropped unanswered, it answers
// "the command ended without an answer". An empty Responder (default-made or
// moved from) ignores everything.
class Responder {
 public:
  Responder() = default;
  // Delivers the reply to `deliver`, on the thread that answers. Tests use
  // it as it is; the program wraps a delivery that posts to the main loop.
  static Responder for_callback(std::move_only_function<void(Reply)> deliver);

  Responder(Responder&& other) noexcept : deliver_(std::move(other.deliver_)) { other.deliver_ = nullptr; }
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void ok(Json value);
  void fail(std::string sentence);
  void answer(Reply reply);
  // Still waiting for its answer.
  bool pending() const noexcept { return static_cast<bool>(deliver_); }

 private:
  std::move_only_function<void(Reply)> deliver_;
};

// One command call of a page.
struct Call {
  std::string name;
  Json args;  // always an object
  Responder responder;
  std::shared_ptr<app::App> app;
  std::string label;  // the calling window: "main", "transfer"
};

// Takes a call it knows (answering it now or later through the responder)
// and returns true; returns false, leaving the call untouched, for a name it
// does not know.
using CommandHandler = std::function<bool(Call&)>;

// Installs the process's handler (an empty function removes it).
void set_command_handler(CommandHandler handler);

// Hands the call to the handler; answers "unknown command <name>" when no
// handler takes it.
void dispatch(Call call);

// How deep a command message's arrays and objects may nest (the message
// itself is the first level): deeper than any argument a page builds (a
// plan tree of 250 folders inside each other), and shallow enough that the
// readers, copies and wipes that walk an argument by recursion stay well
// inside a worker's stack.
inline constexpr std::size_t MAX_DEPTH = 512;

// A command message as the page's script posts it: the name and the
// argument object ({} when "args" is missing); "malformed command message"
// for anything else (text that is not JSON, a repeated key, nesting deeper
// than MAX_DEPTH, a name that is not text, arguments that are not an
// object).
struct Message {
  std::string name;
  Json args;
};
std::expected<Message, std::string> read_message(std::string_view text);

// The JSON text of a reply.
std::string reply_text(const Reply& reply);

// Answers a "plugin:..." call of the window `label` itself (the window
// operations), without the handler.
using PluginHandler = std::function<Reply(std::string_view label, std::string_view name, const Json& args)>;

// One command message of the page in the window `label`: read, then handed
// to `plugins` ("plugin:" names) or to dispatch(); a message that cannot be
// read is answered with its sentence. Before route returns the message text
// is overwritten with zeros, whatever it held: VPN credentials and profiles
// arrive in it, and the call's own rows wipe their argument object, so no
// copy of what the page sent outlives a sync call.
void route(std::string& text, std::string label, std::shared_ptr<app::App> app, Responder responder,
           const PluginHandler& plugins);

}  // namespace corvane_desktop::command_bridge
