#include "corvane_vpn_broker/wire.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <mutex>
#include <vector>

#include "corvane_testkit/temp_dir.h"
#include "corvane_vpn_broker/app_service.h"

namespace corvane_vpn_broker {
namespace {

using wire::Command;
using wire::Reply;
using wire::ReplyState;
namespace command = wire::command;

std::string text_of(const secret::Buffer& b) { return {b.data(), b.size()}; }

command::Connect sample_connect() {
  command::Connect c;
  c.profile.endpoint = *corvane_core::ip::Address::parse("203.0.113.7");
  c.profile.port = 1194;
  c.profile.routes = {{*corvane_core::ip::Address::parse("10.8.0.0"), 16}};
  c.profile.dns = {{"corp.example", *corvane_core::ip::Address::parse("fd00::53")}};
  c.ca = "CA\n\"x\"";
  c.tcp = true;
  c.relay_host = "relay.example";
  return c;
}

TEST(VpnWire, CommandsEncodeCompactTagFirst) {
  struct Case {
    Command command;
    std::string json;
  };
  command::Credentials creds{secret::Text("alice"), secret::Text("pa\"ss"), std::nullopt};
  std::vector<Case> cases;
  cases.push_back({command::Disable{}, R"({"kind":"disable"})"});
  cases.push_back({command::BindRegistration{}, R"({"kind":"bind_registration"})"});
  cases.push_back({command::Stop{}, R"({"kind":"stop"})"});
  cases.push_back({sample_connect(),
                   R"({"kind":"connect","profile":{"endpoint":"203.0.113.7","port":1194,)"
                   R"("routes":[{"network":"10.8.0.0","prefix":16}],"dns":[{"domain":"corp.example","resolver":"fd00::53"}]},)"
                   R"("ca":"CA\n\"x\"","cert":null,"key":null,"tcp":true,"static_otp":false,"relay_host":"relay.example"})"});
  cases.push_back({std::move(creds), R"({"kind":"credentials","username":"alice","password":"pa\"ss","otp":null})"});
  command::Connect empty_lists;
  empty_lists.profile.endpoint = *corvane_core::ip::Address::parse("::1");
  cases.push_back({std::move(empty_lists),
                   R"({"kind":"connect","profile":{"endpoint":"::1","port":0,"routes":[],"dns":[]},)"
                   R"("ca":"","cert":null,"key":null,"tcp":false,"static_otp":false,"relay_host":""})"});
  for (const auto& c : cases) {
    auto bytes = wire::encode(c.command);
    ASSERT_TRUE(bytes) << c.json;
    EXPECT_EQ(text_of(*bytes), c.json);
    // The writer's output is JSON the common reader takes back unchanged.
    auto doc = corvane_core::json::parse(text_of(*bytes));
    ASSERT_TRUE(doc) << c.json;
    EXPECT_EQ(corvane_core::json::dump_compact(*doc).value(), c.json);
  }
}

TEST(VpnWire, SizeLimitAndInvalidText) {
  command::Connect c = sample_connect();
  c.relay_host.clear();
  const std::size_t base = wire::encode(c)->size();
  c.relay_host.assign(MAX_MESSAGE - base, 'r');
  auto exact = wire::encode(c);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), MAX_MESSAGE);
  c.relay_host.push_back('r');
  EXPECT_FALSE(wire::encode(c));
  command::Credentials bad{secret::Text("\xff\xfe"), secret::Text("p"), std::nullopt};
  EXPECT_FALSE(wire::encode(bad));
}

