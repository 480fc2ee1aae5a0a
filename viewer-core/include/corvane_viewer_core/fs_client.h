// The viewer's client of the host's file-system messages: roots, listings,
// pulls, creates and removals.
//
// Pure bookkeeping, no I/O and no clock: a request is checked against the
// host's file-capability byte and the limit of 8 outstanding requests, gets
// a request id (1, 2, ..., 4294967295, 1, ...), is encoded and remembered;
// the owner seals and sends the body. Answers are matched back by request id
// alone and become FsEvent values; requests without an answer time out
// (12 s, pulls 600 s: the host hashes a whole file before it offers it).
// Every outstanding request leaves exactly once: answer, shape mismatch,
// host error, pull resolution, time-out or reset.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane_core/instant.h"
#include "corvane_proto/codec.h"
#include "corvane_proto/fs.h"
#include "corvane_viewer_core/fs_frame.h"

namespace corvane_viewer_core::fs_client {

inline constexpr std::string_view LOG_TARGET = "corvane_viewer_core::fs_client";

using corvane_core::clock::Instant;

inline constexpr std::size_t MAX_OUTSTANDING = 8;
inline constexpr std::chrono::seconds FS_REQUEST_TIMEOUT{12};
// A pull is answered by the host's offer, which comes only once the host
// has hashed the whole file.
inline constexpr std::chrono::seconds FS_PULL_TIMEOUT{600};

// Host file-capability bits the client reads.
inline constexpr std::uint8_t CAP_BROWSE = 0x04;
inline constexpr std::uint8_t FS_WRITE = 0x10;
inline constexpr std::uint8_t FS_DELETE = 0x20;

struct Pending {
  struct Roots {
    Instant sent_at{};
  };
  struct List {
    std::string root_id, rel_path;
    Instant sent_at{};
  };
  struct Pull {
    std::string root_id;
    Instant sent_at{};
    std::uint32_t xfer_id = 0;
  };
  struct Create {
    std::string root_id, rel_path;
    Instant sent_at{};
    std::uint8_t kind = 0;
  };
  struct Delete {
    std::string root_id, rel_path;
    Instant sent_at{};
  };
  std::variant<Roots, List, Pull, Create, Delete> value;

  Instant sent_at() const noexcept;
  // The transfer id of a pull.
  std::optional<std::uint32_t> pull_xfer_id() const noexcept;
};

// An accepted request, for the owner to seal and send.
struct FsRequestFrame {
  std::uint32_t req_id = 0;
  std::uint8_t msg_type = 0;  // 72, 74, 76, 78 or 93
  corvane_proto::Bytes body;
};

enum class FsRequestError : std::uint8_t {
  Unsupported = 0,
  NoFileCap = 1,  // the owner's refusal; the client never gives it
  NoWriteCap = 2,
  NoDeleteCap = 3,
  Busy = 4,
  BadPath = 5,
};

struct FsEvent {
  struct Roots {
    std::uint32_t req_id = 0;
    std::vector<corvane_proto::fs::FsRoot> roots;
    friend bool operator==(const Roots&, const Roots&) = default;
  };
  struct Listing {
    std::uint32_t req_id = 0;
    std::string root_id, rel_path;  // of the request
    std::vector<corvane_proto::fs::FsEntry> entries;
    std::string next_cursor;
    bool truncated = false;
    friend bool operator==(const Listing&, const Listing&) = default;
  };
  struct Error {
    std::uint32_t req_id = 0;
    std::uint8_t code = 0;  // an FsErrorCode
    std::string detail;
    // The transfer id when the request was a pull: its transfer will never come.
    std::optional<std::uint32_t> pull_xfer_id;
    friend bool operator==(const Error&, const Error&) = default;
  };
  struct Created {
    std::uint32_t req_id = 0;
    std::string created_name;
    friend bool operator==(const Created&, const Created&) = default;
  };
  struct Deleted {
    std::uint32_t req_id = 0;
    std::string root_id, rel_path;  // of the request
    std::uint8_t outcome = 0;       // 1 means removed
    friend bool operator==(const Deleted&, const Deleted&) = default;
  };
  struct TimedOut {
    std::uint32_t req_id = 0;
    std::optional<std::uint32_t> pull_xfer_id;  // as in Error
    friend bool operator==(const TimedOut&, const TimedOut&) = default;
  };
  std::variant<Roots, Listing, Error, Created, Deleted, TimedOut> value;
  friend bool operator==(const FsEvent&, const FsEvent&) = default;
};

using RequestResult = std::expected<FsRequestFrame, FsRequestError>;

class FsClient {
 public:
  FsClient(std::string session_id, std::uint8_t caps) : session_id_(std::move(session_id)), caps_(caps) {}

  RequestResult request_roots(Instant now);
  // One page of a folder: an empty cursor for the first, else the previous
  // listing's next_cursor.
  RequestResult request_list(std::string root_id, std::string rel_path, std::string cursor, Instant now);
  // Asks the host to offer the file under `xfer_id` (minted by the transfer engine).
  RequestResult request_pull(std::string root_id, std::string rel_path, std::uint32_t xfer_id, Instant now);
  // kind 1 a folder, 2 an empty file (any other kind is BadPath).
  RequestResult request_create(std::string root_id, std::string rel_path, std::uint8_t kind, Instant now);
  RequestResult request_delete(std::string root_id, std::string rel_path, Instant now);

  // An answer of the host; requests arriving here are ignored.
  std::optional<FsEvent> on_frame(const fs_frame::FsFrame& frame);
  // The requests without an answer in time, in ascending request id.
  std::vector<FsEvent> on_tick(Instant now);

  bool owns_pull(std::uint32_t xfer_id) const;
  // Takes the first outstanding pull of `xfer_id` (its offer came) and gives its request id.
  std::optional<std::uint32_t> resolve_pull(std::uint32_t xfer_id);
  // Forgets every outstanding request, without events.
  void reset() { outstanding_.clear(); }

  // The host's file-capability byte, written by the owner.
  void set_caps(std::uint8_t caps) noexcept { caps_ = caps; }
  std::uint8_t caps() const noexcept { return caps_; }
  const std::string& session_id() const noexcept { return session_id_; }
  std::size_t outstanding() const noexcept { return outstanding_.size(); }
  const std::map<std::uint32_t, Pending>& pending() const noexcept { return outstanding_; }
  std::uint32_t next_req_id() const noexcept { return next_req_id_; }
  // Tests start the counter elsewhere to see it wrap (0 is never used).
  void set_next_req_id(std::uint32_t id) noexcept { next_req_id_ = id == 0 ? 1 : id; }

 private:
  std::optional<FsRequestError> check(std::uint8_t required, FsRequestError missing) const;
  std::uint32_t take_id() noexcept;

  std::string session_id_;
  std::map<std::uint32_t, Pending> outstanding_;
  std::uint32_t next_req_id_ = 1;
  std::uint8_t caps_ = 0;
};

}  // namespace corvane_viewer_core::fs_client
