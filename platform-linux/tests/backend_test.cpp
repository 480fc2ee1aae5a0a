/*
 * Checks how a clipboard backend is picked from an ordered list of candidates, using lambdas as
 * probes so that no display is needed. Fixture supplies the candidates and counts probe runs,
 * while a LogCapture created before the call records what was logged. The tests compare up to
 * three results of one choice: the backend returned, the probes that ran, and the reason logged
 * for each refusal. The last test goes through make instead, with an injected environment, and
 * reads the outcome back with latest_choice.
 */
#include "corvane_platform_linux/backend.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvane_testkit/fake_clipboard_provider.h"
#include "corvane_testkit/log_capture.h"

namespace backend_test {
namespace {

using namespace corvane_platform_linux::backend;
using corvane_core::platform::ClipboardProvider;
using corvane_testkit::FakeClipboardProvider;
using corvane_testkit::LogCapture;

using Made = std::expected<std::unique_ptr<ClipboardProvider>, Refusal>;

// Four backends: two that refuse, then two that come up. Counts the probes.
struct Fixture {
  // Keyed by backend name. A probe that never ran has no entry, so comparing the whole map also
  // shows which backends were left alone.
  std::map<std::string, int> probes;

  Candidate<ClipboardProvider> refusing(std::string_view name, RefusalKind kind, std::string detail) {
    // The lambda keeps a raw this, so the Fixture must stay in place for as long as its candidates
    // can be probed. The detail is copied, but name remains a view and needs storage that lives
    // on, such as the literals used below.
    return {name, [this, name, kind, detail](void) -> Made {
              ++probes[std::string(name)];
              return std::unexpected(Refusal{kind, detail});
            }};
  }
  Candidate<ClipboardProvider> working(std::string_view name) {
    return {name, [this, name]() -> Made {
              ++probes[std::string(name)];
              return std::make_unique<FakeClipboardProvider>();
            }};
  }
  // The order matters to the tests: without an override, x11 is the first to succeed, and memory
  // behind it shows whether probing stops there.
  Capability<ClipboardProvider> capability() {
    return {"clipboard",
            "CORVANE_CLIPBOARD_BACKEND",
            {refusing("gtk", RefusalKind::Unavailable, "cannot open display"),
             refusing("wayland", RefusalKind::NotBuilt, "libwayland-client not found at build time"),
             working("x11"), working("memory")}};
  }
};

struct Line {
  std::string backend, reason, detail;
  friend bool operator==(const Line&, const Line&) = default;
};

// Keeps the order of the log, so expected lists must follow candidate order. A wrong capability is
// reported without ending the collection.
std::vector<Line> refusals(const LogCapture& log) {
  std::vector<Line> out;
  for (const auto& r : log.with_message("[CV-PLATFORM] backend refused")) {
    EXPECT_EQ(*r.field("capability"), "clipboard");
    out.push_back({*r.field("backend"), *r.field("reason"), *r.field("detail")});
  }
  return out;
}

TEST(ChooseBackend, TakesTheFirstThatComesUpAndLogsWhyTheOthersDidNot) {
  LogCapture log;
  Fixture f;
  auto chosen = choose(f.capability(), std::nullopt);
  // ASSERT rather than EXPECT, because the lines below dereference chosen.
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->backend, "x11");
  EXPECT_NE(chosen->instance, nullptr);
  EXPECT_EQ(f.probes, (std::map<std::string, int>{{"gtk", 1}, {"wayland", 1}, {"x11", 1}}))
      << "backends after the chosen one are not probed";
  // The memory backend is absent here: one that was never reached is not logged as refused.
  EXPECT_EQ(refusals(log), (std::vector<Line>{{"gtk", "unavailable", "cannot open display"},
                                              {"wayland", "not built", "libwayland-client not found at build time"}}));
  auto line = log.find("[CV-PLATFORM] backend chosen");
  ASSERT_TRUE(line) << log.dump();
  EXPECT_EQ(*line->field("backend"), "x11");
  EXPECT_EQ(*line->field("by"), "order");
  EXPECT_FALSE(log.contains("[CV-PLATFORM] no backend"));
}

TEST(ChooseBackend, TheOverrideVariableProbesOnlyTheBackendItNames) {
  LogCapture log;
  Fixture f;
  auto chosen = choose(f.capability(), std::optional<std::string_view>("memory"));
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->backend, "memory");
  EXPECT_EQ(f.probes, (std::map<std::string, int>{{"memory", 1}}));
  const std::string by = "CORVANE_CLIPBOARD_BACKEND=memory";
  // Backends passed over by the override are logged as refused although their probes did not run,
  // with the variable and its value as the detail.
  EXPECT_EQ(refusals(log), (std::vector<Line>{{"gtk", "overridden", by}, {"wayland", "overridden", by},
                                              {"x11", "overridden", by}}));
  EXPECT_EQ(*log.find("[CV-PLATFORM] backend chosen")->field("by"), "CORVANE_CLIPBOARD_BACKEND");
}

