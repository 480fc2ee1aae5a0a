/*
 * Checks what the Linux host reports about its machine and whether it can raise a thread's
 * priority. The parsers run on literal file texts. SystemHostFacts is pointed at a temporary
 * directory laid out like a root file system, so the version, model and chip don't depend on the
 * machine running the test. The inventory case writes those files first, then lets collect join
 * the facts with the host kind held in an InventoryState.
 */
#include "corvane_host_linux/host_facts.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

#include "corvane_host_core/host_inventory.h"
#include "corvane_host_linux/thread_qos.h"
#include "corvane_testkit/temp_dir.h"

namespace host_facts_test {
namespace {

using namespace corvane_host_linux::host_facts;

// Creates the parent directories first, because an ofstream doesn't create them and would fail
// without an error here.
void write(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST(HostFactsParsers, OsReleaseVersion) {
  EXPECT_EQ(parse_os_release_version("PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\n"
                                     "VERSION=\"12 (bookworm)\"\n"),
            "12");
  // VERSION is only the fallback: the case above has both keys and answers 12 from VERSION_ID, not
  // the longer VERSION text.
  EXPECT_EQ(parse_os_release_version("NAME=Arch\nVERSION=rolling\n"), "rolling");
  EXPECT_EQ(parse_os_release_version("VERSION_ID='24.04'\n"), "24.04");
  EXPECT_EQ(parse_os_release_version("VERSION_ID=\"a\\\"b\"\n"), "a\"b");
  EXPECT_EQ(parse_os_release_version("ID=debian\n"), "");
  // PRETTY_NAME must not be taken for NAME, though it ends in the same text and comes first.
  EXPECT_EQ(parse_os_release_name("PRETTY_NAME=\"Debian GNU/Linux 12\"\nNAME=\"Debian GNU/Linux\"\n"), "Debian GNU/Linux");
  EXPECT_EQ(parse_os_release_name("NAME=Arch\nNAME=Other\n"), "Arch");
  EXPECT_EQ(parse_os_release_name("ID=debian\n"), "");
}

TEST(HostFactsParsers, CpuinfoModel) {
  // The first processor's model name wins, with its trailing blanks cut off; the later "other" is
  // ignored.
  EXPECT_EQ(parse_cpuinfo_model("processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel name\t: AMD EPYC 7B13 64-Core "
                                "Processor  \nprocessor\t: 1\nmodel name\t: other\n"),
            "AMD EPYC 7B13 64-Core Processor");
  EXPECT_EQ(parse_cpuinfo_model("processor\t: 0\nBogoMIPS\t: 108.00\n\nHardware\t: BCM2835\n"), "BCM2835");
  EXPECT_EQ(parse_cpuinfo_model(""), "");
}

TEST(SystemHostFacts, ReadsTheFilesUnderItsRootAndFillsTheInventory) {
  corvane_testkit::TempDir root;
  write(root.path() / "etc/os-release", "VERSION_ID=\"12\"\n");
  write(root.path() / "sys/class/dmi/id/product_name", "Standard PC (Q35 + ICH9, 2009)\n");
  write(root.path() / "proc/cpuinfo", "model name\t: Test CPU\n");
  SystemHostFacts facts(root.path());
  corvane_host_core::host_inventory::InventoryState state;
  state.set_host_kind("desktop-app");
  const auto inv = corvane_host_core::host_inventory::collect(facts, state, "0.1.0", "unknown", 0);
  EXPECT_EQ(inv.os_name, "Linux");
  EXPECT_EQ(inv.os_version, "12");
  EXPECT_EQ(inv.hardware_model, "Standard PC (Q35 + ICH9, 2009)");
  EXPECT_EQ(inv.chip, "Test CPU");
  // The build passed in as "unknown" comes out as an empty string.
  EXPECT_EQ(inv.build_sha, "");
  EXPECT_EQ(inv.host_kind, "desktop-app");
  EXPECT_FALSE(inv.install_path.empty());
  EXPECT_TRUE(std::filesystem::path(inv.install_path).is_absolute());

  // Files that are missing leave their fields empty.
  corvane_testkit::TempDir empty;
  SystemHostFacts none(empty.path());
  EXPECT_EQ(none.os_version(), "");
  EXPECT_EQ(none.hardware_model(), "");
  EXPECT_EQ(none.chip(), "");
}

TEST(ThreadQos, RaisingTheThreadAnswersWhetherTheSystemTookIt) {
  // On Linux a nice value belongs to one thread, so the raise is tried on a short-lived thread and
  // the test runner keeps its own priority. Either answer passes, as long as it agrees with the
  // kernel: true needs a nice value of exactly -10.
  std::thread([] {
    const bool raised = corvane_host_linux::thread_qos::raise_current_thread_to_user_interactive();
    // This thread alone runs at the raised priority when the system took it.
    EXPECT_EQ(raised, ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())) == -10);
  }).join();
}

}  // namespace
}  // namespace host_facts_test
