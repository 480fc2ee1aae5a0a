/*
 * Encodes and decodes the message bodies for browsing and changing remote files, and cuts
 * directory listings into pages. Every body is a msgpack array that starts with session id and
 * request id. Encoders and decoders share the same validators, so a path refused on one side is
 * refused on the other. Decoders read elements by position and stop at the first fault, so the
 * order of their checks decides which error is reported. build_list_page prepares pages that keep
 * the limits encode_list_resp enforces.
 */
#include "corvane_proto/fs.h"

#include <fmt/format.h>

namespace corvane_proto::fs {

namespace {

// U+0001..U+001F, U+007F, or U+0080..U+009F (C2 80..C2 9F in UTF-8) at `i`.
// A C2 byte never continues another character, so a byte scan finds these
// in valid UTF-8 exactly where a walk over the characters would.
bool control_at(std::string_view s, std::size_t i) noexcept {
  // Compared as unsigned, since where char is signed the byte 0xc2 would be negative and never
  // match.
  const auto c = static_cast<unsigned char>(s[i]);
  // NUL is left out because both callers test for it first and report it as Nul.
  if ((c >= 0x01 && c <= 0x1f) || c == 0x7f) return true;
  if (c == 0xc2 && i + 1 < s.size()) {
    const auto n = static_cast<unsigned char>(s[i + 1]);
    return n >= 0x80 && n <= 0x9f;
  }
  return false;
}

// A good path is an empty success value, so the validators return {} for it and this for a bad
// one.
PathCheck fault(FsPathFault f) { return std::unexpected(f); }

}  // namespace

std::string_view outcome_word(FsDeleteOutcome outcome) noexcept {
  switch (outcome) {
    case FsDeleteOutcome::Deleted: return "deleted";
    case FsDeleteOutcome::RefusedNotServed: return "refused_not_served";
    case FsDeleteOutcome::RefusedNotEmpty: return "refused_not_empty";
    case FsDeleteOutcome::RefusedSettingOff: return "refused_setting_off";
    case FsDeleteOutcome::RefusedTrashUnavailable: return "refused_trash_unavailable";
  }
  // Reached only by a value outside the enum, such as one cast from an unchecked integer.
  return "unknown";
}

std::string_view fault_name(FsPathFault f) noexcept {
  switch (f) {
    case FsPathFault::Slash: return "Slash";
    case FsPathFault::DotDot: return "DotDot";
    case FsPathFault::Dot: return "Dot";
    case FsPathFault::Empty: return "Empty";
    case FsPathFault::Nul: return "Nul";
    case FsPathFault::Backslash: return "Backslash";
    case FsPathFault::Colon: return "Colon";
    case FsPathFault::Tilde: return "Tilde";
    case FsPathFault::Control: return "Control";
    case FsPathFault::PathTooLong: return "PathTooLong";
    case FsPathFault::TooLong: return "TooLong";
  }
  return "Unknown";
}

// ---------------------------------------------------------------- validators

PathCheck validate_root_id(std::string_view id) noexcept {
  // A root id is one token without separators, and its limit counts bytes, not characters. The
  // leftmost bad character decides the fault: "a:b/c" reports Colon, not Slash.
  if (id.empty()) return fault(FsPathFault::Empty);
  if (id.size() > MAX_ROOT_ID_BYTES) return fault(FsPathFault::TooLong);
  for (std::size_t i = 0; i < id.size(); ++i) {
    switch (id[i]) {
      case '\0': return fault(FsPathFault::Nul);
      case '/': return fault(FsPathFault::Slash);
      case ':': return fault(FsPathFault::Colon);
      case '\\': return fault(FsPathFault::Backslash);
      default:
        if (control_at(id, i)) return fault(FsPathFault::Control);
    }
  }
  return {};
}

// Accepts a relative path of components joined by "/". The empty path passes, and callers that
// need a name have to refuse it themselves. Since characters are checked before the shape,
// "../a:b" reports Colon rather than DotDot.
PathCheck validate_rel_path(std::string_view path) noexcept {
  if (path.size() > MAX_REL_PATH_BYTES) return fault(FsPathFault::PathTooLong);
  // Characters first, then the shape.
  for (std::size_t i = 0; i < path.size(); ++i) {
    switch (path[i]) {
      case '\0': return fault(FsPathFault::Nul);
      case ':': return fault(FsPathFault::Colon);
      case '\\': return fault(FsPathFault::Backslash);
      default:
        if (control_at(path, i)) return fault(FsPathFault::Control);
    }
  }
  if (path.empty()) return {};
  // Without this test a leading slash would show up below as an empty first component and be
  // reported as Empty.
  if (path.front() == '/') return fault(FsPathFault::Slash);
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    // Only whole components are compared: "a//b" gives Empty and "a/~" gives Tilde, but "~x" and
    // "..." pass.
    if (part.empty()) return fault(FsPathFault::Empty);
    if (part == ".") return fault(FsPathFault::Dot);
    if (part == "~") return fault(FsPathFault::Tilde);
    if (part == "..") return fault(FsPathFault::DotDot);
    // This limit is per component; the whole path was measured at the top.
    if (part.size() > MAX_NAME_BYTES) return fault(FsPathFault::TooLong);
    if (slash == std::string_view::npos) break;
    start = slash + 1;  // a trailing "/" leaves an empty last component
  }
  return {};
}