TEST(ChooseBackend, AnOverriddenBackendThatFailsLeavesTheCapabilityWithout) {
  LogCapture log;
  Fixture f;
  EXPECT_FALSE(choose(f.capability(), std::optional<std::string_view>("gtk")));
  EXPECT_EQ(f.probes, (std::map<std::string, int>{{"gtk", 1}})) << "no fallback behind an explicit choice";
  auto none = log.find("[CV-PLATFORM] no backend");
  ASSERT_TRUE(none) << log.dump();
  EXPECT_EQ(none->level, corvane_core::logging::Level::Warn);
  // One failed probe (gtk) plus three overridden backends (wayland, x11, memory) makes 4.
  EXPECT_EQ(*none->field("refused"), "4");
  EXPECT_EQ(refusals(log)[0], (Line{"gtk", "unavailable", "cannot open display"}));
}

TEST(ChooseBackend, AnUnknownOrEmptyOverrideProbesInOrder) {
  {
    LogCapture log;
    Fixture f;
    auto chosen = choose(f.capability(), std::optional<std::string_view>("pasteboard"));
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->backend, "x11");
    auto warn = log.find("[CV-PLATFORM] unknown backend override; probing in order");
    ASSERT_TRUE(warn) << log.dump();
    EXPECT_EQ(*warn->field("variable"), "CORVANE_CLIPBOARD_BACKEND");
    EXPECT_EQ(*warn->field("value"), "pasteboard");
    EXPECT_EQ(*warn->field("known"), "gtk,wayland,x11,memory");
  }
  {
    LogCapture log;
    Fixture f;
    // An empty value behaves like an unset variable: probing goes in order, without the warning
    // that an unknown name causes.
    auto chosen = choose(f.capability(), std::optional<std::string_view>(""));
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->backend, "x11");
    EXPECT_FALSE(log.contains("[CV-PLATFORM] unknown backend override; probing in order"));
  }
}

TEST(ChooseBackend, AProbeThatThrowsOrBuildsNothingIsRefusedAsFailed) {
  LogCapture log;
  // Three ways to end up without a backend: an exception, whose text becomes the detail; a null
  // pointer returned as a success; and not_built, whose detail starts with the dependency name it
  // was given.
  Capability<ClipboardProvider> cap{
      "clipboard",
      "CORVANE_CLIPBOARD_BACKEND",
      {{"throws", []() -> Made { throw std::runtime_error("connection refused"); }},
       {"null", []() -> Made { return nullptr; }},
       not_built<ClipboardProvider>("gtk", "gtk+-3.0")}};
  EXPECT_FALSE(choose(cap, std::nullopt));
  EXPECT_EQ(refusals(log), (std::vector<Line>{{"throws", "failed", "connection refused"},
                                              {"null", "failed", "the probe built nothing"},
                                              {"gtk", "not built", "gtk+-3.0 not found at build time"}}));
  EXPECT_EQ(*log.find("[CV-PLATFORM] no backend")->field("refused"), "3");
}

TEST(ChooseBackend, MakeReadsTheOverrideAndHandsTheArgumentsToTheProbe) {
  LogCapture log;
  std::vector<int> seen;
  // The int stands for arguments that make forwards to the probe. Its sign in seen tells which
  // probe ran: with 7, the first records 7 and the second -7. The false given to the second fake
  // makes supports_images distinguish its instance too.
  Capability<ClipboardProvider, int> cap{
      "clipboard",
      "CORVANE_CLIPBOARD_BACKEND",
      {{"first", [&](int& n) -> Made {
          seen.push_back(n);
          return std::make_unique<FakeClipboardProvider>();
        }},
       {"second", [&](int& n) -> Made {
          seen.push_back(-n);
          return std::make_unique<FakeClipboardProvider>(false);
        }}}};
  const Environment env = [](std::string_view variable) -> std::optional<std::string> {
    if (variable == "CORVANE_CLIPBOARD_BACKEND") return "second";
    return std::nullopt;
  };
  int arg = 7;
  auto made = make(cap, env, arg);
  ASSERT_NE(made, nullptr);
  EXPECT_FALSE(made->supports_images()) << "the second backend's instance";
  EXPECT_EQ(seen, std::vector<int>{-7});
  // The recorded choice is worded differently from the log's "by" field: "override" or "probe"
  // here, the variable name or "order" there.
  EXPECT_EQ(latest_choice("clipboard"), (Choice{"second", "override"}));
  EXPECT_NE(make(cap, Environment{}, arg), nullptr) << "no environment: in order";
  // The second call appends 7 after the earlier -7, so just one probe ran in each call.
  EXPECT_EQ(seen, (std::vector<int>{-7, 7}));
  EXPECT_EQ(latest_choice("clipboard"), (Choice{"first", "probe"})) << "the latest choice is kept";
  // Choices are looked up by capability name, and one with no recorded choice gives nullopt.
  EXPECT_EQ(latest_choice("screen capture"), std::nullopt);
}

}  // namespace
}  // namespace backend_test
