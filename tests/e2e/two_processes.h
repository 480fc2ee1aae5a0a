// The two-process fixture of the session programs: one side (the test host
// or the test viewer) with its own state directory and identity, the lines
// its children print, and the LAN URL a serving host announces.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "corvane_testkit/child_process.h"
#include "corvane_testkit/temp_dir.h"

namespace two_processes {

// The words of a line, split on white space.
inline std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

struct SideOptions {
  // The side's children get a home folder of their own (HOME).
  bool own_home = false;
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
};

// One side's state directory, its home folder when it has one, and its
// identity (from the program's "init").
struct Side {
  corvane_testkit::TempDir config;
  std::optional<corvane_testkit::TempDir> home;
  std::string program;
  std::string device_id;
  std::string public_key;
  std::chrono::milliseconds timeout;

  explicit Side(std::string name, SideOptions side = {})
      : program(corvane_testkit::test_program(std::move(name)).string()), timeout(side.timeout) {
    if (side.own_home) home.emplace();
    const auto r = run({"init"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto w = words(r.out);
    EXPECT_EQ(w.size(), 2u) << r.out;
    if (w.size() == 2) {
      device_id = w[0];
      public_key = w[1];
    }
  }

  corvane_testkit::ChildOptions options(std::map<std::string, std::string> extra = {}) const {
    corvane_testkit::ChildOptions o;
    o.env = std::move(extra);
    o.env["XDG_CONFIG_HOME"] = config.path().string();
    if (home) o.env["HOME"] = home->path().string();
    if (!o.env.contains("CORVANE_LOG")) o.env["CORVANE_LOG"] = "info";
    o.timeout = timeout;
    return o;
  }

  corvane_testkit::ChildResult run(std::vector<std::string> args) const {
    args.insert(args.begin(), program);
    return corvane_testkit::run_child(args, options());
  }

  std::unique_ptr<corvane_testkit::BackgroundChild> start(std::vector<std::string> args,
                                                          std::map<std::string, std::string> env = {}) const {
    args.insert(args.begin(), program);
    return std::make_unique<corvane_testkit::BackgroundChild>(args, options(std::move(env)));
  }
};

// The LAN URL of a serving host, from its "lan-port" line.
inline std::string lan_url(corvane_testkit::BackgroundChild& served) {
  const auto port = line_starting(served, "lan-port ");
  EXPECT_TRUE(port);
  if (!port) return {};
  return "ws://127.0.0.1:" + words(*port).at(1) + "/ws";
}

}  // namespace two_processes