PathCheck validate_entry_name(std::string_view name) noexcept {
  // A name is exactly one component, and one with a slash is reported as Empty too. The path check
  // then sees a single component, so "." and ".." are refused there.
  if (name.empty() || name.find('/') != std::string_view::npos) return fault(FsPathFault::Empty);
  return validate_rel_path(name);
}

// ---------------------------------------------------------------- error texts

std::string FsEncodeError::to_string() const {
  if (kind == Kind::InvalidPath) return fmt::format("invalid path ({})", fault_name(fault));
  return fmt::format("too long: {}", label);
}

// The kind decides which fields carry meaning: minimum and count for TooFew, label for WrongType
// and TooLong, value and label for UnknownValue.
std::string FsDecodeError::to_string() const {
  switch (kind) {
    case Kind::Malformed: return "malformed body";
    case Kind::TooFew: return fmt::format("too few elements (need {}, got {})", minimum, count);
    case Kind::WrongType: return fmt::format("wrong type: {}", label);
    case Kind::InvalidPath: return fmt::format("invalid path ({})", fault_name(fault));
    case Kind::UnknownValue: return fmt::format("unknown value {} for {}", value, label);
    case Kind::UnknownCode: return fmt::format("unknown error code {}", value);
    case Kind::TooLong: return fmt::format("too long: {}", label);
  }
  return "decode error";
}

// ---------------------------------------------------------------- encoding

namespace {

using Enc = std::unexpected<FsEncodeError>;

// Turns the result round: here a value means failure, so callers can write "if (auto e = ...)" and
// return the error.
std::optional<FsEncodeError> check_root_id(std::string_view id) {
  if (auto r = validate_root_id(id); !r) return FsEncodeError::invalid_path(r.error());
  return std::nullopt;
}

// required is true for pull, create and delete, which need a named target. Listing passes false
// and so accepts the empty path.
std::optional<FsEncodeError> check_rel_path(std::string_view path, bool required) {
  if (auto r = validate_rel_path(path); !r) return FsEncodeError::invalid_path(r.error());
  if (required && path.empty()) return FsEncodeError::invalid_path(FsPathFault::Empty);
  return std::nullopt;
}

// The common head of every body: array header, session id, request id.
msgpack::Writer head(std::uint32_t count, std::string_view session_id, std::uint32_t req_id) {
  // count must include the two elements written here as well as those the caller adds:
  // encode_list_req passes 5 and writes three more. A wrong count would make the body unreadable.
  msgpack::Writer w;
  w.array_header(count);
  w.str(session_id);
  w.uint(req_id);
  return w;
}

}  // namespace

// The order id, display, kind, writable must match the positions read_root uses.
FsEncoded<Value> root_value(const FsRoot& root) {
  if (auto e = check_root_id(root.id)) return Enc(*e);
  if (root.display.size() > MAX_ROOT_DISPLAY_BYTES) return Enc(FsEncodeError::too_long("root display"));
  return Value::array({Value::str(root.id), Value::str(root.display),
                       Value::uint(static_cast<std::uint8_t>(root.kind)), Value::boolean(root.writable)});
}

