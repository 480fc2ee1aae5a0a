/*
 * Persists hosts, pairs, tokens, notices, sessions and uploads in one SQLite database and keeps
 * the stored upload bodies within a byte limit. open() creates the tables, compiles the write
 * statements and counts the upload bytes already stored; load() then reads everything except the
 * uploads into a snapshot, and apply() writes batches of changes, each batch as one transaction.
 * Those compiled statements and a running byte count are shared state that apply() relies on, so
 * open() must have succeeded first. The byte count changes only after a commit, which keeps it in
 * step with the table.
 */
#include "corvane_relay/io/sqlite_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <type_traits>

namespace corvane_relay::io {

namespace {

constexpr const char* SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS hosts(
  id TEXT PRIMARY KEY, name TEXT NOT NULL, platform TEXT NOT NULL, version TEXT NOT NULL,
  last_seen INTEGER NOT NULL, wake_known INTEGER NOT NULL, wake_capable INTEGER NOT NULL,
  mac TEXT NOT NULL, broadcast TEXT NOT NULL, site TEXT NOT NULL, readiness BLOB, inventory BLOB);
CREATE TABLE IF NOT EXISTS pairs(host TEXT NOT NULL, viewer TEXT NOT NULL, PRIMARY KEY(host, viewer));
CREATE TABLE IF NOT EXISTS tokens(digest TEXT PRIMARY KEY, host TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS notices(recipient TEXT NOT NULL, about TEXT NOT NULL, reason TEXT NOT NULL,
  PRIMARY KEY(recipient, about));
CREATE TABLE IF NOT EXISTS sessions(id TEXT PRIMARY KEY, host TEXT NOT NULL, viewer TEXT NOT NULL,
  started INTEGER NOT NULL, ended INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS upload_tokens(digest TEXT PRIMARY KEY, report_id TEXT NOT NULL, device TEXT NOT NULL,
  expires INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS uploads(seq INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, key TEXT NOT NULL,
  device TEXT NOT NULL, received INTEGER NOT NULL, content_type TEXT NOT NULL, body BLOB NOT NULL);
INSERT OR IGNORE INTO meta(key, value) VALUES('schema', '1');
)sql";

// SQLite keeps only the latest error per connection, so call this before any further statement
// runs on db.
std::string errmsg(sqlite3* db, const char* what) { return std::string(what) + ": " + sqlite3_errmsg(db); }

// A prepared statement, reset after every use.
class Stmt {
 public:
  Stmt() = default;
  // Finalizing a null handle does nothing, so a Stmt that was never prepared can be destroyed too.
  ~Stmt() { sqlite3_finalize(s_); }
  // A copy would finalize the same handle a second time.
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool prepare(sqlite3* db, const char* sql) { return sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s_, nullptr) == SQLITE_OK; }
  // Parameter numbers start at 1, unlike column numbers, which start at 0. SQLITE_TRANSIENT makes
  // SQLite copy the bytes, so v need not outlive the call.
  Stmt& text(int i, const std::string& v) {
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& blob(int i, const void* data, std::size_t n) {
    // An empty vector may hand over a null pointer, which SQLite would bind as NULL, and
    // uploads.body is NOT NULL. The non-null pointer with length 0 stores an empty blob instead.
    sqlite3_bind_blob64(s_, i, n == 0 ? "" : data, n, SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& integer(int i, std::int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  // Runs a statement that returns no rows.
  bool run() {
    const int rc = sqlite3_step(s_);
    // Reset and clear happen on failure as well, so the next use starts fresh and no value from
    // this call leaks into it. A DELETE that matches no row still ends in SQLITE_DONE and counts
    // as success.
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
    return rc == SQLITE_DONE;
  }
  // For statements that return rows: the caller steps the handle and must reset it, as apply()
  // does with oldest_upload.
  sqlite3_stmt* get() { return s_; }

 private:
  sqlite3_stmt* s_ = nullptr;
};

// Turns NULL into an empty string. The text is fetched before its byte count because fetching may
// convert the value, and using the count keeps any embedded NUL bytes.
std::string column_text(sqlite3_stmt* s, int i) {
  const auto* p = sqlite3_column_text(s, i);
  return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p),
                                                    static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
}

store::Bytes column_blob(sqlite3_stmt* s, int i) {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, i));
  const auto n = static_cast<std::size_t>(sqlite3_column_bytes(s, i));
  // SQLite returns a null pointer for a zero-length blob as well as for NULL, so both come back as
  // empty Bytes.
  return p == nullptr ? store::Bytes() : store::Bytes(p, p + n);
}

bool exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

}  // namespace

// Holds the statements compiled once by prepare() and reused by each apply() call.
struct SqliteStore::Statements {
  Stmt put_host, delete_host, put_pair, delete_pair, put_token, put_notice, delete_notice, put_session,
      delete_session, put_upload_token, delete_upload_token, put_upload, oldest_upload, delete_upload;
};

SqliteStore::SqliteStore(sqlite3* db, std::uint64_t max_upload_bytes)
    : db_(db), max_upload_bytes_(max_upload_bytes), st_(std::make_unique<Statements>()) {}

SqliteStore::~SqliteStore() {
  // The statements must be finalized first, since sqlite3_close refuses to close a connection that
  // still has live ones.
  st_.reset();
  if (db_ != nullptr) sqlite3_close(db_);
}

// Returns a ready store or an error text. SQLITE_OPEN_NOMUTEX turns off SQLite's own locking for
// the connection, so two threads must not use one store at the same time.
std::expected<std::unique_ptr<SqliteStore>, std::string> SqliteStore::open(const std::filesystem::path& path,
                                                                           std::uint64_t max_upload_bytes) {
  // The file is private before SQLite writes anything into it.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("open " + path.string() + ": " + std::strerror(errno));
  ::fchmod(fd, 0600);
  ::close(fd);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    // A failed open usually still yields a handle. It carries the message, which is copied out
    // before the handle is closed.
    std::string e = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return std::unexpected("open " + path.string() + ": " + e);
  }
  // From here the store owns db, so the early returns below close it through the destructor.
  std::unique_ptr<SqliteStore> s(new SqliteStore(db, max_upload_bytes));
  // Waits up to 5000 ms for a lock held by another connection. It is set first so that it also
  // covers the statements that follow.
  sqlite3_busy_timeout(db, 5000);
  if (!exec(db, "PRAGMA journal_mode=WAL") || !exec(db, "PRAGMA synchronous=NORMAL") || !exec(db, SCHEMA)) {
    return std::unexpected(errmsg(db, "prepare the database"));
  }
  // Must come after SCHEMA has run, because compiling a statement fails if its table does not
  // exist.
  if (auto p = s->prepare(); !p) return std::unexpected(p.error());
  sqlite3_stmt* sum = nullptr;
  // Rebuilds the byte count from the table. COALESCE gives 0 for an empty table, where SUM alone
  // would give NULL.
  if (sqlite3_prepare_v2(db, "SELECT COALESCE(SUM(length(body)), 0) FROM uploads", -1, &sum, nullptr) == SQLITE_OK &&
      sqlite3_step(sum) == SQLITE_ROW) {
    s->upload_bytes_ = static_cast<std::uint64_t>(sqlite3_column_int64(sum, 0));
  }
  sqlite3_finalize(sum);
  return s;
}

// Stops at the first statement that fails to compile. REPLACE rewrites the whole row, so those
// statements must supply each column they want to keep; pairs use IGNORE because the two key
// columns are the entire row and a duplicate has nothing to update.
std::expected<void, std::string> SqliteStore::prepare() {
  struct {
    Stmt* stmt;
    const char* sql;
  } all[] = {
      {&st_->put_host,
       "INSERT OR REPLACE INTO hosts(id, name, platform, version, last_seen, wake_known, wake_capable, mac, broadcast, "
       "site, readiness, inventory) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)"},
      {&st_->delete_host, "DELETE FROM hosts WHERE id = ?1"},
      {&st_->put_pair, "INSERT OR IGNORE INTO pairs(host, viewer) VALUES(?1, ?2)"},
      {&st_->delete_pair, "DELETE FROM pairs WHERE host = ?1 AND viewer = ?2"},
      {&st_->put_token, "INSERT OR REPLACE INTO tokens(digest, host) VALUES(?1, ?2)"},
      {&st_->put_notice, "INSERT OR REPLACE INTO notices(recipient, about, reason) VALUES(?1, ?2, ?3)"},
      {&st_->delete_notice, "DELETE FROM notices WHERE recipient = ?1 AND about = ?2"},
      {&st_->put_session,
       "INSERT OR REPLACE INTO sessions(id, host, viewer, started, ended) VALUES(?1, ?2, ?3, ?4, ?5)"},
      {&st_->delete_session, "DELETE FROM sessions WHERE id = ?1"},
      {&st_->put_upload_token,
       "INSERT OR REPLACE INTO upload_tokens(digest, report_id, device, expires) VALUES(?1, ?2, ?3, ?4)"},
      {&st_->delete_upload_token, "DELETE FROM upload_tokens WHERE digest = ?1"},
      {&st_->put_upload,
       "INSERT INTO uploads(kind, key, device, received, content_type, body) VALUES(?1, ?2, ?3, ?4, ?5, ?6)"},
      {&st_->oldest_upload, "SELECT seq, length(body) FROM uploads ORDER BY seq LIMIT 1"},
      {&st_->delete_upload, "DELETE FROM uploads WHERE seq = ?1"},
  };
  for (auto& [stmt, sql] : all) {
    if (!stmt->prepare(db_, sql)) return std::unexpected(errmsg(db_, "prepare a statement"));
  }
  return {};
}

std::expected<store::Snapshot, std::string> SqliteStore::load() {
  store::Snapshot snap;
  // Runs one query and passes each row to the callback. Only SQLITE_DONE counts as success, so an
  // error halfway through is not mistaken for the end of the rows.
  auto each = [&](const char* sql, auto row) -> bool {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) return false;
    int rc = 0;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) row(s);
    sqlite3_finalize(s);
    return rc == SQLITE_DONE;
  };
  // The && chain stops at the first failed query, and the partly filled snapshot is then
  // discarded. The column numbers in each callback follow the order of its SELECT list, so change
  // both together.
  const bool good =
      each("SELECT id, name, platform, version, last_seen, wake_known, wake_capable, mac, broadcast, site, readiness, "
           "inventory FROM hosts",
           [&](sqlite3_stmt* s) {
             store::HostRow h;
             h.id = column_text(s, 0);
             h.name = column_text(s, 1);
             h.platform = column_text(s, 2);
             h.version = column_text(s, 3);
             h.last_seen_unix = static_cast<std::uint64_t>(sqlite3_column_int64(s, 4));
             h.wake_known = sqlite3_column_int(s, 5) != 0;
             h.wake_capable = sqlite3_column_int(s, 6) != 0;
             h.mac = column_text(s, 7);
             h.broadcast = column_text(s, 8);
             h.site = column_text(s, 9);
             h.readiness = column_blob(s, 10);
             h.inventory = column_blob(s, 11);
             snap.hosts.push_back(std::move(h));
           }) &&
      each("SELECT host, viewer FROM pairs",
           [&](sqlite3_stmt* s) { snap.pairs.push_back({column_text(s, 0), column_text(s, 1)}); }) &&
      each("SELECT digest, host FROM tokens",
           [&](sqlite3_stmt* s) { snap.tokens.push_back({column_text(s, 0), column_text(s, 1)}); }) &&
      each("SELECT recipient, about, reason FROM notices",
           [&](sqlite3_stmt* s) {
             snap.notices.push_back({column_text(s, 0), column_text(s, 1), column_text(s, 2)});
           }) &&
      each("SELECT id, host, viewer, started, ended FROM sessions",
           [&](sqlite3_stmt* s) {
             snap.sessions.push_back({column_text(s, 0), column_text(s, 1), column_text(s, 2),
                                      static_cast<std::uint64_t>(sqlite3_column_int64(s, 3)),
                                      static_cast<std::uint64_t>(sqlite3_column_int64(s, 4))});
           }) &&
      each("SELECT digest, report_id, device, expires FROM upload_tokens", [&](sqlite3_stmt* s) {
        snap.upload_tokens.push_back({column_text(s, 0), column_text(s, 1), column_text(s, 2),
                                      static_cast<std::uint64_t>(sqlite3_column_int64(s, 3))});
      });
  if (!good) return std::unexpected(errmsg(db_, "read the database"));
  return snap;
}

