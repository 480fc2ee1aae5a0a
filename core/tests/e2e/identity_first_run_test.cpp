// A first start killed (SIGKILL) at every file-changing step of its identity
// work, then started again: the second start always succeeds, every
// identity set is either whole or made anew, a set that was whole after the
// kill is never changed, an interrupted set is recovered with its warning,
// and nothing half-written or temporary stays behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "corvane_core/base64.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/temp_dir.h"

namespace identity_first_run_test {
namespace {
namespace fs = std::filesystem;
using corvane_testkit::ChildOptions;
using corvane_testkit::TempDir;

struct Set {
  std::string marker;
  std::vector<std::string> files;
};

const Set kDeviceId{"", {"device-id"}};
const Set kHostKeys{".noise-keypair-creating", {"noise-private-key", "noise-public-key"}};
const Set kClient{".client-identity-creating", {"client-noise-private-key", "client-noise-public-key", "client-device-id"}};
const Set* const kSets[] = {&kDeviceId, &kHostKeys, &kClient};

std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A file as a finished write leaves it: an id of 36 characters, a key of 32 bytes.
bool whole(const std::string& name, const std::string& text) {
  if (name.ends_with("device-id")) return text.size() == 36;
  auto key = corvane_core::base64::decode(text);
  return key && key->size() == 32;
}

// The contents of the set's files when all are there; nothing otherwise.
std::optional<std::map<std::string, std::string>> whole_set(const fs::path& dir, const Set& set) {
  std::map<std::string, std::string> out;
  for (const auto& f : set.files) {
    auto text = read_file(dir / f);
    if (!text) return std::nullopt;
    out[f] = *text;
  }
  return out;
}

corvane_testkit::ChildResult run(const TempDir& config, const std::string& order, long kill_at) {
  ChildOptions options;
  options.env["XDG_CONFIG_HOME"] = config.path().string();
  options.env["CORVANE_LOG"] = "info";
  if (kill_at > 0) {
    options.env["LD_PRELOAD"] = corvane_testkit::test_program("kill_at_file_op.so").string();
    options.env["KILL_AT_FILE_OP"] = std::to_string(kill_at);
  }
  options.timeout = std::chrono::seconds(30);
  return corvane_testkit::run_child({corvane_testkit::test_program("identity_first_run").string(), order}, options);
}

// Temporary folders on a memory file system when there is one: the runs
// flush every file, and kill points do not depend on the disk.
class TmpdirInMemory {
 public:
  TmpdirInMemory() {
    if (const char* v = std::getenv("TMPDIR")) saved_ = v;
    if (fs::is_directory("/dev/shm")) ::setenv("TMPDIR", "/dev/shm", 1);
  }
  ~TmpdirInMemory() {
    if (saved_) {
      ::setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> saved_;
};

void kill_at_every_step(const std::string& order) {
  const TmpdirInMemory in_memory;
  long steps = 0;
  for (long n = 1; n <= 500; ++n) {
    SCOPED_TRACE(order + ", killed at file step " + std::to_string(n));
    TempDir config;
    const fs::path dir = config.path() / "corvane-agent";
    auto killed = run(config, order, n);
    ASSERT_FALSE(killed.timed_out);
    if (killed.exit_code == 0) {
      steps = n - 1;  // the run took fewer steps than n: every step has been interrupted once
      break;
    }
    ASSERT_EQ(killed.exit_code, -1) << "not killed, yet failed: " << killed.out << killed.err;

    // What the kill left: every file there is whole; note the whole sets and
    // whether an interrupted set waits for recovery.
    std::map<const Set*, std::map<std::string, std::string>> whole_after_kill;
    bool interrupted = false;
    for (const Set* set : kSets) {
      std::size_t present = 0;
      for (const auto& f : set->files) {
        if (auto text = read_file(dir / f)) {
          ++present;
          EXPECT_TRUE(whole(f, *text)) << f << " holds " << text->size() << " bytes";
        }
      }
      const bool marker = !set->marker.empty() && fs::exists(dir / set->marker);
      if (auto contents = whole_set(dir, *set)) whole_after_kill[set] = *contents;
      if (marker && present < set->files.size()) interrupted = true;
      if (!marker) {
        EXPECT_TRUE(present == 0 || present == set->files.size()) << "a partial set without its marker";
      }
    }

    auto again = run(config, order, 0);
    ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
    EXPECT_EQ(again.err.find("removed the files of an interrupted first creation; creating them again") !=
                  std::string::npos,
              interrupted)
        << again.err;
    for (const auto& [set, contents] : whole_after_kill) {
      EXPECT_EQ(whole_set(dir, *set), contents) << "a whole identity was changed: " << set->files.front();
    }
    for (const Set* set : kSets) {
      ASSERT_TRUE(whole_set(dir, *set)) << set->files.front();
      if (!set->marker.empty()) {
        EXPECT_FALSE(fs::exists(dir / set->marker));
      }
    }
    for (const auto& e : fs::directory_iterator(dir)) {
      EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
    }
    // The host-first order seeds the viewer identity from the host's.
    if (order == "host-first") {
      EXPECT_EQ(whole_set(dir, kDeviceId)->at("device-id"), *read_file(dir / "client-device-id"));
    }
  }
  EXPECT_GT(steps, 10) << "the program ran to the end before the kill points covered its work";
  std::cout << order << ": killed once at each of its " << steps << " file-changing steps" << std::endl;
}

TEST(IdentityFirstRun, KilledAtEveryStepHostFirst) { kill_at_every_step("host-first"); }

TEST(IdentityFirstRun, KilledAtEveryStepViewerFirst) { kill_at_every_step("viewer-first"); }

}  // namespace
}  // namespace identity_first_run_test