// The order must match read_entry. build_list_page also calls this, both to test whether an entry
// can be sent and to measure it.
FsEncoded<Value> entry_value(const FsEntry& entry) {
  if (auto r = validate_entry_name(entry.name); !r) return Enc(FsEncodeError::invalid_path(r.error()));
  if (entry.size > MAX_ENTRY_SIZE) return Enc(FsEncodeError::too_long("entry size"));
  // The time is written as a signed number, so negative values survive the trip.
  return Value::array({Value::str(entry.name), Value::uint(static_cast<std::uint8_t>(entry.kind)),
                       Value::uint(entry.size), Value::sint(entry.mtime_ms), Value::uint(entry.flags)});
}

Bytes encode_roots_req(const FsRootsReq& req) { return std::move(head(2, req.session_id, req.req_id)).take(); }

// One bad root fails the whole response. The roots are converted before the body is begun, so no
// half-written body exists at that point.
FsEncoded<Bytes> encode_roots_resp(const FsRootsResp& resp) {
  if (resp.roots.size() > MAX_ROOTS) return Enc(FsEncodeError::too_long("roots"));
  std::vector<Value> roots;
  roots.reserve(resp.roots.size());
  for (const auto& root : resp.roots) {
    auto v = root_value(root);
    if (!v) return Enc(v.error());
    roots.push_back(std::move(*v));
  }
  auto w = head(3, resp.session_id, resp.req_id);
  w.value(Value::array(std::move(roots)));
  return std::move(w).take();
}

FsEncoded<Bytes> encode_list_req(const FsListReq& req) {
  if (auto e = check_root_id(req.root_id)) return Enc(*e);
  if (auto e = check_rel_path(req.rel_path, false)) return Enc(*e);
  // The cursor is checked for length only, not as a path.
  if (req.cursor.size() > MAX_CURSOR_BYTES) return Enc(FsEncodeError::too_long("cursor"));
  auto w = head(5, req.session_id, req.req_id);
  w.str(req.root_id).str(req.rel_path).str(req.cursor);
  return std::move(w).take();
}

FsEncoded<Bytes> encode_list_resp(const FsListResp& resp) {
  if (auto e = check_root_id(resp.root_id)) return Enc(*e);
  if (auto e = check_rel_path(resp.rel_path, false)) return Enc(*e);
  if (resp.next_cursor.size() > MAX_CURSOR_BYTES) return Enc(FsEncodeError::too_long("next_cursor"));
  if (resp.entries.size() > MAX_LIST_ENTRIES) return Enc(FsEncodeError::too_long("entries"));
  auto w = head(7, resp.session_id, resp.req_id);
  w.str(resp.root_id).str(resp.rel_path);
  // The count goes out before the entries, so an entry can't be skipped from here on and a bad one
  // fails the whole response. build_list_page leaves such entries out beforehand.
  w.array_header(static_cast<std::uint32_t>(resp.entries.size()));
  for (const auto& entry : resp.entries) {
    auto v = entry_value(entry);
    if (!v) return Enc(v.error());
    w.value(*v);
  }
  w.str(resp.next_cursor).boolean(resp.truncated);
  // Measures the finished body against the same limit that decode_list_resp applies before it
  // parses.
  if (w.size() > MAX_LIST_BODY_BYTES) return Enc(FsEncodeError::too_long("list body"));
  return std::move(w).take();
}

FsEncoded<Bytes> encode_pull_req(const FsPullReq& req) {
  if (auto e = check_root_id(req.root_id)) return Enc(*e);
  if (auto e = check_rel_path(req.rel_path, true)) return Enc(*e);
  auto w = head(5, req.session_id, req.req_id);
  w.str(req.root_id).str(req.rel_path).uint(req.xfer_id);
  return std::move(w).take();
}

FsEncoded<Bytes> encode_error(const FsError& error) {
  // The detail is written even when empty, giving four elements, although decode_error is content
  // with three.
  if (error.detail.size() > MAX_ERROR_DETAIL_BYTES) return Enc(FsEncodeError::too_long("detail"));
  auto w = head(4, error.session_id, error.req_id);
  w.uint(static_cast<std::uint8_t>(error.code)).str(error.detail);
  return std::move(w).take();
}

