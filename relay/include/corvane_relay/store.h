// What the relay keeps across restarts, as rows, and the interface of the
// place that keeps them. The engine reads everything once at start
// (`load`) and hands every later change to `apply` in batches; the SQLite
// store (io/sqlite_store.h) writes each batch in one transaction, and
// MemoryStore keeps the rows in memory for tests.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "corvane_proto/codec.h"

namespace corvane_relay::store {

using corvane_proto::Bytes;

// A host as the device list shows it while it is offline.
struct HostRow {
  std::string id, name, platform, version;
  std::uint64_t last_seen_unix = 0;
  // Wake facts of MSG_WAKE_INFO.
  bool wake_known = false;
  bool wake_capable = false;
  std::string mac, broadcast, site;
  Bytes readiness;  // the checks array as MessagePack; empty when never sent
  Bytes inventory;  // the HOST_INVENTORY value as MessagePack; empty when never sent

  friend bool operator==(const HostRow&, const HostRow&) = default;
};

struct PairRow {
  std::string host, viewer;
  friend bool operator==(const PairRow&, const PairRow&) = default;
};

// An agent token the relay minted for a host, kept as the hex SHA-256 of
// the token: the token itself is never stored.
struct TokenRow {
  std::string digest;
  std::string host;
  friend bool operator==(const TokenRow&, const TokenRow&) = default;
};

// An unpair notice waiting for its addressee's acknowledgement.
struct NoticeRow {
  std::string to, about, reason;
  friend bool operator==(const NoticeRow&, const NoticeRow&) = default;
};

// A relayed session (ended_unix_ms 0 while it runs).
struct SessionRow {
  std::string id, host, viewer;
  std::uint64_t started_unix_ms = 0;
  std::uint64_t ended_unix_ms = 0;
  friend bool operator==(const SessionRow&, const SessionRow&) = default;
};

// The credential of one evidence upload (hex SHA-256 of the token).
struct UploadTokenRow {
  std::string digest;
  std::string report_id;
  std::string device;  // the device asked for its evidence
  std::uint64_t expires_unix_ms = 0;
  friend bool operator==(const UploadTokenRow&, const UploadTokenRow&) = default;
};

// A received upload: a problem report, an evidence section or a connection
// summary, with the id it was posted under.
struct Upload {
  std::string kind;  // "report", "evidence" or "summary"
  std::string key;   // report id or session id
  std::string device;
  std::uint64_t received_unix_ms = 0;
  std::string content_type;
  std::string body;
};

struct Snapshot {
  std::vector<HostRow> hosts;
  std::vector<PairRow> pairs;
  std::vector<TokenRow> tokens;
  std::vector<NoticeRow> notices;
  std::vector<SessionRow> sessions;
  std::vector<UploadTokenRow> upload_tokens;
};

struct PutHost { HostRow row; };
struct DeleteHost { std::string id; };
struct PutPair { PairRow row; };
struct DeletePair { PairRow row; };
struct PutToken { TokenRow row; };
struct PutNotice { NoticeRow row; };
struct DeleteNotice { std::string to, about; };
struct PutSession { SessionRow row; };
struct DeleteSession { std::string id; };
struct PutUploadToken { UploadTokenRow row; };
struct DeleteUploadToken { std::string digest; };
struct PutUpload { Upload upload; };

using Change = std::variant<PutHost, DeleteHost, PutPair, DeletePair, PutToken, PutNotice, DeleteNotice, PutSession,
                            DeleteSession, PutUploadToken, DeleteUploadToken, PutUpload>;

class Store {
 public:
  virtual ~Store() = default;
  // Every row kept.
  virtual std::expected<Snapshot, std::string> load() = 0;
  // Applies the changes in order, all or none. With `durable` they are on
  // disk when this returns (a power cut keeps them); without, a crash of
  // the process keeps them and a power cut may lose the latest batches.
  virtual std::expected<void, std::string> apply(std::span<const Change> changes, bool durable) = 0;
};

// The rows in memory; uploads are counted, not kept.
class MemoryStore final : public Store {
 public:
  std::expected<Snapshot, std::string> load() override;
  std::expected<void, std::string> apply(std::span<const Change> changes, bool durable) override;

  // Makes every later apply fail with `error` (none: succeed again).
  void fail_with(std::string error) { failure_ = std::move(error); }
  std::size_t uploads() const { return uploads_; }
  std::size_t durable_batches() const { return durable_batches_; }

 private:
  std::map<std::string, HostRow> hosts_;
  std::map<std::pair<std::string, std::string>, PairRow> pairs_;
  std::map<std::string, TokenRow> tokens_;
  std::map<std::pair<std::string, std::string>, NoticeRow> notices_;
  std::map<std::string, SessionRow> sessions_;
  std::map<std::string, UploadTokenRow> upload_tokens_;
  std::size_t uploads_ = 0;
  std::size_t durable_batches_ = 0;
  std::string failure_;
};

}  // namespace corvane_relay::store