// Writes all changes or none, in the order given. An empty batch succeeds without touching the
// database.
std::expected<void, std::string> SqliteStore::apply(std::span<const store::Change> changes, bool durable) {
  if (changes.empty()) return {};
  // The mode stays on the connection, so it is set anew for each batch, and before BEGIN because
  // SQLite does not allow changing it inside a transaction. With WAL, FULL syncs the log at each
  // commit, while NORMAL can lose the latest commits on power loss.
  if (!exec(db_, durable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL")) {
    return std::unexpected(errmsg(db_, "set the sync mode"));
  }
  // IMMEDIATE takes the write lock up front, so waiting for another writer happens here and not in
  // the middle of the batch.
  if (!exec(db_, "BEGIN IMMEDIATE")) return std::unexpected(errmsg(db_, "begin a transaction"));
  std::uint64_t added = 0;
  bool good = true;
  for (const auto& change : changes) {
    // Each branch is chosen at compile time from the change's type, and its parameter numbers must
    // match the SQL in prepare().
    good = std::visit(
        [&](const auto& c) -> bool {
          using T = std::decay_t<decltype(c)>;
          auto& s = *st_;
          if constexpr (std::is_same_v<T, store::PutHost>) {
            const auto& h = c.row;
            return s.put_host.text(1, h.id)
                .text(2, h.name)
                .text(3, h.platform)
                .text(4, h.version)
                .integer(5, static_cast<std::int64_t>(h.last_seen_unix))
                .integer(6, h.wake_known)
                .integer(7, h.wake_capable)
                .text(8, h.mac)
                .text(9, h.broadcast)
                .text(10, h.site)
                .blob(11, h.readiness.data(), h.readiness.size())
                .blob(12, h.inventory.data(), h.inventory.size())
                .run();
          } else if constexpr (std::is_same_v<T, store::DeleteHost>) {
            return s.delete_host.text(1, c.id).run();
          } else if constexpr (std::is_same_v<T, store::PutPair>) {
            return s.put_pair.text(1, c.row.host).text(2, c.row.viewer).run();
          } else if constexpr (std::is_same_v<T, store::DeletePair>) {
            return s.delete_pair.text(1, c.row.host).text(2, c.row.viewer).run();
          } else if constexpr (std::is_same_v<T, store::PutToken>) {
            return s.put_token.text(1, c.row.digest).text(2, c.row.host).run();
          } else if constexpr (std::is_same_v<T, store::PutNotice>) {
            return s.put_notice.text(1, c.row.to).text(2, c.row.about).text(3, c.row.reason).run();
          } else if constexpr (std::is_same_v<T, store::DeleteNotice>) {
            return s.delete_notice.text(1, c.to).text(2, c.about).run();
          } else if constexpr (std::is_same_v<T, store::PutSession>) {
            return s.put_session.text(1, c.row.id)
                .text(2, c.row.host)
                .text(3, c.row.viewer)
                .integer(4, static_cast<std::int64_t>(c.row.started_unix_ms))
                .integer(5, static_cast<std::int64_t>(c.row.ended_unix_ms))
                .run();
          } else if constexpr (std::is_same_v<T, store::DeleteSession>) {
            return s.delete_session.text(1, c.id).run();
          } else if constexpr (std::is_same_v<T, store::PutUploadToken>) {
            return s.put_upload_token.text(1, c.row.digest)
                .text(2, c.row.report_id)
                .text(3, c.row.device)
                .integer(4, static_cast<std::int64_t>(std::min<std::uint64_t>(c.row.expires_unix_ms, INT64_MAX)))
                .run();
          } else if constexpr (std::is_same_v<T, store::DeleteUploadToken>) {
            return s.delete_upload_token.text(1, c.digest).run();
          } else {
            // Takes any type not named above, which must have an upload member to compile. The
            // body size is added up here so that the trimming below sees the whole batch.
            const auto& u = c.upload;
            added += u.body.size();
            return s.put_upload.text(1, u.kind)
                .text(2, u.key)
                .text(3, u.device)
                .integer(4, static_cast<std::int64_t>(u.received_unix_ms))
                .text(5, u.content_type)
                .blob(6, u.body.data(), u.body.size())
                .run();
          }
        },
        change);
    if (!good) break;
  }
  // The oldest uploads make room for the new ones.
  std::uint64_t total = upload_bytes_ + added;
  // With a limit of 100, 90 bytes stored and 30 added, total is 120; deleting an oldest upload of
  // 25 brings it to 95 and the loop ends. New rows are candidates too, so a body larger than the
  // limit is itself removed before the commit. Any non-empty batch trims, even one without
  // uploads, for example after reopening with a lower limit.
  while (good && total > max_upload_bytes_) {
    sqlite3_stmt* q = st_->oldest_upload.get();
    if (sqlite3_step(q) != SQLITE_ROW) {
      sqlite3_reset(q);
      break;
    }
    // Both columns are read before the reset, which invalidates them.
    const auto seq = sqlite3_column_int64(q, 0);
    const auto len = static_cast<std::uint64_t>(sqlite3_column_int64(q, 1));
    sqlite3_reset(q);
    good = st_->delete_upload.integer(1, seq).run();
    // The min keeps the unsigned total from wrapping below zero.
    total -= std::min(total, len);
  }
  if (!good) {
    // Copied before ROLLBACK, which would replace the message. The rollback also undoes any
    // deletions made for room.
    std::string e = errmsg(db_, "write the database");
    exec(db_, "ROLLBACK");
    return std::unexpected(e);
  }
  if (!exec(db_, "COMMIT")) {
    std::string e = errmsg(db_, "commit");
    exec(db_, "ROLLBACK");
    return std::unexpected(e);
  }
  // Set only once the commit has succeeded, so a rolled-back batch leaves the old count, which
  // still matches the table.
  upload_bytes_ = total;
  return {};
}

// Returns the number of uploads, then their bytes. The count is queried afresh and stays 0 if the
// query fails, while the bytes come from the running count without reading the table.
std::pair<std::uint64_t, std::uint64_t> SqliteStore::upload_totals() {
  std::pair<std::uint64_t, std::uint64_t> out{0, upload_bytes_};
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT COUNT(*) FROM uploads", -1, &s, nullptr) == SQLITE_OK &&
      sqlite3_step(s) == SQLITE_ROW) {
    out.first = static_cast<std::uint64_t>(sqlite3_column_int64(s, 0));
  }
  sqlite3_finalize(s);
  return out;
}

}  // namespace corvane_relay::io