FsEncoded<Bytes> encode_create_req(const FsCreateReq& req) {
  if (auto e = check_root_id(req.root_id)) return Enc(*e);
  if (auto e = check_rel_path(req.rel_path, true)) return Enc(*e);
  auto w = head(5, req.session_id, req.req_id);
  w.str(req.root_id).str(req.rel_path).uint(static_cast<std::uint8_t>(req.kind));
  return std::move(w).take();
}

FsEncoded<Bytes> encode_create_resp(const FsCreateResp& resp) {
  // The reply names a single component, not a path, so a slash is refused.
  if (auto r = validate_entry_name(resp.created_name); !r) return Enc(FsEncodeError::invalid_path(r.error()));
  auto w = head(3, resp.session_id, resp.req_id);
  w.str(resp.created_name);
  return std::move(w).take();
}

FsEncoded<Bytes> encode_delete_req(const FsDeleteReq& req) {
  if (auto e = check_root_id(req.root_id)) return Enc(*e);
  if (auto e = check_rel_path(req.rel_path, true)) return Enc(*e);
  auto w = head(4, req.session_id, req.req_id);
  w.str(req.root_id).str(req.rel_path);
  return std::move(w).take();
}

// There is no path or free text to check, so unlike most encoders this one has no error result.
Bytes encode_delete_resp(const FsDeleteResp& resp) {
  auto w = head(3, resp.session_id, resp.req_id);
  w.uint(static_cast<std::uint8_t>(resp.outcome));
  return std::move(w).take();
}

// ---------------------------------------------------------------- decoding

