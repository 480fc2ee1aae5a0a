// The file-system messages: browsing the folders a host shares, asking it to
// send a file, creating and deleting entries.
//
// Ten sealed session messages, requests from viewer to host and answers
// back, each body a positional MessagePack array. Every answer repeats the
// request's session id and request id. File bytes never travel here: a pull
// request names the blob transfer id under which the host then offers the
// file (see blob.h).
//
// Encoders turn a record into body bytes, decoders body bytes into a record;
// both are pure and know nothing of frames, sealing or sessions. Decoders
// check the elements in a fixed order and return the first failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane_proto/codec.h"

namespace corvane_proto::fs {

// ---------------------------------------------------------------- limits

inline constexpr std::size_t MAX_ROOT_ID_BYTES = 64;
inline constexpr std::size_t MAX_ROOT_DISPLAY_BYTES = 512;
inline constexpr std::size_t MAX_ROOTS = 64;
inline constexpr std::size_t MAX_REL_PATH_BYTES = 1024;
inline constexpr std::size_t MAX_NAME_BYTES = 255;  // path component, entry name, created name
inline constexpr std::size_t MAX_CURSOR_BYTES = 512;
inline constexpr std::size_t MAX_LIST_ENTRIES = 4096;
inline constexpr std::size_t MAX_LIST_BODY_BYTES = 56000;
inline constexpr std::uint64_t MAX_ENTRY_SIZE = std::uint64_t{1} << 45;
inline constexpr std::size_t MAX_ERROR_DETAIL_BYTES = 512;

// ---------------------------------------------------------------- vocabulary

enum class FsRootKind : std::uint8_t { Home = 1, Volume = 2, WellKnown = 3, Removable = 4 };

enum class FsEntryKind : std::uint8_t { File = 1, Dir = 2, Symlink = 3, Other = 4 };

// Bits of FsEntry::flags. Other bits travel unchanged.
namespace entry_flags {
inline constexpr std::uint16_t HIDDEN = 0x01;
inline constexpr std::uint16_t READ_ONLY = 0x02;
inline constexpr std::uint16_t UNREADABLE = 0x04;
inline constexpr std::uint16_t SYMLINK_OUTSIDE_ROOT = 0x08;  // listed, never followed
}  // namespace entry_flags

enum class FsCreateKind : std::uint8_t { Dir = 1, EmptyFile = 2 };

// Only Deleted means the entry was removed.
enum class FsDeleteOutcome : std::uint8_t {
  Deleted = 1,
  RefusedNotServed = 2,         // the host removes only files it has itself sent
  RefusedNotEmpty = 3,
  RefusedSettingOff = 4,        // removal by a controller is switched off
  RefusedTrashUnavailable = 5,
};

// The log word of an outcome ("deleted", "refused_not_served", ...);
// "unknown" for a value outside 1 to 5.
std::string_view outcome_word(FsDeleteOutcome outcome) noexcept;

enum class FsErrorCode : std::uint8_t {
  NotFound = 1,
  PermissionDenied = 2,
  NotADirectory = 3,
  OutsideRoot = 4,
  IoError = 5,
  TooLarge = 6,
  NoInteractiveUser = 7,
  DisabledBySetting = 8,
  ViewOnlySession = 9,
  Unsupported = 10,
  Busy = 11,
};

// What a root id, relative path or entry name check found.
enum class FsPathFault : std::uint8_t {
  Slash = 0,
  DotDot = 1,
  Dot = 2,
  Empty = 3,
  Nul = 4,
  Backslash = 5,
  Colon = 6,
  Tilde = 7,
  Control = 8,
  PathTooLong = 9,
  TooLong = 10,
};

std::string_view fault_name(FsPathFault fault) noexcept;

using PathCheck = std::expected<void, FsPathFault>;

// 1 to 64 bytes without NUL, "/", ":", "\" or a control character
// (U+0001..U+001F, U+007F..U+009F).
PathCheck validate_root_id(std::string_view id) noexcept;
// At most 1024 bytes of "/"-separated components, none of them empty, ".",
// "..", "~" or over 255 bytes, without a leading "/" and without NUL, ":",
// "\" or a control character. The empty path (the root itself) is valid.
PathCheck validate_rel_path(std::string_view path) noexcept;
// A single component: no "/" (reported as Empty), otherwise the path rules.
PathCheck validate_entry_name(std::string_view name) noexcept;

// ---------------------------------------------------------------- records

struct FsRoot {
  std::string id;
  std::string display;
  FsRootKind kind = FsRootKind::Home;
  bool writable = false;
  friend bool operator==(const FsRoot&, const FsRoot&) = default;
};

struct FsEntry {
  std::string name;
  FsEntryKind kind = FsEntryKind::File;
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;  // milliseconds since the Unix epoch
  std::uint16_t flags = 0;    // entry_flags
  friend bool operator==(const FsEntry&, const FsEntry&) = default;
};

struct FsRootsReq {
  std::string session_id;
  std::uint32_t req_id = 0;
  friend bool operator==(const FsRootsReq&, const FsRootsReq&) = default;
};

struct FsRootsResp {
  std::string session_id;
  std::uint32_t req_id = 0;
  std::vector<FsRoot> roots;
  friend bool operator==(const FsRootsResp&, const FsRootsResp&) = default;
};

struct FsListReq {
  std::string session_id;
  std::uint32_t req_id = 0;
  std::string root_id;
  std::string rel_path;  // empty: the root itself
  std::string cursor;    // empty for the first page
  friend bool operator==(const FsListReq&, const FsListReq&) = default;
};

struct FsListResp {
  std::string session_id;
  std::uint32_t req_id = 0;
  std::string root_id;
  std::string rel_path;
  std::vector<FsEntry> entries;
  std::string next_cursor;  // the cursor of the next page while truncated
  bool truncated = false;
  friend bool operator==(const FsListResp&, const FsListResp&) = default;
};

struct FsPullReq {
  std::string session_id;
  std::uint32_t req_id = 0;
  std::string root_id;
  std::string rel_path;  // never empty
  std::uint32_t xfer_id = 0;
  friend bool operator==(const FsPullReq&, const FsPullReq&) = default;
};

struct FsError {
  std::string session_id;
  std::uint32_t req_id = 0;
  FsErrorCode code = FsErrorCode::IoError;
  std::string detail;  // empty when absent
  friend bool operator==(const FsError&, const FsError&) = default;
};

struct FsCreateReq {
  std::string session_id;
  std::uint32_t req_id = 0;
  std::string root_id;
  std::string rel_path;  // never empty
  FsCreateKind kind = FsCreateKind::Dir;
  friend bool operator==(const FsCreateReq&, const FsCreateReq&) = default;
};

struct FsCreateResp {
  std::string session_id;
  std::uint32_t req_id = 0;
  std::string created_name;
  friend bool operator==(const FsCreateResp&, const FsCreateResp&) = default;
};

struct FsDeleteReq {
  std::string session_id;
  std::uint32_t req_id = 0;
  std::string root_id;
  std::string rel_path;  // never empty
  friend bool operator==(const FsDeleteReq&, const FsDeleteReq&) = default;
};

struct FsDeleteResp {
  std::string session_id;
  std::uint32_t req_id = 0;
  FsDeleteOutcome outcome = FsDeleteOutcome::Deleted;
  friend bool operator==(const FsDeleteResp&, const FsDeleteResp&) = default;
};

// ---------------------------------------------------------------- errors

// Why an encode was refused: a root id, path or name rule (InvalidPath with
// the fault), or a field over its limit (TooLong with the field's label:
// "root display", "entry size", "cursor", "next_cursor", "entries",
// "list body", "roots", "detail").
struct FsEncodeError {
  enum class Kind : std::uint8_t { InvalidPath, TooLong };
  Kind kind = Kind::InvalidPath;
  FsPathFault fault = FsPathFault::Empty;  // InvalidPath
  std::string_view label;                  // TooLong