TEST(VpnWire, RepliesRead) {
  struct Case {
    std::string bytes;
    std::optional<Reply> reply;
    std::string error;
  };
  const std::string unknown =
      "unknown variant `gone`, expected one of `status`, `registration_required`, `ready`, `starting`, "
      "`password`, `private_key`, `otp`, `connected`, `stopped`, `denied`, `failed`";
  const std::vector<Case> cases = {
      {R"({"state":"stopped"})", Reply{ReplyState::Stopped, 0, ""}, ""},
      {R"({"state":"status","build_version":7})", Reply{ReplyState::Status, 7, ""}, ""},
      {R"({"build_version":9,"state":"registration_required"})", Reply{ReplyState::RegistrationRequired, 9, ""}, ""},
      {R"({"state":"status"})", std::nullopt, "missing field `build_version`"},
      {R"({"state":"status","build_version":3,"x":1})", std::nullopt, "unknown field `x`, expected `build_version`"},
      {R"({"state":"status","build_version":-3})", std::nullopt, ""},
      {R"({"state":"status","build_version":null})", std::nullopt, ""},
      {R"({"state":"stopped","x":1})", Reply{ReplyState::Stopped, 0, ""}, ""},
      {R"(["otp","123456"])", Reply{ReplyState::Otp, 0, "123456"}, ""},
      {R"(["status",5])", Reply{ReplyState::Status, 5, ""}, ""},
      {R"(["status"])", std::nullopt, "missing field `build_version`"},
      {R"(["status",5,6])", std::nullopt, ""},
      {R"(["failed",1,2])", Reply{ReplyState::Failed, 0, ""}, ""},
      {R"({"state":"otp"})", std::nullopt, "missing field `text`"},
      {"{\"state\":\"denied\"}\n", Reply{ReplyState::Denied, 0, ""}, ""},
      {"{\"state\":\"denied\"} \t\r\n", Reply{ReplyState::Denied, 0, ""}, ""},
      {R"({"state":"denied"}x)", std::nullopt, "trailing characters"},
      {R"({"x":1})", std::nullopt, "missing field `state`"},
      {R"({"state":"ready","state":"ready"})", std::nullopt, "duplicate field `state`"},
      {R"({"state":"gone"})", std::nullopt, unknown},
      {R"("stopped")", std::nullopt, ""},
      {R"({"state":7})", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto r = wire::read_reply(c.bytes);
    if (c.reply) {
      ASSERT_TRUE(r) << c.bytes << ": " << r.error();
      EXPECT_EQ(*r, *c.reply) << c.bytes;
    } else {
      ASSERT_FALSE(r) << c.bytes;
      if (!c.error.empty()) {
        EXPECT_EQ(r.error(), c.error) << c.bytes;
      }
    }
  }
}

TEST(VpnWire, ReplyAsPageReadsIt) {
  EXPECT_EQ((Reply{ReplyState::Stopped, 0, ""}).to_text(), R"({"state":"stopped"})");
  EXPECT_EQ((Reply{ReplyState::Status, 7, ""}).to_text(), R"({"state":"status","build_version":7})");
  EXPECT_EQ((Reply{ReplyState::Otp, 0, "12"}).to_text(), R"({"state":"otp","text":"12"})");
  EXPECT_EQ(auth::requirement(std::string_view("a\0b", 3)), std::nullopt);
  EXPECT_EQ(auth::requirement("app.x").value().substr(0, 55),
            "anchor apple generic and identifier \"app.x\" and certifi");
}

// Sees every wiped buffer when it is given back.
struct Recorder {
  static inline std::mutex lock;
  static inline std::size_t released = 0;
  static inline std::size_t dirty = 0;
  static void* allocate(std::size_t n) { return std::malloc(n == 0 ? 1 : n); }
  static void release(void* p, std::size_t n) {
    std::lock_guard g(lock);
    ++released;
    const auto* bytes = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) {
      if (bytes[i] != 0) {
        ++dirty;
        break;
      }
    }
    std::free(p);
  }
};

TEST(VpnWire, SecretsAreZeroWhenFreed) {
  auto previous = secret::set_memory({&Recorder::allocate, &Recorder::release});
  {
    std::string password = "correct horse battery staple";
    command::Credentials creds{secret::Text("alice"), secret::Text::take(password), secret::Text("123456")};
    EXPECT_TRUE(password.empty());
    command::Connect connect = sample_connect();
    connect.key = secret::Text("-----BEGIN PRIVATE KEY-----");
    Command a = std::move(creds);
    Command b = std::move(connect);
    auto ea = wire::encode(a);
    auto eb = wire::encode(b);
    ASSERT_TRUE(ea && eb);
    EXPECT_NE(text_of(*ea).find("correct horse"), std::string::npos);
    EXPECT_NE(text_of(*eb).find("BEGIN PRIVATE"), std::string::npos);
  }
  secret::set_memory(previous);
  // username, password, otp, key, and both encode buffers with their
  // growth steps.
  EXPECT_GE(Recorder::released, 6u);
  EXPECT_EQ(Recorder::dirty, 0u);
}

TEST(VpnAppService, LinuxStatesOverTheUnitFile) {
  EXPECT_FALSE(app_service::available());
  EXPECT_EQ(cv_vpn_app_service(1), -1);
  EXPECT_EQ(app_service::status().value(), -1);
  EXPECT_TRUE(app_service::unregister().has_value());
  EXPECT_EQ((app_service::RemovalError{app_service::RemovalError::Kind::Unregister,
                                       app_service::ServiceError::OperationFailed, true})
                .debug(),
            "Unregister { source: OperationFailed, partial_cleanup: true }");
  EXPECT_EQ(HelperLocation::defaults().unit_path, "/etc/systemd/system/app.corvane.vpn-helper.service");
  EXPECT_EQ(HelperLocation::defaults().socket_path, "/run/app.corvane.vpn-helper/helper.sock");

  corvane_testkit::TempDir temp;
  const std::string dir = temp.path().string();
  HelperLocation location;
  location.unit_path = dir + "/app.corvane.vpn-helper.service";
  EXPECT_FALSE(app_service::installed(location));
  ASSERT_EQ(::symlink((dir + "/nowhere").c_str(), location.unit_path.c_str()), 0);  // dangling
  EXPECT_TRUE(app_service::installed(location));
  ::unlink(location.unit_path.c_str());
  FILE* f = std::fopen(location.unit_path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_TRUE(app_service::installed(location));
}

}  // namespace
}  // namespace corvane_vpn_broker
