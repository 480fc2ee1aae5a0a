// The viewer's reachability pieces, driven line by line from standard input
// by the heavy tests, which run this program inside a network namespace
// they made (ip netns exec). One answer line per command, after "= " (the
// log's console lines come in between):
//
//   start                 mdns_browse::start()                  -> ok
//   lookup <device id>    discovered_lan_url_for                -> url <url> | none
//   threads <name>        threads of this process with the name -> threads <n>
//   logs <message>        log records with exactly this message -> logs <n>
//   wol <mac>             send_wol_broadcast of the magic packet -> ok | error <text>
//   quit
#include <dirent.h>

#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvane_core/logging.h"
#include "corvane_core/wol.h"
#include "corvane_desktop/mdns_browse.h"
#include "corvane_desktop/viewer_commands.h"

namespace {

namespace logging = corvane_core::logging;

class Recorder final : public logging::Sink {
 public:
  void write(const logging::Record& record) override {
    std::lock_guard lock(mu_);
    messages_.push_back(record.message);
  }
  std::size_t count(const std::string& message) {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& m : messages_) n += m == message ? 1 : 0;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> messages_;
};

std::size_t threads_named(const std::string& name) {
  std::size_t n = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  while (auto* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string line;
    std::getline(comm, line);
    n += line == name ? 1 : 0;
  }
  ::closedir(dir);
  return n;
}

}  // namespace

int main() {
  logging::init_from_env();
  auto recorder = std::make_shared<Recorder>();
  logging::add_sink(recorder);
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto space = line.find(' ');
    const std::string cmd = line.substr(0, space);
    const std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
    if (cmd == "start") {
      corvane_desktop::mdns_browse::start();
      std::cout << "= ok" << std::endl;
    } else if (cmd == "lookup") {
      const auto url = corvane_desktop::mdns_browse::discovered_lan_url_for(arg);
      std::cout << "= " << (url ? "url " + *url : std::string("none")) << std::endl;
    } else if (cmd == "threads") {
      std::cout << "= threads " << threads_named(arg) << std::endl;
    } else if (cmd == "logs") {
      std::cout << "= logs " << recorder->count(arg) << std::endl;
    } else if (cmd == "wol") {
      const auto packet = corvane_core::wol::build_magic_packet(arg);
      if (!packet) {
        std::cout << "= error " << packet.error() << std::endl;
        continue;
      }
      const auto sent = corvane_desktop::viewer_commands::send_wol_broadcast(*packet);
      std::cout << "= " << (sent ? std::string("ok") : "error " + sent.error()) << std::endl;
    } else if (cmd == "quit") {
      break;
    } else {
      std::cout << "= unknown" << std::endl;
    }
  }
  logging::remove_sink(recorder);
  return 0;
}
