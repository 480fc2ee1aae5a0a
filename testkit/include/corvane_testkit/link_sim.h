// A seeded link simulator for whole runs in virtual time: one direction of
// a connection that delays, reorders, loses and duplicates frames, with a
// log of every frame sent. Times are whole milliseconds of the test's own
// clock; the same seed gives the same run.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <vector>

namespace corvane_testkit {

struct SimFrame {
  std::uint8_t type = 0;
  std::vector<std::uint8_t> body;
};

struct LinkParams {
  double loss = 0;       // of the frames `disturbs` names
  double duplicate = 0;  // of the frames `disturbs` names
  std::uint64_t min_delay = 1;
  std::uint64_t max_delay = 1;
  // The frame types loss and duplication apply to; empty: every type. Delay
  // applies to all.
  std::function<bool(std::uint8_t type)> disturbs;
};

// One direction of the link.
class SimLink {
 public:
  SimLink(LinkParams p, std::uint64_t seed) : p_(std::move(p)), rng_(seed) {}

  // The test's own drop rule, asked before the random one.
  std::function<bool(const SimFrame&, std::uint64_t now)> drop;

  void send(std::uint64_t now, SimFrame f) {
    log.push_back({now, f});
    if (drop && drop(f, now)) return;
    const bool disturbed = !p_.disturbs || p_.disturbs(f.type);
    if (disturbed && chance(p_.loss)) return;
    const int copies = disturbed && chance(p_.duplicate) ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
      std::uniform_int_distribution<std::uint64_t> delay(p_.min_delay, p_.max_delay);
      in_transit_.emplace(now + delay(rng_), f);
    }
  }

  // The frames due by `now`, in arrival order (ties in sending order).
  std::vector<SimFrame> due(std::uint64_t now) {
    std::vector<SimFrame> out;
    auto end = in_transit_.upper_bound(now);
    for (auto it = in_transit_.begin(); it != end; ++it) out.push_back(std::move(it->second));
    in_transit_.erase(in_transit_.begin(), end);
    return out;
  }
  bool empty() const { return in_transit_.empty(); }

  struct Sent {
    std::uint64_t at;
    SimFrame frame;
  };
  std::vector<Sent> log;

 private:
  bool chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

  LinkParams p_;
  std::mt19937_64 rng_;
  std::multimap<std::uint64_t, SimFrame> in_transit_;
};

}  // namespace corvane_testkit
