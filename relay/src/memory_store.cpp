/*
 * A store that keeps its rows in keyed maps in memory. apply replays a batch of changes onto the
 * maps and load copies the rows into a snapshot, so a new engine can read back what an earlier one
 * applied. It can also be made to refuse writes, and it counts durable batches and uploads.
 */
#include "corvane_relay/store.h"

#include <type_traits>

namespace corvane_relay::store {

std::expected<Snapshot, std::string> MemoryStore::load() {
  Snapshot s;
  for (const auto& [k, v] : hosts_) s.hosts.push_back(v);
  for (const auto& [k, v] : pairs_) s.pairs.push_back(v);
  for (const auto& [k, v] : tokens_) s.tokens.push_back(v);
  for (const auto& [k, v] : notices_) s.notices.push_back(v);
  for (const auto& [k, v] : sessions_) s.sessions.push_back(v);
  for (const auto& [k, v] : upload_tokens_) s.upload_tokens.push_back(v);
  return s;
}

// The refusal comes before the loop, so a refused batch changes no row and raises no counter. A
// put replaces the row under the same key, and deleting an absent key does nothing.
std::expected<void, std::string> MemoryStore::apply(std::span<const Change> changes, bool durable) {
  if (!failure_.empty()) return std::unexpected(failure_);
  for (const auto& change : changes) {
    std::visit(
        [this](const auto& c) {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, PutHost>) {
            hosts_[c.row.id] = c.row;
          } else if constexpr (std::is_same_v<T, DeleteHost>) {
            hosts_.erase(c.id);
          } else if constexpr (std::is_same_v<T, PutPair>) {
            pairs_[{c.row.host, c.row.viewer}] = c.row;
          } else if constexpr (std::is_same_v<T, DeletePair>) {
            pairs_.erase({c.row.host, c.row.viewer});
          } else if constexpr (std::is_same_v<T, PutToken>) {
            tokens_[c.row.digest] = c.row;
          } else if constexpr (std::is_same_v<T, PutNotice>) {
            notices_[{c.row.to, c.row.about}] = c.row;
          } else if constexpr (std::is_same_v<T, DeleteNotice>) {
            notices_.erase({c.to, c.about});
          } else if constexpr (std::is_same_v<T, PutSession>) {
            sessions_[c.row.id] = c.row;
          } else if constexpr (std::is_same_v<T, DeleteSession>) {
            sessions_.erase(c.id);
          } else if constexpr (std::is_same_v<T, PutUploadToken>) {
            upload_tokens_[c.row.digest] = c.row;
          } else if constexpr (std::is_same_v<T, DeleteUploadToken>) {
            upload_tokens_.erase(c.digest);
          } else if constexpr (std::is_same_v<T, PutUpload>) {
            // Only counted: the upload itself is not kept, and load does not return it.
            ++uploads_;
          }
        },
        change);
  }
  // One per call, whatever the number of changes.
  if (durable) ++durable_batches_;
  return {};
}

}  // namespace corvane_relay::store
