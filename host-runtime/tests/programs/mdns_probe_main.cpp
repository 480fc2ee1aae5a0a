// The host's mDNS advertiser on this machine's own network, driven line by
// line from standard input by the heavy tests, which run this program
// inside a network namespace they made (ip netns exec). One answer line per
// command, after "= " (the log's console lines come in between):
//
//   start <device id> <host name> <port> <period s>   the advertise task -> ok
//   stop                   drops the task (its record is withdrawn)    -> ok
//   logs <message>         log records with exactly this message      -> logs <n>
//   last <message>         the last such record's line form           -> last <line> | none
//   backend                the process's mDNS daemon's backend        -> backend <name> | error <text>
//   quit
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvane_core/logging.h"
#include "corvane_host_linux/system_network_interfaces.h"
#include "corvane_host_runtime/mdns_advertise.h"
#include "corvane_platform_linux/mdns.h"

namespace {

namespace logging = corvane_core::logging;
namespace ma = corvane_host_runtime::mdns_advertise;

class Recorder final : public logging::Sink {
 public:
  void write(const logging::Record& record) override {
    std::lock_guard lock(mu_);
    records_.push_back(record);
  }
  std::size_t count(const std::string& message) {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& r : records_) n += r.message == message ? 1 : 0;
    return n;
  }
  std::optional<std::string> last(const std::string& message) {
    std::lock_guard lock(mu_);
    for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
      if (it->message == message) return it->line();
    }
    return std::nullopt;
  }

 private:
  std::mutex mu_;
  std::vector<logging::Record> records_;
};

std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    const auto end = line.find(' ', i);
    out.push_back(line.substr(i, end == std::string::npos ? std::string::npos : end - i));
    if (end == std::string::npos) break;
    i = end + 1;
  }
  return out;
}

}  // namespace

int main() {
  logging::init_from_env();
  auto recorder = std::make_shared<Recorder>();
  logging::add_sink(recorder);
  std::optional<ma::AdvertiseTask> task;
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto space = line.find(' ');
    const std::string cmd = line.substr(0, space);
    const std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
    if (cmd == "start") {
      const auto w = words_of(arg);
      if (w.size() != 4) {
        std::cout << "= error start <device id> <host name> <port> <period s>" << std::endl;
        continue;
      }
      task = ma::spawn_advertise_task(
          w[0], w[1], static_cast<std::uint16_t>(std::stoul(w[2])), std::chrono::seconds(std::stoul(w[3])),
          std::make_shared<corvane_host_linux::SystemNetworkInterfaces>(),
          [] { return corvane_platform_linux::mdns::shared_daemon(); });
      std::cout << "= ok" << std::endl;
    } else if (cmd == "stop") {
      task.reset();
      std::cout << "= ok" << std::endl;
    } else if (cmd == "logs") {
      std::cout << "= logs " << recorder->count(arg) << std::endl;
    } else if (cmd == "last") {
      const auto got = recorder->last(arg);
      std::cout << "= " << (got ? "last " + *got : std::string("none")) << std::endl;
    } else if (cmd == "backend") {
      auto daemon = corvane_platform_linux::mdns::shared_daemon();
      std::cout << "= " << (daemon ? "backend " + std::string((*daemon)->backend()) : "error " + daemon.error())
                << std::endl;
    } else if (cmd == "quit") {
      break;
    } else {
      std::cout << "= error unknown command" << std::endl;
    }
  }
  task.reset();
  return 0;
}
