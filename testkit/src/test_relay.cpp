/*
 * Runs a relay as a child process and drives it with commands on its stdin and JSON lines from its
 * output. A reader thread moves the lines into a queue guarded by mu_; next_line takes them out,
 * parses them and records events in all_. While command waits for a reply it sets other lines
 * aside in untaken_, and wait_event searches there before it reads new ones. all_ and untaken_
 * have no lock, so the calls that consume lines belong on one thread. Every way of ending the
 * child joins the reader before waiting for the exit.
 */
#include "corvane_testkit/test_relay.h"

#include <csignal>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace corvane_testkit {
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Compares only the keys present in match: {"port":1} accepts an event with further fields, and an
// empty match accepts any event of that name.
bool matches(const json& event, const std::string& name, const json& match) {
  if (!event.contains("event") || event["event"] != name) return false;
  for (const auto& [k, v] : match.items()) {
    if (!event.contains(k) || event[k] != v) return false;
  }
  return true;
}

}  // namespace

TestRelay::TestRelay(const TestRelayOptions& options) {
  if (options.state_dir.empty()) {
    own_state_.emplace();
    // The log file is placed beside the state directory, so going one level down keeps relay.log
    // inside the temporary root, to be removed with it.
    state_dir_ = own_state_->path() / "relay";
  } else {
    state_dir_ = options.state_dir;
  }
  std::vector<std::string> argv = options.prefix;
  argv.push_back((test_program("x").parent_path().parent_path() / "relay" / "corvane-relay").string());
  argv.insert(argv.end(), {"--test-control", "--state-dir", state_dir_.string(), "--log-file",
                           (state_dir_.parent_path() / (state_dir_.filename().string() + ".log")).string(),
                           "--ping-interval", std::to_string(options.ping_interval_secs)});
  // Port 0 asks for any free port; the number in use is read from the listening event further
  // down.
  if (options.plain) argv.insert(argv.end(), {"--plain-port", "0"});
  const bool tls = !options.cert_file.empty() || options.private_ca;
  if (tls) {
    argv.insert(argv.end(), {"--listen", options.tls_listen});
    if (!options.cert_file.empty()) {
      argv.insert(argv.end(), {"--cert", options.cert_file.string(), "--key", options.key_file.string()});
    }
  } else {
    argv.insert(argv.end(), {"--listen", "none"});
  }
  if (!options.record_dir.empty()) argv.insert(argv.end(), {"--record-dir", options.record_dir.string()});
  argv.insert(argv.end(), options.extra_args.begin(), options.extra_args.end());
  std::filesystem::create_directories(state_dir_.parent_path());
  child_ = std::make_unique<BackgroundChild>(argv);
  reader_ = std::thread([this] {
    while (!stop_.load()) {
      auto line = child_->read_line(std::chrono::milliseconds(100));
      if (!line) {
        // Nothing within the wait, or the output ended (then at once).
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      {
        std::lock_guard lock(mu_);
        lines_.push_back(std::move(*line));
      }
      arrived_.notify_all();
    }
  });
  // One listening line is expected per listener, plus a tls line naming the CA file when
  // private_ca is set without a certificate. With private_ca and plain both on, that makes 3.
  const int wanted = (tls ? 1 : 0) + (options.plain ? 1 : 0) + (options.private_ca && options.cert_file.empty() ? 1 : 0);
  for (int seen = 0; seen < wanted;) {
    auto line = next_line(std::chrono::seconds(20));
    if (!line) {
      // No destructor runs for an object whose constructor throws, and destroying a joinable
      // thread ends the program, so the reader is joined here first.
      stop_ = true;
      reader_.join();
      throw std::runtime_error("the relay did not start: " + child_->wait(std::chrono::seconds(5)).err);
    }
    if ((*line)["event"] == "tls") {
      ca_file_ = (*line)["ca_file"].get<std::string>();
      ++seen;
      continue;
    }
    if ((*line)["event"] != "listening") continue;
    const auto port = (*line)["port"].get<std::uint16_t>();
    ((*line)["scheme"] == "wss" ? tls_port_ : port_) = port;
    ++seen;
  }
}

TestRelay::~TestRelay() {
  stop_ = true;
  if (reader_.joinable()) reader_.join();
  if (child_) {
    child_->close_stdin();
    child_->wait(std::chrono::seconds(10));
  }
}

ChildResult TestRelay::terminate() {
  stop_ = true;
  if (reader_.joinable()) reader_.join();
  auto result = child_->stop(std::chrono::seconds(10));
  return result;
}

// SIGKILL cannot be caught, so the relay ends without any shutdown work of its own. The system
// call needs its :: prefix because this method hides the name.
void TestRelay::kill() {
  ::kill(child_->pid(), SIGKILL);
  stop_ = true;
  if (reader_.joinable()) reader_.join();
  child_->wait(std::chrono::seconds(10));
}

std::string TestRelay::log() const {
  std::ifstream in(state_dir_.parent_path() / (state_dir_.filename().string() + ".log"));
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string TestRelay::ws_url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }
std::string TestRelay::wss_url() const { return "wss://127.0.0.1:" + std::to_string(tls_port_) + "/ws"; }
std::string TestRelay::http_origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::optional<json> TestRelay::next_line(std::chrono::milliseconds timeout) {
  std::string line;
  {
    std::unique_lock lock(mu_);
    // The predicate returns at once if a line is already queued and ignores spurious wakeups.
    if (!arrived_.wait_for(lock, timeout, [&] { return !lines_.empty(); })) return std::nullopt;
    line = std::move(lines_.front());
    lines_.pop_front();
  }
  // With exceptions turned off, bad JSON comes back as a discarded value. It becomes a test
  // failure and an empty object, so callers do not mistake it for a timeout.
  json j = json::parse(line, nullptr, false);
  if (j.is_discarded()) {
    ADD_FAILURE() << "test relay wrote a line that is not JSON: " << line;
    return json::object();
  }
  // Recorded before a caller uses it, so events() also returns the ones that wait_event has
  // already handed out.
  if (j.contains("event")) all_.push_back(j);
  return j;
}

json TestRelay::command(const std::string& line) {
  child_->write_stdin(line + "\n");
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  for (;;) {
    // One deadline covers the whole wait. Recomputing the remainder stops a stream of events from
    // extending it: after 3 seconds of events, 17 are left.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto j = left.count() > 0 ? next_line(left) : std::nullopt;
    if (!j) {
      ADD_FAILURE() << "no reply from the test relay to: " << line;
      return json::object();
    }
    if (j->contains("reply")) {
      if ((*j)["reply"] != "ok") ADD_FAILURE() << "test relay refused '" << line << "': " << j->dump();
      return *j;
    }
    // Kept for a later wait_event, which would otherwise miss events that arrived ahead of the
    // reply.
    untaken_.push_back(std::move(*j));
  }
}

std::optional<json> TestRelay::wait_event(const std::string& name, const json& match,
                                          std::chrono::milliseconds timeout) {
  // Oldest first, and a match is removed, so two identical events satisfy two separate waits.
  for (auto it = untaken_.begin(); it != untaken_.end(); ++it) {
    if (matches(*it, name, match)) {
      json found = std::move(*it);
      untaken_.erase(it);
      return found;
    }
  }
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // With a timeout of zero, only the events already set aside are searched.
    if (left.count() <= 0) return std::nullopt;
    auto j = next_line(left);
    if (!j) return std::nullopt;
    if (!j->contains("event")) continue;
    if (matches(*j, name, match)) return j;
    untaken_.push_back(std::move(*j));
  }
}

std::vector<json> TestRelay::events(const std::string& name) {
  // A command's reply comes after every event written before it was read.
  command("sync");
  std::vector<json> out;
  for (const auto& e : all_) {
    if (e["event"] == name) out.push_back(e);
  }
  return out;
}

}  // namespace corvane_testkit
