/*
 * Checks how tests decide that something they need is absent and whether they may skip over it.
 * The cases steer the answers through the CI and PATH variables, except for root, where the
 * expectation follows whichever user runs the test.
 */
#include "corvane_testkit/resources.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/test_ca.h"

namespace resources_test {
namespace {

using corvane_testkit::Resource;
using corvane_testkit::ScopedEnv;

TEST(Resources, CiComesFromTheCiVariable) {
  const struct {
    const char* value;
    bool ci;
  } cases[] = {{"", false}, {"0", false}, {"false", false}, {"1", true}, {"true", true}, {"yes", true}};
  for (const auto& c : cases) {
    ScopedEnv ci("CI", c.value);
    EXPECT_EQ(corvane_testkit::on_ci(), c.ci) << "CI=" << c.value;
    // Off CI only what needs root may be skipped; on CI nothing is.
    EXPECT_EQ(corvane_testkit::may_skip_without(Resource::Root), !c.ci);
    EXPECT_EQ(corvane_testkit::may_skip_without(Resource::Netns), !c.ci);
    EXPECT_FALSE(corvane_testkit::may_skip_without(Resource::Xvfb));
    EXPECT_FALSE(corvane_testkit::may_skip_without(Resource::PulseAudio));
  }
}

TEST(Resources, ProgramsAreLookedUpOnPath) {
  corvane_testkit::TempDir dir;
  const auto make = [&](const char* name, mode_t mode) {
    const auto path = dir.path() / name;
    // The temporary stream closes at the end of this statement, so the file exists before chmod,
    // which sets the exact mode whatever the umask.
    std::ofstream(path) << "#!/bin/sh\n";
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  };
  make("Xvfb", 0755);
  make("pulseaudio", 0644);  // present but not executable
  // Replaces the whole PATH, so an installed pulseaudio cannot be found; the absent first entry
  // shows that the search carries on to the next one.
  ScopedEnv path("PATH", "/nonexistent:" + dir.path().string());
  EXPECT_EQ(corvane_testkit::missing_resource(Resource::Xvfb), std::nullopt);
  const auto pulse = corvane_testkit::missing_resource(Resource::PulseAudio);
  ASSERT_TRUE(pulse);
  EXPECT_EQ(*pulse, "pulseaudio is not on PATH (Debian package pulseaudio; bash scripts/setup installs it)");
}

TEST(Resources, RootIsTheEffectiveUid) {
  const auto root = corvane_testkit::missing_resource(Resource::Root);
  EXPECT_EQ(root.has_value(), ::geteuid() != 0);
  // Run as uid 1000, the message ends "(effective uid 1000)"; as root this block is passed over.
  if (root) {
    EXPECT_EQ(*root, "this test needs root (effective uid " + std::to_string(::geteuid()) + ")");
    EXPECT_TRUE(corvane_testkit::missing_resource(Resource::Netns));
  }
}

}  // namespace
}  // namespace resources_test
