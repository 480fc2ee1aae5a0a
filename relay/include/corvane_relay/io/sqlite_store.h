// The relay's state in one SQLite database ("relay.db" in its state
// folder): every batch of changes is one transaction (WAL journal), so a
// kill at any moment leaves the database as it was before or after a
// batch; durable batches (pairings, tokens, notices) are synced to disk
// before apply returns. Uploads beyond max_upload_bytes push the oldest out.
#pragma once

#include <filesystem>
#include <memory>

#include "corvane_relay/store.h"

struct sqlite3;

namespace corvane_relay::io {

class SqliteStore final : public store::Store {
 public:
  // Opens (creating when missing, mode 0600) the database at `path`.
  static std::expected<std::unique_ptr<SqliteStore>, std::string> open(const std::filesystem::path& path,
                                                                       std::uint64_t max_upload_bytes);
  ~SqliteStore() override;
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  std::expected<store::Snapshot, std::string> load() override;
  std::expected<void, std::string> apply(std::span<const store::Change> changes, bool durable) override;

  // The uploads kept: count and bytes.
  std::pair<std::uint64_t, std::uint64_t> upload_totals();

  struct Statements;

 private:
  SqliteStore(sqlite3* db, std::uint64_t max_upload_bytes);
  std::expected<void, std::string> prepare();

  sqlite3* db_ = nullptr;
  std::uint64_t max_upload_bytes_;
  std::uint64_t upload_bytes_ = 0;
  std::unique_ptr<Statements> st_;
};

}  // namespace corvane_relay::io
