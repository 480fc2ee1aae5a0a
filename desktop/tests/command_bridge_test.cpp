// The command bridge: reading a page's message, routing it to the handler
// and the one answer of a Responder.
#include "corvane_desktop/command_bridge.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

namespace {

namespace bridge = corvane_desktop::command_bridge;
using bridge::Json;

// Gathers replies in the order they are given. The responders hold a pointer to this object, so it
// must stay in place and outlive them, and there is no lock around the vector.
struct Collected {
  std::vector<bridge::Reply> replies;
  bridge::Responder responder() {
    return bridge::Responder::for_callback([this](bridge::Reply r) { replies.push_back(std::move(r)); });
  }
};

TEST(CommandBridge, MessagesAreReadOrRefused) {
  struct Case {
    const char* text;
    std::optional<std::string> name;  // nothing: refused
    const char* args;
  };
  // Missing arguments read as an empty object, but arguments given as null or as an array are
  // refused. A key given twice is refused at the top level and inside the arguments alike.
  const Case cases[] = {
      {R"({"cmd":"get_status","args":{}})", "get_status", "{}"},
      {R"({"cmd":"set_x","args":{"b":1,"a":{"z":1,"y":2}}})", "set_x", R"({"b":1,"a":{"z":1,"y":2}})"},
      {R"({"cmd":"no_args"})", "no_args", "{}"},
      {R"({"cmd":"twice","cmd":"other","args":{}})", std::nullopt, ""},
      {R"({"cmd":"x","args":{"k":1,"k":2}})", std::nullopt, ""},
      {R"({"cmd":7,"args":{}})", std::nullopt, ""},
      {R"({"cmd":"x","args":[1]})", std::nullopt, ""},
      {R"({"cmd":"x","args":null})", std::nullopt, ""},
      {R"(["cmd"])", std::nullopt, ""},
      {"not json", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto message = bridge::read_message(c.text);
    if (!c.name) {
      ASSERT_FALSE(message.has_value());
      // Each refusal has the same text, whatever was wrong with the message.
      EXPECT_EQ(message.error(), "malformed command message");
      continue;
    }
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->name, *c.name);
    EXPECT_EQ(message->args.dump(), c.args);  // key order kept
  }
}

TEST(CommandBridge, NestingBeyondTheBoundIsMalformed) {
  // The message is the first level, its arguments the second.
  const auto message = [](std::size_t levels) {
    // Two objects enclose the arrays, so the total depth is levels + 2.
    return R"({"cmd":"x","args":{"v":)" + std::string(levels, '[') + std::string(levels, ']') + "}}";
  };
  // Exactly at the bound: if it were 10, 8 arrays plus the two objects make 10 and pass, while 9
  // arrays make 11 and are refused.
  EXPECT_TRUE(bridge::read_message(message(bridge::MAX_DEPTH - 2)));
  const auto deeper = bridge::read_message(message(bridge::MAX_DEPTH - 1));
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error(), "malformed command message");
  // Far beyond the bound, the reader must still return an error and not run out of stack.
  EXPECT_FALSE(bridge::read_message(message(100000)));
}

TEST(CommandBridge, ReplyTextHasBothShapes) {
  Json value = Json::object();
  value["b"] = 1;
  value["a"] = "\xC3\xA9";
  // The keys stay in the order they were set, b before a, and the é is written as UTF-8, not as an
  // escape.
  EXPECT_EQ(bridge::reply_text(bridge::Reply(value)), R"({"ok":true,"value":{"b":1,"a":"é"}})");
  EXPECT_EQ(bridge::reply_text(bridge::Reply(std::unexpected(std::string("no \"such\" host")))),
            R"({"ok":false,"error":"no \"such\" host"})");
  // A default Json is null, and the reply still carries the value key.
  EXPECT_EQ(bridge::reply_text(bridge::Reply(Json())), R"({"ok":true,"value":null})");
}

TEST(CommandBridge, ResponderAnswersOnceAndSettlesWhenDropped) {
  Collected c;
  {
    auto r = c.responder();
    r.ok(Json(1));
    r.fail("late");  // ignored
    EXPECT_FALSE(r.pending());
  }
  {
    auto r = c.responder();
    auto moved = std::move(r);  // the moved-from one answers nothing
  }
  {
    auto r = c.responder();
    // The new responder is made first, then the assignment settles the old one, so its reply comes
    // before "second".
    r = c.responder();  // the replaced one settles
    r.fail("second");
  }
  {
    auto r = c.responder();
    // The lambda is mutable because ok() is called on its own captured responder. The join makes
    // it sound to read the replies below without a lock.
    std::thread([r = std::move(r)]() mutable { r.ok(Json("from a thread")); }).join();
  }
  // One reply from the first block, one from the second, two from the third and one from the
  // thread: the ignored fail() and the moved-from responder add none.
  ASSERT_EQ(c.replies.size(), 5u);
  EXPECT_EQ(c.replies[0], bridge::Reply(Json(1)));
  EXPECT_EQ(c.replies[1].error(), "the command ended without an answer");
  EXPECT_EQ(c.replies[2].error(), "the command ended without an answer");
  EXPECT_EQ(c.replies[3].error(), "second");
  EXPECT_EQ(c.replies[4], bridge::Reply(Json("from a thread")));
}

TEST(CommandBridge, DispatchGoesToTheHandlerElseUnknown) {
  Collected c;
  std::vector<std::string> seen;
  // The handler refers to locals of this test, so it has to be taken out again before they go.
  // Returning false leaves the call unanswered, and dispatch then reports the unknown command.
  bridge::set_command_handler([&](bridge::Call& call) {
    if (call.name != "known") return false;
    seen.push_back(call.label + ":" + call.args.dump());
    call.responder.ok(Json("done"));
    return true;
  });
  bridge::dispatch({"known", Json{{"x", 1}}, c.responder(), nullptr, "main"});
  bridge::dispatch({"other", Json::object(), c.responder(), nullptr, "transfer"});
  bridge::set_command_handler({});
  // With no handler set, even the name that worked before is unknown.
  bridge::dispatch({"known", Json::object(), c.responder(), nullptr, "main"});
  ASSERT_EQ(c.replies.size(), 3u);
  EXPECT_EQ(c.replies[0], bridge::Reply(Json("done")));
  EXPECT_EQ(c.replies[1].error(), "unknown command other");
  EXPECT_EQ(c.replies[2].error(), "unknown command known");
  // One entry only: neither the refused name nor the call after the handler was removed got this
  // far.
  EXPECT_EQ(seen, std::vector<std::string>{R"(main:{"x":1})"});
}

}  // namespace
