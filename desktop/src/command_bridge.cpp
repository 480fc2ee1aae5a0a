/*
 * Takes a command as JSON text, hands it to a plugin handler or to the one registered command
 * handler, and turns the outcome back into JSON text. route parses the message and picks the side:
 * plugin commands are answered on the spot, while others travel with their Responder through
 * dispatch, whose handler may answer later. A Responder delivers at most one reply, and one that
 * is dropped unanswered reports that as an error. The registered handler is shared state behind a
 * mutex.
 */
#include "corvane_desktop/command_bridge.h"

#include <mutex>

#include <openssl/crypto.h>

#include "corvane_core/logging.h"

namespace corvane_desktop::command_bridge {

namespace {

std::mutex handler_mu;
std::shared_ptr<const CommandHandler> handler_slot;

}  // namespace

Responder Responder::for_callback(std::move_only_function<void(Reply)> deliver) {
  Responder r;
  r.deliver_ = std::move(deliver);
  return r;
}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    // The reply still owed by this object is sent before its callback is overwritten, or that
    // caller would wait forever.
    if (deliver_) answer(std::unexpected(std::string(UNANSWERED)));
    deliver_ = std::move(other.deliver_);
    // A moved-from move_only_function has an unspecified value, so it is cleared by hand;
    // otherwise the source's destructor might answer too.
    other.deliver_ = nullptr;
  }
  return *this;
}

Responder::~Responder() {
  if (deliver_) answer(std::unexpected(std::string(UNANSWERED)));
}

void Responder::ok(Json value) { answer(Reply(std::move(value))); }

void Responder::fail(std::string sentence) { answer(std::unexpected(std::move(sentence))); }

void Responder::answer(Reply reply) {
  if (!deliver_) return;
  // The callback is taken out before it runs, so a second answer, even one made from inside the
  // callback, finds nothing to call.
  auto deliver = std::move(deliver_);
  deliver_ = nullptr;
  try {
    deliver(std::move(reply));
  } catch (const std::exception& e) {
    corvane_core::logging::error(LOG_TARGET, "a command reply could not be delivered", {{"error", e.what()}});
  }
}

void set_command_handler(CommandHandler handler) {
  // Declared before the lock, next is destroyed after it: the old handler swapped into it is
  // released with the mutex already free. An empty handler clears the slot.
  std::shared_ptr<const CommandHandler> next;
  if (handler) next = std::make_shared<const CommandHandler>(std::move(handler));
  std::lock_guard lock(handler_mu);
  handler_slot.swap(next);
}

void dispatch(Call call) {
  std::shared_ptr<const CommandHandler> handler;
  {
    std::lock_guard lock(handler_mu);
    // The copy keeps the handler alive while it runs unlocked, so a handler may call
    // set_command_handler without a deadlock.
    handler = handler_slot;
  }
  if (handler && (*handler)(call)) return;
  // If the handler answered and still returned false, this does nothing.
  call.responder.fail("unknown command " + call.name);
}

std::expected<Message, std::string> read_message(std::string_view text) {
  auto doc = corvane_core::json::parse(text, corvane_core::json::DuplicateKeys::Refuse, MAX_DEPTH);
  if (!doc || !doc->is_object()) return std::unexpected(std::string(MALFORMED));
  const auto cmd = doc->find("cmd");
  if (cmd == doc->end() || !cmd->is_string()) return std::unexpected(std::string(MALFORMED));
  Message message{cmd->get<std::string>(), Json::object()};
  // Absent args become an empty object, but an explicit null is refused like any other non-object.
  if (const auto args = doc->find("args"); args != doc->end()) {
    if (!args->is_object()) return std::unexpected(std::string(MALFORMED));
    message.args = std::move(*args);
  }
  return message;
}

std::string reply_text(const Reply& reply) {
  Json out = Json::object();
  if (reply) {
    out["ok"] = true;
    out["value"] = *reply;
  } else {
    out["ok"] = false;
    out["error"] = reply.error();
  }
  // Invalid UTF-8 in a reply is replaced; the default mode would throw.
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void route(std::string& text, std::string label, std::shared_ptr<app::App> app, Responder responder,
           const PluginHandler& plugins) {
  struct WipeText {
    std::string& text;
    // The caller's buffer is wiped on every way out of route, so the text cannot be read again
    // afterwards.
    ~WipeText() {
      if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    }
  } wipe_text{text};
  auto message = read_message(text);
  if (!message) {
    responder.fail(std::move(message.error()));
    return;
  }
  if (message->name.starts_with("plugin:")) {
    auto result = plugins ? plugins(label, message->name, message->args)
                          : Reply(std::unexpected("unknown command " + message->name));
    responder.answer(std::move(result));
    return;
  }
  dispatch(Call{std::move(message->name), std::move(message->args), std::move(responder), std::move(app), std::move(label)});
}

}  // namespace corvane_desktop::command_bridge
