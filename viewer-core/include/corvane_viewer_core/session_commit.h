// The rule by which a freshly built viewer session replaces the live one.
//
// Every connect attempt carries a generation number; a newer connect raises
// the current generation. A finished build may become the live session only
// when its generation is still current and the user still wants it; the
// compare and the store happen under the holder's one lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace corvane_viewer_core::session_commit {

// A mutex over the optional live session.
template <class Session>
struct SessionHolder {
  std::mutex mu;
  std::optional<Session> live;
};

// Stores `session` as the live one (dropping a previous one) and returns
// nothing when `my_generation` is current and `still_wanted` is set.
// Otherwise leaves the holder unchanged and hands `session` back for
// teardown: superseded by a newer connect, or disconnected meanwhile. Both
// flags are read under the holder's lock, so a disconnect that clears
// `still_wanted` under that lock either sees the committed session or
// keeps it from being committed.
template <class Session>
std::optional<Session> commit_session_if_current(SessionHolder<Session>& holder,
                                                 const std::atomic<std::uint64_t>& current_generation,
                                                 std::uint64_t my_generation, const std::atomic<bool>& still_wanted,
                                                 Session session) {
  std::lock_guard lock(holder.mu);
  if (current_generation.load() != my_generation || !still_wanted.load()) {
    return std::optional<Session>(std::move(session));
  }
  holder.live = std::move(session);
  return std::nullopt;
}

}  // namespace corvane_viewer_core::session_commit