namespace {

using Dec = std::unexpected<FsDecodeError>;

// Declares var from a successful result, or returns the error from the enclosing function. It
// expands to several statements, so it can't be the body of an if without braces. Each use also
// declares a second name: FS_TRY(req, ...) adds req_result, so a var can be used only once per
// scope.
#define FS_TRY(var, expr)                                    \
  auto var##_result = (expr);                                \
  if (!var##_result) return Dec(std::move(var##_result).error()); \
  auto var = std::move(*var##_result)

// The length is a minimum. Extra elements at the end are ignored, so a list request with 6
// elements decodes like one with 5.
FsDecoded<std::vector<Value>> open(ByteView body, std::size_t minimum) {
  auto items = read_body(body);
  if (!items) return Dec(FsDecodeError::malformed());
  if (items->size() < minimum) return Dec(FsDecodeError::too_few(minimum, items->size()));
  return std::move(*items);
}

// max counts bytes. Session ids are read with the default and so have no limit of their own here.
FsDecoded<std::string> text(const Value& v, std::string_view label, std::size_t max = SIZE_MAX) {
  auto s = v_string(v);
  if (!s) return Dec(FsDecodeError::wrong_type(label));
  if (s->size() > max) return Dec(FsDecodeError::too_long(label));
  return std::move(*s);
}

template <class T>
FsDecoded<T> integer(const Value& v, std::string_view label) {
  auto n = v_int<T>(v);
  if (!n) return Dec(FsDecodeError::wrong_type(label));
  return *n;
}

FsDecoded<bool> flag(const Value& v, std::string_view label) {
  auto b = v_bool(v);
  if (!b) return Dec(FsDecodeError::wrong_type(label));
  return *b;
}

// The length is tested by text first, so an overlong id is reported as TooLong with its label and
// not as an invalid path.
FsDecoded<std::string> root_id(const Value& v, std::string_view label) {
  FS_TRY(s, text(v, label, MAX_ROOT_ID_BYTES));
  if (auto r = validate_root_id(s); !r) return Dec(FsDecodeError::invalid_path(r.error()));
  return s;
}

// An overlong path is caught by text, as in root_id. The test for an empty path comes last and
// applies only where a target is required.
FsDecoded<std::string> rel_path(const Value& v, bool required) {
  FS_TRY(s, text(v, "rel_path", MAX_REL_PATH_BYTES));
  if (auto r = validate_rel_path(s); !r) return Dec(FsDecodeError::invalid_path(r.error()));
  if (required && s.empty()) return Dec(FsDecodeError::invalid_path(FsPathFault::Empty));
  return s;
}

// The result is one path component, since validate_entry_name refuses slashes, "." and "..".
FsDecoded<std::string> entry_name(const Value& v, std::string_view label) {
  FS_TRY(s, text(v, label, MAX_NAME_BYTES));
  if (auto r = validate_entry_name(s); !r) return Dec(FsDecodeError::invalid_path(r.error()));
  return s;
}

// Faults are looked for in the order id, type of kind, display, range of kind, writable. A root
// with both an overlong display and kind 9 is therefore reported for its display.
FsDecoded<FsRoot> read_root(const Value& v) {
  const auto* items = v.as_array();
  if (!items || items->size() < 4) return Dec(FsDecodeError::wrong_type("root"));
  const auto& e = *items;
  FsRoot root;
  FS_TRY(id, root_id(e[0], "root id"));
  FS_TRY(kind, integer<std::uint8_t>(e[2], "root kind"));
  FS_TRY(display, text(e[1], "root display", MAX_ROOT_DISPLAY_BYTES));
  // Checked before the cast, so a number outside 1 to 4 never becomes an FsRootKind.
  if (kind < 1 || kind > 4) return Dec(FsDecodeError::unknown_value("root kind", kind));
  FS_TRY(writable, flag(e[3], "root writable"));
  root.id = std::move(id);
  root.display = std::move(display);
  root.kind = static_cast<FsRootKind>(kind);
  root.writable = writable;
  return root;
}

FsDecoded<FsEntry> read_entry(const Value& v) {
  const auto* items = v.as_array();
  if (!items || items->size() < 5) return Dec(FsDecodeError::wrong_type("entry"));
  const auto& e = *items;
  FS_TRY(name, entry_name(e[0], "entry name"));
  FS_TRY(kind, integer<std::uint8_t>(e[1], "entry kind"));
  FS_TRY(size, integer<std::uint64_t>(e[2], "entry size"));
  // The size cap comes before the range of kind, so an entry that breaks both rules is reported as
  // too long.
  if (size > MAX_ENTRY_SIZE) return Dec(FsDecodeError::too_long("entry size"));
  if (kind < 1 || kind > 4) return Dec(FsDecodeError::unknown_value("entry kind", kind));
  FS_TRY(mtime, integer<std::int64_t>(e[3], "entry mtime_ms"));
  FS_TRY(flags, integer<std::uint16_t>(e[4], "entry flags"));
  return FsEntry{std::move(name), static_cast<FsEntryKind>(kind), size, mtime, flags};
}

}  // namespace

FsDecoded<FsRootsReq> decode_roots_req(ByteView body) {
  FS_TRY(e, open(body, 2));
  FS_TRY(session, text(e[0], "session_id"));
  FS_TRY(req, integer<std::uint32_t>(e[1], "req_id"));
  return FsRootsReq{std::move(session), req};
}

FsDecoded<FsRootsResp> decode_roots_resp(ByteView body) {
  FS_TRY(e, open(body, 3));
  const auto* list = e[2].as_array();
  if (!list) return Dec(FsDecodeError::wrong_type("roots"));
  // Bounds the loop before any root is converted.
  if (list->size() > MAX_ROOTS) return Dec(FsDecodeError::too_long("roots"));
  FsRootsResp resp;
  for (const auto& item : *list) {
    FS_TRY(root, read_root(item));
    resp.roots.push_back(std::move(root));
  }
  // Read after the list, so a bad root is reported ahead of a bad session id.
  FS_TRY(session, text(e[0], "session_id"));
  FS_TRY(req, integer<std::uint32_t>(e[1], "req_id"));
  resp.session_id = std::move(session);
  resp.req_id = req;
  return resp;
}

FsDecoded<FsListReq> decode_list_req(ByteView body) {
  FS_TRY(e, open(body, 5));
  // Root and path are read before the session and request ids, so their faults are reported first.
  // The pull, create and delete requests keep the same order.
  FS_TRY(root, root_id(e[2], "root_id"));
  FS_TRY(path, rel_path(e[3], false));
  FS_TRY(session, text(e[0], "session_id"));
  FS_TRY(req, integer<std::uint32_t>(e[1], "req_id"));
  FS_TRY(cursor, text(e[4], "cursor", MAX_CURSOR_BYTES));
  return FsListReq{std::move(session), req, std::move(root), std::move(path), std::move(cursor)};
}

FsDecoded<FsListResp> decode_list_resp(ByteView body) {
  // Tested on the raw bytes, so an oversized body is refused without being parsed.
  if (body.size() > MAX_LIST_BODY_BYTES) return Dec(FsDecodeError::too_long("list body"));
  FS_TRY(e, open(body, 7));
  FsListResp resp;
  FS_TRY(root, root_id(e[2], "root_id"));
  FS_TRY(path, rel_path(e[3], false));
  const auto* list = e[4].as_array();
  if (!list) return Dec(FsDecodeError::wrong_type("entries"));
  if (list->size() > MAX_LIST_ENTRIES) return Dec(FsDecodeError::too_long("entries"));
  resp.entries.reserve(list->size());  // bounded by the count actually read
  for (const auto& item : *list) {
    // One bad entry fails the whole response; no partial list is returned.
    FS_TRY(entry, read_entry(item));
    resp.entries.push_back(std::move(entry));
  }
  FS_TRY(session, text(e[0], "session_id"));
  FS_TRY(req, integer<std::uint32_t>(e[1], "req_id"));
  FS_TRY(cursor, text(e[5], "next_cursor", MAX_CURSOR_BYTES));
  FS_TRY(truncated, flag(e[6], "truncated"));
  resp.session_id = std::move(session);
  resp.req_id = req;
  resp.root_id = std::move(root);
  resp.rel_path = std::move(path);
  resp.next_cursor = std::move(cursor);
  resp.truncated = truncated;
  return resp;
}

FsDecoded<FsPullReq> decode_pull_req(ByteView body) {
  FS_TRY(e, open(body, 5));
  FS_TRY(root, root_id(e[2], "root_id"));
  // Unlike in a list request, the path must not be empty, because a pull needs a named target.
  FS_TRY(path, rel_path(e[3], true));
  FS_TRY(session, text(e[0], "session_id"));
  FS_TRY(req, integer<std::uint32_t>(e[1], "req_id"));
  FS_TRY(xfer, integer<std::uint32_t>(e[4], "xfer_id"));
  return FsPullReq{std::move(session), req, std::move(root), std::move(path), xfer};
}

FsDecoded<FsError> decode_error(ByteView body) {
  FS_TRY(e, open(body, 3));
  // Read as 16 bits although encode_error writes 8. The range is tested only after the ids, so a
  // wrong type there is reported before an unknown code.
  FS_TRY(code, integer<std::uint16_t>(e[2], "code"));
  FS_TRY(session, text(e[0], "session_id"));
  FS_TRY(req, integer<std::uint32_t>(e[1], "req_id"));
  if (code < 1 || code > 11) return Dec(FsDecodeError::unknown_code(code));
  std::string detail;
  // The detail may be left off, or written as nil.
  if (e.size() > 3 && !e[3].is_nil()) {
    FS_TRY(d, text(e[3], "detail", MAX_ERROR_DETAIL_BYTES));
    detail = std::move(d);
  }
  return FsError{std::move(session), req, static_cast<FsErrorCode>(code), std::move(detail)};
}

FsDecoded<FsCreateReq> decode_create_req(ByteView body) {
  FS_TRY(e, open(body, 5));
  FS_TRY(root, root_id(e[2], "root_id"));
  FS_TRY(path, rel_path(e[3], true));
  FS_TRY(kind, integer<std::uint8_t>(e[4], "create kind"));
  FS_TRY(session, text(e[0], "session_id"));
  FS_TRY(req, integer<std::uint32_t>(e[1], "req_id"));
  // Only kinds 1 and 2 exist for creation, fewer than the four an entry may have.
  if (kind < 1 || kind > 2) return Dec(FsDecodeError::unknown_value("create kind", kind));
  return FsCreateReq{std::move(session), req, std::move(root), std::move(path), static_cast<FsCreateKind>(kind)};
}

FsDecoded<FsCreateResp> decode_create_resp(ByteView body) {
  FS_TRY(e, open(body, 3));
  // Held to the same rules as a listed name, so a reply can't bring in a path.
  FS_TRY(name, entry_name(e[2], "created_name"));
  FS_TRY(session, text(e[0], "session_id"));
  FS_TRY(req, integer<std::uint32_t>(e[1], "req_id"));
  return FsCreateResp{std::move(session), req, std::move(name)};
}

FsDecoded<FsDeleteReq> decode_delete_req(ByteView body) {
  FS_TRY(e, open(body, 4));
  FS_TRY(root, root_id(e[2], "root_id"));
  FS_TRY(path, rel_path(e[3], true));
  FS_TRY(session, text(e[0], "session_id"));
  FS_TRY(req, integer<std::uint32_t>(e[1], "req_id"));
  return FsDeleteReq{std::move(session), req, std::move(root), std::move(path)};
}

FsDecoded<FsDeleteResp> decode_delete_resp(ByteView body) {
  FS_TRY(e, open(body, 3));
  FS_TRY(outcome, integer<std::uint8_t>(e[2], "delete outcome"));
  FS_TRY(session, text(e[0], "session_id"));
  FS_TRY(req, integer<std::uint32_t>(e[1], "req_id"));
  // The five outcomes are the ones outcome_word has words for; other numbers are refused before
  // the cast.
  if (outcome < 1 || outcome > 5) return Dec(FsDecodeError::unknown_value("delete outcome", outcome));
  return FsDeleteResp{std::move(session), req, static_cast<FsDeleteOutcome>(outcome)};
}

#undef FS_TRY

// ---------------------------------------------------------------- paging

namespace {

// Bytes a msgpack array header takes: 15 elements need 1, 16 need 3 and 65536 need 5.
std::size_t array_header_size(std::size_t n) noexcept { return n < 16 ? 1 : n < 65536 ? 3 : 5; }

}  // namespace

// Fills one page from the front of entries and returns it with the number of entries used up. The
// caller continues after that many, not after page.entries.size(), since skipped entries count as
// well. With three entries that all fit, the second having a bad name, the page holds two, the
// count is 3 and truncated stays as it was.
std::pair<FsListResp, std::size_t> build_list_page(std::string_view session_id, std::uint32_t req_id,
                                                    std::string_view root_id, std::string_view rel_path,
                                                    std::span<const FsEntry> entries) {
  FsListResp page;
  page.session_id = std::string(session_id);
  page.req_id = req_id;
  page.root_id = std::string(root_id);
  page.rel_path = std::string(rel_path);

  // The empty page with the longest cursor a page can end on.
  const std::string longest_cursor(MAX_NAME_BYTES, ' ');
  // Assuming the longest cursor from the start means the entry that ends the page can't push the
  // body over the limit, as valid names are no longer than that. The running total is an upper
  // bound on the body's size.
  std::size_t estimate = msgpack::encoded_size(Value::array({
      Value::str(session_id), Value::uint(req_id), Value::str(root_id), Value::str(rel_path), Value::array({}),
      Value::str(longest_cursor), Value::boolean(true)}));

  bool full = false;
  std::size_t consumed = 0;
  for (const auto& entry : entries) {
    // Tested only when another entry is waiting, so a list of exactly MAX_LIST_ENTRIES that fits
    // in bytes is not marked as truncated. The waiting entry is not counted and is left for the
    // next page.
    if (page.entries.size() >= MAX_LIST_ENTRIES) {
      full = true;
      break;
    }
    auto v = entry_value(entry);
    if (!v) {  // skipped, but consumed
      // Counting it lets the caller move past an entry that can't be encoded; otherwise it would
      // come up again at the start of the next page.
      ++consumed;
      continue;
    }
    const std::size_t n = page.entries.size();
    // Adds the entry and any growth of the array header. Going from 15 to 16 entries adds 3 - 1 =
    // 2 bytes; most steps add none.
    const std::size_t grown =
        estimate + msgpack::encoded_size(*v) + array_header_size(n + 1) - array_header_size(n);
    // A body of exactly the limit is still allowed, in line with the test in encode_list_resp. The
    // entry that would exceed it stays unconsumed.
    if (grown > MAX_LIST_BODY_BYTES) {
      full = true;
      break;
    }
    estimate = grown;
    page.entries.push_back(entry);
    ++consumed;
  }
  if (full) {
    page.truncated = true;
    // The cursor is the last name placed on the page, not the last one consumed, so a skipped name
    // never appears in it. It is empty when no entry was placed.
    page.next_cursor = page.entries.empty() ? std::string() : page.entries.back().name;
  }
  return {std::move(page), consumed};
}

}  // namespace corvane_proto::fs
