// Where an RDP password is once the engine has it: nowhere in this program's
// memory. A short password typed in the sheet (the page's
// rdp_supply_password through the command registry) and a long one
// remembered in the keyring each carry a session to the test RDP server
// (TLS only: the password travels in the client info), and once the server
// has seen the session activated every writable page of the process (heap,
// stacks, anonymous maps) is searched for any eight bytes of it. The test
// never holds a password in the clear: it keeps them masked in a mapping of
// its own, unmasks one straight into the argument the command reads, and
// compares memory with the mask applied.
//
// FreeRDP itself writes the password as UTF-16 into the client info and
// frees that copy unwiped; the search looks for the UTF-8 text the program
// holds.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "corvane_core/json.h"
#include "corvane_desktop/command_bridge.h"
#include "corvane_desktop/rdp/keyring_store.h"
#include "corvane_desktop/rdp/live_session.h"
#include "corvane_desktop/registry.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/resources.h"
#include "corvane_testkit/secret_service.h"
#include "corvane_testkit/test_rdp_server.h"
#include "corvane_testkit/xvfb_gtk.h"

#include "../../rdp/tests/heavy/live_rig.h"

namespace rdp_password_memory_xvfb_test {
namespace {

using namespace std::chrono_literals;
using Json = corvane_core::json::Json;
namespace live = corvane_desktop::rdp::live_session::live;
namespace bridge = corvane_desktop::command_bridge;

const bool quiet_freerdp = [] { return ::setenv("WLOG_LEVEL", "ERROR", 0) == 0; }();

constexpr unsigned char kMask = 0xA5;
constexpr std::size_t kSlice = 8;

// A region of its own that the search leaves out: the masked passwords and
// the search's scratch copy.
struct Private {
  std::size_t size = 0;
  unsigned char* at = nullptr;
  explicit Private(std::size_t n) : size(n) {
    void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    at = p == MAP_FAILED ? nullptr : static_cast<unsigned char*>(p);
  }
  ~Private() {
    if (at != nullptr) ::munmap(at, size);
  }
  bool holds(std::uintptr_t from, std::uintptr_t to) const {
    const auto a = reinterpret_cast<std::uintptr_t>(at);
    return from < a + size && a < to;
  }
};

// A password of `length` random letters and digits, kept only masked.
struct MaskedPassword {
  Private bytes{4096};
  std::size_t length = 0;
  explicit MaskedPassword(std::size_t n, unsigned seed) : length(n) {
    const char alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    std::mt19937 rng(seed ^ static_cast<unsigned>(::getpid()));
    for (std::size_t i = 0; i < n; ++i) {
      bytes.at[i] = static_cast<unsigned char>(alphabet[rng() % (sizeof alphabet - 1)]) ^ kMask;
    }
  }
  // Unmasks the password into `out` (a string whose buffer a reader owns
  // and wipes).
  void unmask_into(std::string& out) const {
    out.resize(length);
    for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<char>(bytes.at[i] ^ kMask);
  }
};

// Where in this process's writable memory any kSlice bytes of `pw` stand in
// the clear (the mapping's line of /proc/self/maps and the offset).
std::vector<std::string> places_holding(const MaskedPassword& pw) {
  std::vector<std::string> found;
  Private scratch(1 << 20);
  const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (mem < 0) return {"cannot open /proc/self/mem"};
  std::ifstream maps("/proc/self/maps");
  std::vector<std::string> lines;
  for (std::string line; std::getline(maps, line);) lines.push_back(line);
  for (const auto& line : lines) {
    std::istringstream fields(line);
    std::string range, perms;
    fields >> range >> perms;
    if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w') continue;
    if (line.find("[vvar]") != std::string::npos || line.find("[vsyscall]") != std::string::npos) continue;
    const auto dash = range.find('-');
    const std::uintptr_t from = std::stoull(range.substr(0, dash), nullptr, 16);
    const std::uintptr_t to = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (scratch.holds(from, to) || pw.bytes.holds(from, to)) continue;
    for (std::uintptr_t at = from; at < to; at += scratch.size - kSlice) {
      const std::size_t want = std::min<std::uintptr_t>(scratch.size, to - at);
      const ssize_t got = ::pread(mem, scratch.at, want, static_cast<off_t>(at));
      if (got <= 0) break;
      for (ssize_t i = 0; i < got; ++i) scratch.at[i] ^= kMask;
      for (std::size_t s = 0; s + kSlice <= pw.length; ++s) {
        const unsigned char* slice = pw.bytes.at + s;
        const unsigned char* begin = scratch.at;
        const unsigned char* end = scratch.at + got;
        const unsigned char* hit = std::search(begin, end, slice, slice + kSlice);
        if (hit != end) {
          found.push_back(line + " +" + std::to_string(at - from + static_cast<std::uintptr_t>(hit - begin)));
          break;
        }
      }
      if (static_cast<std::size_t>(got) < want) break;
    }
  }
  ::close(mem);
  return found;
}

// Runs a command of the registry as the page's bridge hands it over.
bridge::Reply dispatch(const std::shared_ptr<corvane_desktop::app::App>& app, std::string name, Json args) {
  std::optional<bridge::Reply> reply;
  bridge::Call call{std::move(name), std::move(args),
                    bridge::Responder::for_callback([&](bridge::Reply r) { reply = std::move(r); }), app, "main"};
  EXPECT_TRUE(corvane_desktop::registry::dispatch(call));
  return reply.value_or(bridge::Reply(std::unexpected(std::string("no answer"))));
}

TEST(RdpPasswordMemory, NoCopyOfThePasswordIsLeftOnceTheEngineHasIt) {
  if (corvane_testkit::ran_in_fresh_process()) return;
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  ASSERT_FALSE(corvane_testkit::XvfbGtk::display(1920, 1080).empty()) << "Xvfb or GTK did not start";
  auto server = corvane_testkit::TestRdpServer::start_tls();
  rdp_live_rig::Rig rig;
  const std::string address = "127.0.0.1:" + std::to_string(server->port());
  const MaskedPassword typed(12, 1);       // a short text sits in a string's inline buffer
  const MaskedPassword remembered(40, 2);  // a long one on the heap

  corvane_testkit::XvfbGtk::run_on_worker([&] {
    // 1. Typed in the sheet: the page's rdp_supply_password.
    auto started = rig.start(Json{{"name", "Desk"}, {"address", address}, {"username", "tester"},
                                  {"security", "tls_only"}, {"save_profile", true}});
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(corvane_testkit::eventually([] { return live::snapshot().certificate.has_value(); }, 20s));
    ASSERT_TRUE(dispatch(rig.app, "rdp_certificate_decision", Json{{"accept", true}}));
    ASSERT_TRUE(corvane_testkit::eventually([] { return live::snapshot().needs_password; }, 20s))
        << live::snapshot().to_json().dump();
    Json args = Json::object();
    args["password"] = std::string();
    typed.unmask_into(args["password"].get_ref<std::string&>());
    ASSERT_TRUE(dispatch(rig.app, "rdp_supply_password", std::move(args)));
    ASSERT_TRUE(server->wait_for("activated", [](const nlohmann::json&) { return true; }))
        << live::snapshot().to_json().dump();
    EXPECT_EQ(places_holding(typed), std::vector<std::string>{});
    rdp_live_rig::end_session();

    // 2. Remembered in the keyring: loaded for the session, with no sheet.
    {
      std::string text;
      remembered.unmask_into(text);
      corvane_desktop::rdp::secret::Secret secret(std::move(text));
      auto profiles = corvane_desktop::rdp::commands::rdp_list_profiles();
      ASSERT_TRUE(profiles && profiles->size() == 1);
      auto profile = profiles->front();
      ASSERT_TRUE(rig.store->store(corvane_desktop::rdp::credentials::credential_account(profile), secret));
      auto again = rig.start(Json{{"profile_id", started->profile_id}, {"address", address}, {"username", "tester"},
                                  {"security", "tls_only"}, {"remember_password", true}, {"save_profile", true}});
      ASSERT_TRUE(again) << again.error();
    }
    const std::size_t activations = server->seen("activated").size();
    ASSERT_TRUE(corvane_testkit::eventually(
        [&] {
          if (live::snapshot().certificate) (void)dispatch(rig.app, "rdp_certificate_decision", Json{{"accept", true}});
          return server->seen("activated").size() > activations;
        },
        20s))
        << live::snapshot().to_json().dump();
    EXPECT_FALSE(live::snapshot().needs_password);
    EXPECT_EQ(places_holding(remembered), std::vector<std::string>{});
    EXPECT_EQ(places_holding(typed), std::vector<std::string>{});
    rdp_live_rig::end_session();
  });
}

}  // namespace
}  // namespace rdp_password_memory_xvfb_test