  static FsEncodeError invalid_path(FsPathFault f) { return {Kind::InvalidPath, f, {}}; }
  static FsEncodeError too_long(std::string_view l) { return {Kind::TooLong, FsPathFault::Empty, l}; }
  std::string to_string() const;
  friend bool operator==(const FsEncodeError&, const FsEncodeError&) = default;
};

// Why a decode was refused. Labels are fixed words naming the element
// ("session_id", "req_id", "root_id", "entry size", ...).
struct FsDecodeError {
  enum class Kind : std::uint8_t {
    Malformed,     // not MessagePack, nested too deeply, or not an array
    TooFew,        // minimum, count
    WrongType,     // label
    InvalidPath,   // fault
    UnknownValue,  // label, value: "entry kind", "root kind", "create kind", "delete outcome"
    UnknownCode,   // value: an FS_ERROR code outside 1 to 11
    TooLong,       // label
  };
  Kind kind = Kind::Malformed;
  std::string_view label;
  FsPathFault fault = FsPathFault::Empty;
  std::size_t minimum = 0;
  std::size_t count = 0;
  std::uint64_t value = 0;

  static FsDecodeError malformed() { return {}; }
  static FsDecodeError too_few(std::size_t minimum, std::size_t count) {
    return {Kind::TooFew, {}, FsPathFault::Empty, minimum, count, 0};
  }
  static FsDecodeError wrong_type(std::string_view l) { return {Kind::WrongType, l, FsPathFault::Empty, 0, 0, 0}; }
  static FsDecodeError invalid_path(FsPathFault f) { return {Kind::InvalidPath, {}, f, 0, 0, 0}; }
  static FsDecodeError unknown_value(std::string_view l, std::uint64_t v) {
    return {Kind::UnknownValue, l, FsPathFault::Empty, 0, 0, v};
  }
  static FsDecodeError unknown_code(std::uint16_t code) {
    return {Kind::UnknownCode, {}, FsPathFault::Empty, 0, 0, code};
  }
  static FsDecodeError too_long(std::string_view l) { return {Kind::TooLong, l, FsPathFault::Empty, 0, 0, 0}; }
  std::string to_string() const;
  friend bool operator==(const FsDecodeError&, const FsDecodeError&) = default;
};

template <class T>
using FsEncoded = std::expected<T, FsEncodeError>;
template <class T>
using FsDecoded = std::expected<T, FsDecodeError>;

// ---------------------------------------------------------------- codecs

// One root or entry as a MessagePack array, after its checks (root id rules
// and display length; entry name rules and size). The value borrows the
// record's strings.
FsEncoded<Value> root_value(const FsRoot& root);
FsEncoded<Value> entry_value(const FsEntry& entry);

Bytes encode_roots_req(const FsRootsReq& req);
FsEncoded<Bytes> encode_roots_resp(const FsRootsResp& resp);
FsEncoded<Bytes> encode_list_req(const FsListReq& req);
FsEncoded<Bytes> encode_list_resp(const FsListResp& resp);
FsEncoded<Bytes> encode_pull_req(const FsPullReq& req);
FsEncoded<Bytes> encode_error(const FsError& error);
FsEncoded<Bytes> encode_create_req(const FsCreateReq& req);
FsEncoded<Bytes> encode_create_resp(const FsCreateResp& resp);
FsEncoded<Bytes> encode_delete_req(const FsDeleteReq& req);
Bytes encode_delete_resp(const FsDeleteResp& resp);

FsDecoded<FsRootsReq> decode_roots_req(ByteView body);
FsDecoded<FsRootsResp> decode_roots_resp(ByteView body);
FsDecoded<FsListReq> decode_list_req(ByteView body);
FsDecoded<FsListResp> decode_list_resp(ByteView body);
FsDecoded<FsPullReq> decode_pull_req(ByteView body);
FsDecoded<FsError> decode_error(ByteView body);
FsDecoded<FsCreateReq> decode_create_req(ByteView body);
FsDecoded<FsCreateResp> decode_create_resp(ByteView body);
FsDecoded<FsDeleteReq> decode_delete_req(ByteView body);
FsDecoded<FsDeleteResp> decode_delete_resp(ByteView body);

// ---------------------------------------------------------------- paging

// One page of a directory listing from `entries` (the entries that follow
// the request's cursor, in the host's order). Entries are taken while the
// page stays within 4096 entries and an estimate of its encoded size within
// 56000 bytes; the estimate reserves room for the longest cursor, so the
// page always encodes within that limit. An entry that cannot be encoded
// (bad name, size above 2^45) is skipped. When the page is full, `truncated`
// is set and `next_cursor` is the name of its last entry.
//
// Returns the page and how many input entries it consumed (placed or
// skipped); the next page starts after them.
std::pair<FsListResp, std::size_t> build_list_page(std::string_view session_id, std::uint32_t req_id,
                                                    std::string_view root_id, std::string_view rel_path,
                                                    std::span<const FsEntry> entries);

}  // namespace corvane_proto::fs
