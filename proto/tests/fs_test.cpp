/*
 * Checks the file-system messages from the path rules up to paging through a large directory.
 * Validators judge names and paths, encoders apply them before writing, decoders apply them again
 * to what arrives, and the page builder fits entries into a body the encoder will accept. Much of
 * it is about order: where an input breaks several rules, the tables fix which fault is reported.
 * Results are turned into strings so that success and failure fit one table column. The small
 * value builders in the middle make bodies the encoders would refuse to write.
 */
#include "corvane_proto/fs.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "corvane_testkit/hex.h"

namespace fs_test {
namespace {
using namespace corvane_proto::fs;
using corvane_proto::Bytes;
using corvane_proto::write_body;
using corvane_proto::msgpack::Value;
using F = FsPathFault;
using DE = FsDecodeError;

// Folds a verdict into one word, so a table row can expect either "valid" or the name of a fault.
std::string valid_str(PathCheck r) { return r ? "valid" : std::string(fault_name(r.error())); }
std::string fault_str(F f) { return std::string(fault_name(f)); }

// ---------------------------------------------------------------- validators

TEST(FsValidators, RootIdRulesInCheckOrder) {
  // 64 bytes is the longest root id allowed; the row with one more letter marks the other side of
  // the limit.
  const std::string id64(64, 'r');
  struct Case {
    std::string id;
    std::string want;
  } cases[] = {
      {"home", "valid"},
      {id64, "valid"},
      {id64 + "r", fault_str(F::TooLong)},
      {"", fault_str(F::Empty)},
      {"a/b", fault_str(F::Slash)},
      {"a:b", fault_str(F::Colon)},
      {"a\\b", fault_str(F::Backslash)},
      {std::string("a\0b", 3), fault_str(F::Nul)},
      {"a\x01", fault_str(F::Control)},
      {"a\x7f", fault_str(F::Control)},
      {"a\xc2\x85z", fault_str(F::Control)},   // U+0085
      {"a\xc2\x9f", fault_str(F::Control)},    // U+009F
      {"a\xc2\xa0", "valid"},                  // U+00A0 is not a control character
      {"\xc3\xa9t\xc3\xa9", "valid"},
      // The first offender decides.
      {"a:b/c", fault_str(F::Colon)},
      {"a/b:c", fault_str(F::Slash)},
      {std::string("\x01/\0", 3), fault_str(F::Control)},
      // Length is judged before the characters.
      {std::string(65, '/'), fault_str(F::TooLong)},
      {"..", "valid"},  // dots mean nothing in a root id
  };
  for (const auto& c : cases) {
    // The id is printed as hex on failure, because several rows hold NUL, control or non-ASCII
    // bytes that would not show in a log.
    EXPECT_EQ(valid_str(validate_root_id(c.id)), c.want) << corvane_testkit::to_hex(
        std::span(reinterpret_cast<const std::uint8_t*>(c.id.data()), c.id.size()));
  }
}

// The checks run in stages: total length up to 1024, then forbidden characters anywhere, then a
// leading slash, then the components from left to right. Rows with two faults pin this order, for
// example "/a:b", which reports the colon although the slash comes first in the text.
TEST(FsValidators, RelativePathRulesInCheckOrder) {
  // 255 bytes is the limit for one component, apart from the 1024 for the path. The long valid row
  // therefore needs its slashes: 1024 letters in one piece would fail as a component.
  const std::string c255(255, 'c');
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"", "valid"},
      {"a", "valid"},
      {"a/b/c.txt", "valid"},
      {".hidden/x.", "valid"},
      {"...", "valid"},
      {"~x/x~", "valid"},
      {"a b/ c ", "valid"},
      {"a/", fault_str(F::Empty)},
      {"a//b", fault_str(F::Empty)},
      {"/a", fault_str(F::Slash)},
      {"/", fault_str(F::Slash)},
      {".", fault_str(F::Dot)},
      {"a/./b", fault_str(F::Dot)},
      {"..", fault_str(F::DotDot)},
      {"a/../b", fault_str(F::DotDot)},
      {"~", fault_str(F::Tilde)},
      {"~/x", fault_str(F::Tilde)},
      {c255, "valid"},
      {"x/" + c255, "valid"},
      {c255 + "c", fault_str(F::TooLong)},
      {std::string(1024, 'a').replace(200, 1, "/").replace(400, 1, "/").replace(600, 1, "/").replace(800, 1, "/"), "valid"},
      {std::string(1025, 'a'), fault_str(F::PathTooLong)},
      // Too long even with a NUL inside: the length is judged first.
      {std::string(1024, 'a') + std::string(1, '\0'), fault_str(F::PathTooLong)},
      {std::string("a\0", 2), fault_str(F::Nul)},
      {"a\tb", fault_str(F::Control)},
      {"a\xc2\x80", fault_str(F::Control)},
      {"a:b", fault_str(F::Colon)},
      {"a\\b", fault_str(F::Backslash)},
      // Characters are checked before the shape.
      {"/a:b", fault_str(F::Colon)},
      {"../a\\b", fault_str(F::Backslash)},
      {"a//\x1f", fault_str(F::Control)},
      // Components in order: the first bad one decides.
      {"./..", fault_str(F::Dot)},
      {"../.", fault_str(F::DotDot)},
      {"x/~/" + c255 + "c", fault_str(F::Tilde)},
      {c255 + "c/..", fault_str(F::TooLong)},
      {"a/" + std::string(1, '/'), fault_str(F::Empty)},
  };
  for (const auto& c : cases) {
    // Only the first 60 bytes go into the message, as some rows are over a thousand long.
    EXPECT_EQ(valid_str(validate_rel_path(c.path)), c.want) << c.path.substr(0, 60);
  }
}

// An entry name is a single component, so what a path may contain is not enough here: the empty
// text and any slash are refused. The path limit still shows through, since 256 bytes is TooLong
// but 1025 is PathTooLong.
TEST(FsValidators, EntryNameRules) {
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"report.pdf", "valid"},
      {".bashrc", "valid"},
      {"", fault_str(F::Empty)},
      {"a/b", fault_str(F::Empty)},  // a slash inside a name is Empty, not Slash
      {"/a", fault_str(F::Empty)},
      {".", fault_str(F::Dot)},
      {"..", fault_str(F::DotDot)},
      {"~", fault_str(F::Tilde)},
      {"a:b", fault_str(F::Colon)},
      {std::string(255, 'n'), "valid"},
      {std::string(256, 'n'), fault_str(F::TooLong)},
      {std::string(1025, 'n'), fault_str(F::PathTooLong)},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_str(validate_entry_name(c.name)), c.want) << c.name.substr(0, 40);
}

// These words are compared literally, so renaming an enumerator is harmless while changing a word
// is not.
TEST(FsVocabulary, DeleteOutcomeWords) {
  EXPECT_EQ(outcome_word(FsDeleteOutcome::Deleted), "deleted");
  EXPECT_EQ(outcome_word(FsDeleteOutcome::RefusedNotServed), "refused_not_served");
  EXPECT_EQ(outcome_word(FsDeleteOutcome::RefusedNotEmpty), "refused_not_empty");
  EXPECT_EQ(outcome_word(FsDeleteOutcome::RefusedSettingOff), "refused_setting_off");
  EXPECT_EQ(outcome_word(FsDeleteOutcome::RefusedTrashUnavailable), "refused_trash_unavailable");
}

// ---------------------------------------------------------------- encoders

FsEncodeError path_err(F f) { return FsEncodeError::invalid_path(f); }
// The label names the field that was too long. It is part of the comparison, so the tests below
// also pin which field was blamed.
FsEncodeError long_err(std::string_view label) { return FsEncodeError::too_long(label); }

// Encoding and then decoding must give back an equal struct. The encoders of the roots request and
// the delete answer cannot fail and return bytes; the others return a result that is unwrapped
// with a star, which is valid only because these inputs keep the rules.
TEST(FsEncode, RoundTripsEveryMessage) {
  const FsRootsReq roots_req{"sess", 1};
  EXPECT_EQ(decode_roots_req(encode_roots_req(roots_req)), roots_req);

  const FsRootsResp roots_resp{"sess", 2,
                               {{"home", "Home", FsRootKind::Home, true},
                                {"usb", "USB Stick", FsRootKind::Removable, false}}};
  EXPECT_EQ(decode_roots_resp(*encode_roots_resp(roots_resp)), roots_resp);

  const FsListReq list_req{"sess", 3, "home", "Documents/2024", "b.txt"};
  EXPECT_EQ(decode_list_req(*encode_list_req(list_req)), list_req);

  // The entries sit at the edges of their fields: the largest size allowed, a modification time of
  // -1 and of INT64_MIN, and flags with all 16 bits set. A field read with the wrong width or sign
  // would not compare equal.
  const FsListResp list_resp{"sess",
                             4,
                             "home",
                             "",
                             {{"a.txt", FsEntryKind::File, 12, 1700000000000, 0},
                              {"dir", FsEntryKind::Dir, 0, -1, entry_flags::HIDDEN | entry_flags::READ_ONLY},
                              {"link", FsEntryKind::Symlink, MAX_ENTRY_SIZE, INT64_MIN, 0xffff}},
                             "link",
                             true};
  EXPECT_EQ(decode_list_resp(*encode_list_resp(list_resp)), list_resp);

  // The transfer id is the largest 32-bit value, which a signed or narrower read would change.
  const FsPullReq pull{"sess", 5, "home", "a.txt", 0xffffffffu};
  EXPECT_EQ(decode_pull_req(*encode_pull_req(pull)), pull);

  const FsError error{"sess", 6, FsErrorCode::Busy, "a transfer is already running"};
  EXPECT_EQ(decode_error(*encode_error(error)), error);

  const FsCreateReq create{"sess", 7, "home", "New Folder", FsCreateKind::EmptyFile};
  EXPECT_EQ(decode_create_req(*encode_create_req(create)), create);

  const FsCreateResp created{"sess", 8, "New Folder 2"};
  EXPECT_EQ(decode_create_resp(*encode_create_resp(created)), created);

  const FsDeleteReq del{"sess", 9, "home", "old/file"};
  EXPECT_EQ(decode_delete_req(*encode_delete_req(del)), del);

  const FsDeleteResp deleted{"sess", 10, FsDeleteOutcome::RefusedTrashUnavailable};
  EXPECT_EQ(decode_delete_resp(encode_delete_resp(deleted)), deleted);
}

TEST(FsEncode, ExactBytesOfSmallBodies) {
  using corvane_testkit::to_hex;
  // 92 is an array of two, a1 73 the text "s" and 01 the request id. The message type is not in
  // the body; the frame around it carries that.
  EXPECT_EQ(to_hex(encode_roots_req({"s", 1})), "92a17301");
  // 300 does not fit one byte, so it goes out as cd 012c, a 16-bit integer.
  EXPECT_EQ(to_hex(*encode_pull_req({"s", 2, "h", "a", 300})), "95a17302a168a161cd012c");
  // The empty detail is written as a0 and not left out, although the decoder also accepts an error
  // without that element.
  EXPECT_EQ(to_hex(*encode_error({"s", 3, FsErrorCode::NotFound, ""})), "94a1730301a0");
  EXPECT_EQ(to_hex(encode_delete_resp({"s", 4, FsDeleteOutcome::Deleted})), "93a1730401");
}

// Most rows that break two rules show which check comes first: the root id before the path, the
// path before the cursor. A root id of 65 bytes is an invalid path here, while the decoder below
// reports the same id as a field that is too long.
TEST(FsEncode, ChecksInOrderAndStopsAtTheFirstFailure) {
  // One byte past the limit of 512 for cursors and details; the two lines at the end of the test
  // show that 512 itself passes.
  const std::string long_cursor(513, 'c');
  struct Case {
    const char* what;
    FsEncoded<Bytes> got;
    FsEncodeError want;
  } cases[] = {
      {"list: root before path", encode_list_req({"s", 1, "", "/x", ""}), path_err(F::Empty)},
      {"list: path before cursor", encode_list_req({"s", 1, "h", "a/..", long_cursor}), path_err(F::DotDot)},
      {"list: cursor", encode_list_req({"s", 1, "h", "", long_cursor}), long_err("cursor")},
      {"list: root id too long", encode_list_req({"s", 1, std::string(65, 'r'), "", ""}), path_err(F::TooLong)},
      {"pull: empty path", encode_pull_req({"s", 1, "h", "", 1}), path_err(F::Empty)},
      {"pull: root", encode_pull_req({"s", 1, "a:b", "", 1}), path_err(F::Colon)},
      {"create: empty path", encode_create_req({"s", 1, "h", "", FsCreateKind::Dir}), path_err(F::Empty)},
      {"delete: empty path", encode_delete_req({"s", 1, "h", "", }), path_err(F::Empty)},
      {"delete: slash", encode_delete_req({"s", 1, "h", "/etc"}), path_err(F::Slash)},
      {"error: detail", encode_error({"s", 1, FsErrorCode::IoError, std::string(513, 'd')}), long_err("detail")},
      {"create resp: name", encode_create_resp({"s", 1, "a/b"}), path_err(F::Empty)},
      {"create resp: dots", encode_create_resp({"s", 1, ".."}), path_err(F::DotDot)},
  };
  for (const auto& c : cases) {
    // Asking a successful result for its error is not allowed, so the test has to stop here first.
    ASSERT_FALSE(c.got.has_value()) << c.what;
    EXPECT_EQ(c.got.error(), c.want) << c.what << ": " << c.got.error().to_string();
  }
  EXPECT_TRUE(encode_error({"s", 1, FsErrorCode::IoError, std::string(512, 'd')}));
  EXPECT_TRUE(encode_list_req({"s", 1, "h", "", std::string(512, 'c')}));
}

TEST(FsEncode, RootsAndListLimits) {
  // The 64 roots are copies with the same id, and the answer still encodes: the encoder checks the
  // rules of single roots, not that ids are unique.
  std::vector<FsRoot> roots(64, FsRoot{"r", "R", FsRootKind::Volume, false});
  EXPECT_TRUE(encode_roots_resp({"s", 1, roots}));
  // The 65th root is as valid as the rest, so only the count can be the reason for the refusal.
  roots.push_back(roots.front());
  EXPECT_EQ(encode_roots_resp({"s", 1, roots}).error(), long_err("roots"));
  EXPECT_EQ(encode_roots_resp({"s", 1, {{"r", std::string(513, 'd'), FsRootKind::Home, true}}}).error(),
            long_err("root display"));
  // A slash in a root id is reported as Slash, while in an entry name, further down, it is Empty.
  // The two kinds of name have different validators.
  EXPECT_EQ(encode_roots_resp({"s", 1, {{"a/b", "d", FsRootKind::Home, true}}}).error(), path_err(F::Slash));

  const FsEntry ok{"f", FsEntryKind::File, 1, 0, 0};
  // This one answer is changed step by step. A fault has to be undone before the next is put in,
  // or the earlier one could be reported instead.
  FsListResp resp{"s", 1, "h", "", {ok}, "", false};
  EXPECT_TRUE(encode_list_resp(resp));
  resp.next_cursor = std::string(513, 'c');
  EXPECT_EQ(encode_list_resp(resp).error(), long_err("next_cursor"));
  // Takes back the cursor that was too long, so that the next refusal can only come from the
  // entries.
  resp.next_cursor.clear();
  resp.entries.assign(4097, ok);
  // 4097 is one more than a page may hold.
  EXPECT_EQ(encode_list_resp(resp).error(), long_err("entries"));
  // Two entries are bad, the size in the second and the name in the third. The size error shows
  // that entries are judged one after another, not names first and sizes later.
  resp.entries = {ok, {"big", FsEntryKind::File, MAX_ENTRY_SIZE + 1, 0, 0}, {"a/b", FsEntryKind::File, 0, 0, 0}};
  EXPECT_EQ(encode_list_resp(resp).error(), long_err("entry size"));  // the first bad entry decides
  resp.entries = {ok, {"a/b", FsEntryKind::File, 0, 0, 0}};
  EXPECT_EQ(encode_list_resp(resp).error(), path_err(F::Empty));
  // 4096 entries of 255-byte names do not fit one body.
  resp.entries.assign(300, FsEntry{std::string(255, 'n'), FsEntryKind::File, 0, 0, 0});
  // Here no single field is at fault: 300 names of 255 bytes are 76500 bytes before any overhead,
  // more than the 56000 a list body may have.
  EXPECT_EQ(encode_list_resp(resp).error(), long_err("list body"));
}

// ---------------------------------------------------------------- decoders

Bytes body(std::initializer_list<Value> items) { return write_body(items); }

const std::string kS = "s";
// Short builders keep the table rows readable. Together with body() they allow values of the wrong
// type or out of range at any position, which the real encoders could not produce.
Value S(std::string_view s) { return Value::str(s); }
Value U(std::uint64_t u) { return Value::uint(u); }
Value I(std::int64_t i) { return Value::sint(i); }
Value B(bool b) { return Value::boolean(b); }
Value A(std::vector<Value> items) { return Value::array(std::move(items)); }
const std::uint8_t kBytes[2] = {'h', 'i'};
// Stands where a text is expected. Its two bytes would be a fine text, so the refusal can only
// come from the value being marked as binary.
Value Bin() { return Value::bin(kBytes); }

template <class T>
std::string outcome(const FsDecoded<T>& r) {
  // Success becomes plain "ok" and the decoded content is dropped, so these tables check verdicts
  // only; the contents are covered by the round trips.
  return r ? "ok" : r.error().to_string();
}
std::string err(const DE& e) { return e.to_string(); }

// A body must be one complete array with at least the number of elements its message needs. In
// too_few the first number is what is needed and the second what arrived, and longer arrays are
// accepted.
TEST(FsDecode, CommonShapeErrors) {
  // 81 opens a map with one pair. Unlike the bodies of the input events, these messages have no
  // map form.
  const Bytes not_array{0x81, 0xa1, 0x61, 0x01};  // a map
  EXPECT_EQ(decode_roots_req(not_array).error(), DE::malformed());
  EXPECT_EQ(decode_roots_req(Bytes{}).error(), DE::malformed());
  // 92 promises two elements and a1 one more byte, but the input ends there.
  EXPECT_EQ(decode_roots_req(Bytes{0x92, 0xa1}).error(), DE::malformed());  // truncated
  // Nested past the depth budget.
  Bytes deep(600, 0x91);
  // The final 1 completes the nesting of 600 one-element arrays, so the bytes are well formed.
  // Without a limit on depth the answer would be too_few, as the outer array has one element where
  // five are needed.
  deep.push_back(0x01);
  EXPECT_EQ(decode_list_req(deep).error(), DE::malformed());
  struct Case {
    const char* what;
    std::string got;
    std::string want;
  } cases[] = {
      {"roots req", outcome(decode_roots_req(body({S("s")}))), err(DE::too_few(2, 1))},
      {"roots resp", outcome(decode_roots_resp(body({S("s"), U(1)}))), err(DE::too_few(3, 2))},
      {"list req", outcome(decode_list_req(body({S("s"), U(1), S("h"), S("")}))), err(DE::too_few(5, 4))},
      {"list resp", outcome(decode_list_resp(body({S("s"), U(1), S("h"), S(""), A({}), S("")}))),
       err(DE::too_few(7, 6))},
      {"pull", outcome(decode_pull_req(body({S("s"), U(1), S("h"), S("a")}))), err(DE::too_few(5, 4))},
      {"error", outcome(decode_error(body({S("s"), U(1)}))), err(DE::too_few(3, 2))},
      {"create", outcome(decode_create_req(body({S("s"), U(1), S("h"), S("a")}))), err(DE::too_few(5, 4))},
      {"created", outcome(decode_create_resp(body({S("s"), U(1)}))), err(DE::too_few(3, 2))},
      {"delete", outcome(decode_delete_req(body({S("s"), U(1), S("h")}))), err(DE::too_few(4, 3))},
      {"deleted", outcome(decode_delete_resp(body({}))), err(DE::too_few(3, 0))},
      // Extra elements are ignored.
      {"roots req + extra", outcome(decode_roots_req(body({S("s"), U(1), Bin(), A({U(1)})}))), "ok"},
      {"delete resp + extra", outcome(decode_delete_resp(body({S("s"), U(1), U(1), S("x")}))), "ok"},
      {"list req + extra", outcome(decode_list_req(body({S("s"), U(1), S("h"), S(""), S(""), U(9)}))), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(FsDecode, TrailingBytesAfterTheBodyAreNotLookedAt) {
  // The array is complete after two elements, so the decoder has what it needs before it reaches
  // the extra byte.
  Bytes b = body({S("s"), U(7)});
  b.push_back(0xc1);  // never a valid marker
  auto r = decode_roots_req(b);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->req_id, 7u);
}

// The fields are not checked in wire order: root id and path come first, and the session id only
// after them. Rows with several bad fields pin this, for example a binary session id next to a
// numeric path, where the path is blamed. The create kind is judged twice, its type before the
// session id and its range of 1 to 2 after it, which is why 256 and 3 give different errors.
TEST(FsDecode, RequestsInCheckOrder) {
  // The three strings are one byte past the limits for a cursor, a root id and a path. The decoder
  // checks these lengths itself and names the field, before the path rules get to see the text.
  const std::string c513(513, 'c');
  const std::string r65(65, 'r');
  const std::string p1025(1025, 'p');
  struct Case {
    const char* what;
    std::string got;
    std::string want;
  } cases[] = {
      // FS_ROOTS_REQ: session_id, req_id.
      {"roots: session", outcome(decode_roots_req(body({Bin(), I(-1)}))), err(DE::wrong_type("session_id"))},
      {"roots: req neg", outcome(decode_roots_req(body({S("s"), I(-1)}))), err(DE::wrong_type("req_id"))},
      {"roots: req 2^32", outcome(decode_roots_req(body({S("s"), U(1ull << 32)}))), err(DE::wrong_type("req_id"))},
      {"roots: req float", outcome(decode_roots_req(body({S("s"), Value::f64(1)}))), err(DE::wrong_type("req_id"))},
      {"roots: session bad utf8", outcome(decode_roots_req(body({S("\xff\xfe"), U(1)}))),
       err(DE::wrong_type("session_id"))},
      // FS_LIST_REQ: root_id, rel_path, session_id, req_id, cursor.
      {"list: root first", outcome(decode_list_req(body({Bin(), U(1), U(1), Bin(), Bin()}))),
       err(DE::wrong_type("root_id"))},
      {"list: root too long", outcome(decode_list_req(body({S("s"), U(1), S(r65), S(""), S("")}))),
       err(DE::too_long("root_id"))},
      {"list: root rules", outcome(decode_list_req(body({S("s"), U(1), S(""), S(""), S("")}))),
       err(DE::invalid_path(F::Empty))},
      {"list: path before session", outcome(decode_list_req(body({Bin(), U(1), S("h"), U(3), S("")}))),
       err(DE::wrong_type("rel_path"))},
      {"list: path too long", outcome(decode_list_req(body({S("s"), U(1), S("h"), S(p1025), S("")}))),
       err(DE::too_long("rel_path"))},
      {"list: path rules", outcome(decode_list_req(body({Bin(), U(1), S("h"), S("a/../b"), S("")}))),
       err(DE::invalid_path(F::DotDot))},
      {"list: session", outcome(decode_list_req(body({U(1), I(-1), S("h"), S(""), U(1)}))),
       err(DE::wrong_type("session_id"))},
      {"list: req", outcome(decode_list_req(body({S("s"), I(-1), S("h"), S(""), U(1)}))),
       err(DE::wrong_type("req_id"))},
      {"list: cursor type", outcome(decode_list_req(body({S("s"), U(1), S("h"), S(""), U(1)}))),
       err(DE::wrong_type("cursor"))},
      {"list: cursor long", outcome(decode_list_req(body({S("s"), U(1), S("h"), S(""), S(c513)}))),
       err(DE::too_long("cursor"))},
      {"list: empty path lists the root", outcome(decode_list_req(body({S("s"), U(1), S("h"), S(""), S("")}))),
       "ok"},
      // FS_PULL_REQ: root_id, rel_path (not empty), session_id, req_id, xfer_id.
      {"pull: empty path", outcome(decode_pull_req(body({Bin(), U(1), S("h"), S(""), U(1)}))),
       err(DE::invalid_path(F::Empty))},
      {"pull: root", outcome(decode_pull_req(body({S("s"), U(1), S("a\\b"), S(""), U(1)}))),
       err(DE::invalid_path(F::Backslash))},
      {"pull: xfer", outcome(decode_pull_req(body({S("s"), U(1), S("h"), S("f"), U(1ull << 32)}))),
       err(DE::wrong_type("xfer_id"))},
      {"pull: session before xfer", outcome(decode_pull_req(body({U(0), U(1), S("h"), S("f"), Bin()}))),
       err(DE::wrong_type("session_id"))},
      // MSG_FS_CREATE_REQ: root_id, rel_path (not empty), create kind, session_id, req_id, kind range.
      {"create: empty path", outcome(decode_create_req(body({S("s"), U(1), S("h"), S(""), U(1)}))),
       err(DE::invalid_path(F::Empty))},
      {"create: kind type", outcome(decode_create_req(body({Bin(), U(1), S("h"), S("d"), U(256)}))),
       err(DE::wrong_type("create kind"))},
      {"create: session before kind range", outcome(decode_create_req(body({Bin(), U(1), S("h"), S("d"), U(3)}))),
       err(DE::wrong_type("session_id"))},
      {"create: kind 0", outcome(decode_create_req(body({S("s"), U(1), S("h"), S("d"), U(0)}))),
       err(DE::unknown_value("create kind", 0))},
      {"create: kind 3", outcome(decode_create_req(body({S("s"), U(1), S("h"), S("d"), U(3)}))),
       err(DE::unknown_value("create kind", 3))},
      // MSG_FS_DELETE_REQ: root_id, rel_path (not empty), session_id, req_id.
      {"delete: empty path", outcome(decode_delete_req(body({S("s"), U(1), S("h"), S("")}))),
       err(DE::invalid_path(F::Empty))},
      {"delete: req", outcome(decode_delete_req(body({S("s"), S("1"), S("h"), S("f")}))),
       err(DE::wrong_type("req_id"))},
  };
  // The index of a row is not shown on failure, so the text in what has to identify it.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// Codes and outcomes are checked in two steps. A number too wide for its field is a wrong type,
// reported before the session id is looked at; a number that fits but has no meaning is an unknown
// value, reported only after session and request id. So 70000 and 12 fail differently as error
// codes.
TEST(FsDecode, AnswersInCheckOrder) {
  const std::string c513(513, 'c');
  struct Case {
    const char* what;
    std::string got;
    std::string want;
  } cases[] = {
      // FS_ERROR: code (below 65536), session_id, req_id, code 1..11, detail.
      {"error: 3 elements", outcome(decode_error(body({S("s"), U(1), U(1)}))), "ok"},
      {"error: code 0", outcome(decode_error(body({S("s"), U(1), U(0)}))), err(DE::unknown_code(0))},
      {"error: code 12", outcome(decode_error(body({S("s"), U(1), U(12)}))), err(DE::unknown_code(12))},
      {"error: code 70000", outcome(decode_error(body({S("s"), U(1), U(70000)}))), err(DE::wrong_type("code"))},
      {"error: code before session", outcome(decode_error(body({Bin(), U(1), I(-3)}))),
       err(DE::wrong_type("code"))},
      {"error: session before range", outcome(decode_error(body({Bin(), U(1), U(12)}))),
       err(DE::wrong_type("session_id"))},
      {"error: detail long", outcome(decode_error(body({S("s"), U(1), U(5), S(c513)}))),
       err(DE::too_long("detail"))},
      {"error: detail type", outcome(decode_error(body({S("s"), U(1), U(5), U(5)}))), err(DE::wrong_type("detail"))},
      {"error: detail nil", outcome(decode_error(body({S("s"), U(1), U(5), Value::nil()}))), "ok"},
      {"error: range before detail", outcome(decode_error(body({S("s"), U(1), U(99), U(5)}))),
       err(DE::unknown_code(99))},
      // FS_CREATE_RESP: created_name, session_id, req_id.
      {"created: name type", outcome(decode_create_resp(body({Bin(), U(1), U(1)}))),
       err(DE::wrong_type("created_name"))},
      {"created: name long", outcome(decode_create_resp(body({S("s"), U(1), S(std::string(256, 'n'))}))),
       err(DE::too_long("created_name"))},
      {"created: name slash", outcome(decode_create_resp(body({S("s"), U(1), S("a/b")}))),
       err(DE::invalid_path(F::Empty))},
      {"created: name dot", outcome(decode_create_resp(body({Bin(), U(1), S(".")}))),
       err(DE::invalid_path(F::Dot))},
      {"created: session", outcome(decode_create_resp(body({Bin(), U(1), S("n")}))),
       err(DE::wrong_type("session_id"))},
      // FS_DELETE_RESP: delete outcome (up to 255), session_id, req_id, outcome 1..5.
      {"deleted: outcome type", outcome(decode_delete_resp(body({Bin(), U(1), U(256)}))),
       err(DE::wrong_type("delete outcome"))},
      {"deleted: session before range", outcome(decode_delete_resp(body({Bin(), U(1), U(6)}))),
       err(DE::wrong_type("session_id"))},
      {"deleted: outcome 6", outcome(decode_delete_resp(body({S("s"), U(1), U(6)}))),
       err(DE::unknown_value("delete outcome", 6))},
      {"deleted: outcome 0", outcome(decode_delete_resp(body({S("s"), U(1), U(0)}))),
       err(DE::unknown_value("delete outcome", 0))},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  // The body has three elements and no detail. A missing detail reads as empty, as the nil in the
  // table is accepted too, while one of another type is refused.
  EXPECT_EQ(decode_error(body({S("s"), U(1), U(4)}))->detail, "");
}

// Takes ready-made values and not a struct, so a row can put a wrong type into a single field and
// keep the other three correct.
Value root(Value id, Value display, Value kind, Value writable) {
  return A({std::move(id), std::move(display), std::move(kind), std::move(writable)});
}

// Inside a root the order is id, type of the kind, display name, range of the kind, writable. The
// roots are judged before the session id, so a bad root hides a bad session. A root with more than
// four elements is accepted, one with fewer is not a root.
TEST(FsDecode, RootsResponseInCheckOrder) {
  const std::string d513(513, 'd');
  const Value good = root(S("home"), S("Home"), U(1), B(true));
  // 65 good roots, one over the limit of 64, so the count alone decides.
  std::vector<Value> many(65, good);
  struct Case {
    const char* what;
    std::string got;
    std::string want;
  } cases[] = {
      {"ok", outcome(decode_roots_resp(body({S("s"), U(1), A({good})}))), "ok"},
      {"roots type", outcome(decode_roots_resp(body({Bin(), U(1), S("x")}))), err(DE::wrong_type("roots"))},
      {"65 roots", outcome(decode_roots_resp(body({S("s"), U(1), A(many)}))), err(DE::too_long("roots"))},
      {"root not array", outcome(decode_roots_resp(body({S("s"), U(1), A({S("home")})}))),
       err(DE::wrong_type("root"))},
      {"root of 3", outcome(decode_roots_resp(body({S("s"), U(1), A({A({S("h"), S("H"), U(1)})})}))),
       err(DE::wrong_type("root"))},
      {"root id type", outcome(decode_roots_resp(body({S("s"), U(1), A({root(U(1), U(1), U(9), U(1))})}))),
       err(DE::wrong_type("root id"))},
      {"root id long", outcome(decode_roots_resp(body({S("s"), U(1), A({root(S(std::string(65, 'r')), S(""), U(1),
                                                                                B(true))})}))),
       err(DE::too_long("root id"))},
      {"root id rules", outcome(decode_roots_resp(body({S("s"), U(1), A({root(S("a:b"), U(1), U(1), B(true))})}))),
       err(DE::invalid_path(F::Colon))},
      {"kind type before display", outcome(decode_roots_resp(body({S("s"), U(1), A({root(S("h"), U(1), I(-1),
                                                                                            B(true))})}))),
       err(DE::wrong_type("root kind"))},
      {"display before kind range", outcome(decode_roots_resp(body({S("s"), U(1), A({root(S("h"), U(1), U(5),
                                                                                             B(true))})}))),
       err(DE::wrong_type("root display"))},
      {"display long", outcome(decode_roots_resp(body({S("s"), U(1), A({root(S("h"), S(d513), U(1), B(true))})}))),
       err(DE::too_long("root display"))},
      {"kind 5 before writable", outcome(decode_roots_resp(body({S("s"), U(1), A({root(S("h"), S("H"), U(5),
                                                                                           U(1))})}))),
       err(DE::unknown_value("root kind", 5))},
      {"kind 0", outcome(decode_roots_resp(body({S("s"), U(1), A({root(S("h"), S("H"), U(0), B(true))})}))),
       err(DE::unknown_value("root kind", 0))},
      {"writable", outcome(decode_roots_resp(body({S("s"), U(1), A({root(S("h"), S("H"), U(4), U(1))})}))),
       err(DE::wrong_type("root writable"))},
      {"roots before session", outcome(decode_roots_resp(body({Bin(), U(1), A({root(S("h"), S("H"), U(4),
                                                                                        U(1))})}))),
       err(DE::wrong_type("root writable"))},
      {"session", outcome(decode_roots_resp(body({Bin(), U(1), A({good})}))), err(DE::wrong_type("session_id"))},
      {"req", outcome(decode_roots_resp(body({S("s"), I(-1), A({good})}))), err(DE::wrong_type("req_id"))},
      {"root with extra", outcome(decode_roots_resp(body({S("s"), U(1), A({A({S("h"), S("H"), U(2), B(false),
                                                                                 U(7)})})}))),
       "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// The order of the parameters is the order on the wire, so a row reads like the encoded entry.
Value entry(Value name, Value kind, Value size, Value mtime, Value flags) {
  return A({std::move(name), std::move(kind), std::move(size), std::move(mtime), std::move(flags)});
}

// Rows change the entries and, through the defaults, the session, cursor or truncated flag. Root
// id and path stay valid here, because they are judged before the entries and would hide what the
// row is about.
std::string list_resp_outcome(std::vector<Value> entries, Value session = S("s"), Value cursor = S(""),
                              Value truncated = B(false)) {
  return outcome(decode_list_resp(
      body({std::move(session), U(1), S("h"), S(""), A(std::move(entries)), std::move(cursor), std::move(truncated)})));
}

// Inside an entry the order is name, type of the kind, size, range of the kind, modification time,
// flags. Kind 9 shows both halves: with a negative size the size is blamed, with a text as the
// time the kind is. The largest size is 2^45, and one more is too long and not a wrong type. After
// the entries come session id, cursor and truncated flag.
TEST(FsDecode, ListResponseInCheckOrder) {
  const Value good = entry(S("a"), U(1), U(1), I(0), U(0));
  struct Case {
    const char* what;
    std::string got;
    std::string want;
  } cases[] = {
      {"ok", list_resp_outcome({good}), "ok"},
      {"size 2^45", list_resp_outcome({entry(S("a"), U(1), U(1ull << 45), I(-1), U(0xffff))}), "ok"},
      {"size 2^45+1", list_resp_outcome({entry(S("a"), U(1), U((1ull << 45) + 1), I(0), U(0))}),
       err(DE::too_long("entry size"))},
      {"size negative", list_resp_outcome({entry(S("a"), U(1), I(-1), I(0), U(0))}),
       err(DE::wrong_type("entry size"))},
      {"kind 0", list_resp_outcome({entry(S("a"), U(0), U(1), I(0), U(0))}), err(DE::unknown_value("entry kind", 0))},
      {"kind 5", list_resp_outcome({entry(S("a"), U(5), U(1), I(0), U(0))}), err(DE::unknown_value("entry kind", 5))},
      {"kind 256", list_resp_outcome({entry(S("a"), U(256), U(1), I(0), U(0))}), err(DE::wrong_type("entry kind"))},
      {"size before kind range", list_resp_outcome({entry(S("a"), U(9), I(-1), I(0), U(0))}),
       err(DE::wrong_type("entry size"))},
      {"kind range before mtime", list_resp_outcome({entry(S("a"), U(9), U(1), S("x"), U(0))}),
       err(DE::unknown_value("entry kind", 9))},
      {"mtime u64 max", list_resp_outcome({entry(S("a"), U(1), U(1), U(UINT64_MAX), U(0))}),
       err(DE::wrong_type("entry mtime_ms"))},
      {"mtime min", list_resp_outcome({entry(S("a"), U(1), U(1), I(INT64_MIN), U(0))}), "ok"},
      {"flags", list_resp_outcome({entry(S("a"), U(1), U(1), I(0), U(0x10000))}), err(DE::wrong_type("entry flags"))},
      {"name type", list_resp_outcome({entry(Bin(), U(1), U(1), I(0), U(0))}), err(DE::wrong_type("entry name"))},
      {"name long", list_resp_outcome({entry(S(std::string(256, 'n')), U(1), U(1), I(0), U(0))}),
       err(DE::too_long("entry name"))},
      {"name slash", list_resp_outcome({entry(S("a/b"), U(1), U(1), I(0), U(0))}), err(DE::invalid_path(F::Empty))},
      {"name dotdot", list_resp_outcome({entry(S(".."), U(1), U(1), I(0), U(0))}),
       err(DE::invalid_path(F::DotDot))},
      {"entry of 4", list_resp_outcome({A({S("a"), U(1), U(1), I(0)})}), err(DE::wrong_type("entry"))},
      {"first bad entry decides", list_resp_outcome({good, entry(S("."), U(1), U(1), I(0), U(0)),
                                                     entry(S("a"), U(7), U(1), I(0), U(0))}),
       err(DE::invalid_path(F::Dot))},
      {"entries before session", list_resp_outcome({entry(S("a"), U(7), U(1), I(0), U(0))}, Bin()),
       err(DE::unknown_value("entry kind", 7))},
      {"session", list_resp_outcome({good}, Bin()), err(DE::wrong_type("session_id"))},
      {"cursor type", list_resp_outcome({good}, S("s"), U(1)), err(DE::wrong_type("next_cursor"))},
      {"cursor long", list_resp_outcome({good}, S("s"), S(std::string(513, 'c'))), err(DE::too_long("next_cursor"))},
      {"truncated", list_resp_outcome({good}, S("s"), S(""), U(1)), err(DE::wrong_type("truncated"))},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

  // Root id and path come before the entries.
  EXPECT_EQ(outcome(decode_list_resp(body({S("s"), U(1), S(""), S(""), U(1), S(""), B(false)}))),
            err(DE::invalid_path(F::Empty)));
  // The entries are the number 1 in this body and in the ones around it. Only when root id and
  // path are both good does that become the error.
  EXPECT_EQ(outcome(decode_list_resp(body({S("s"), U(1), S("h"), S("/a"), U(1), S(""), B(false)}))),
            err(DE::invalid_path(F::Slash)));
  EXPECT_EQ(outcome(decode_list_resp(body({S("s"), U(1), S("h"), S(""), U(1), S(""), B(false)}))),
            err(DE::wrong_type("entries")));
  // An entry of this kind takes about 7 bytes, so 4097 of them are near 28700 bytes. That is well
  // under the limit of 56000 for the body, and the refusal must come from the count.
  std::vector<Value> many(4097, good);
  EXPECT_EQ(list_resp_outcome(many), err(DE::too_long("entries")));
  // With 4096 entries the same body is accepted, so the decoder's cap is the same as the
  // encoder's.
  many.pop_back();
  EXPECT_EQ(list_resp_outcome(many), "ok");
}

TEST(FsDecode, ListResponseBodyLengthIsJudgedBeforeParsing) {
  // A body of exactly 56000 bytes reads; 56001 is refused before parsing,
  // even though the array in front is complete.
  const Bytes head = body({S("s"), U(1), S("h"), S(""), A({}), S(""), B(true)});
  Bytes b = head;
  // The padding comes after a complete array, where it is not read. That makes it possible to
  // reach an exact length without building entries to measure.
  b.resize(56000, 0xc1);
  EXPECT_EQ(outcome(decode_list_resp(b)), "ok");
  b.push_back(0xc1);
  // The same content with one more byte is refused. Since the bytes past the array are never
  // parsed, only the total length can have made the difference.
  EXPECT_EQ(decode_list_resp(b).error(), DE::too_long("list body"));
}

// ---------------------------------------------------------------- paging

FsEntry file(std::string name, std::uint64_t size = 1) {
  return FsEntry{std::move(name), FsEntryKind::File, size, 0, 0};
}

// Measures a page by really encoding it. If that fails, the result is SIZE_MAX, so a caller's
// check against the limit fails as well and does not pass on a made-up small number.
std::size_t encoded_len(const FsListResp& page) {
  auto b = encode_list_resp(page);
  EXPECT_TRUE(b) << b.error().to_string();
  return b ? b->size() : SIZE_MAX;
}

TEST(FsListPage, CutsAtTheEntryCap) {
  std::vector<FsEntry> entries;
  // The names are at most five bytes long, so 4096 entries stay below the body limit and the count
  // is what ends the page.
  for (int i = 0; i < 5000; ++i) entries.push_back(file("f" + std::to_string(i)));
  // The builder returns the page and how many input entries it dealt with. The caller needs the
  // second number because skipped entries count there but not in the page.
  auto [page, consumed] = build_list_page("s", 9, "home", "docs", entries);
  EXPECT_EQ(page.entries.size(), 4096u);
  EXPECT_EQ(consumed, 4096u);
  EXPECT_TRUE(page.truncated);
  // The cursor is the name of the last entry on the page, not of the first one left over. The next
  // page starts behind it.
  EXPECT_EQ(page.next_cursor, "f4095");
  EXPECT_EQ(page.session_id, "s");
  EXPECT_EQ(page.req_id, 9u);
  EXPECT_EQ(page.root_id, "home");
  EXPECT_EQ(page.rel_path, "docs");
  EXPECT_LE(encoded_len(page), MAX_LIST_BODY_BYTES);

  // Exactly 4096 entries fill the page without truncating it.
  entries.resize(4096);
  // A full page is not by itself a truncated one: the flag and the cursor depend on whether
  // entries are left over, and here there are none. A client would otherwise ask for a page that
  // is empty.
  auto [whole, n] = build_list_page("s", 9, "home", "docs", entries);
  EXPECT_EQ(n, 4096u);
  EXPECT_FALSE(whole.truncated);
  EXPECT_EQ(whole.next_cursor, "");
}

// The reverse of the test before: few entries, but large ones, so the bytes run out long before
// the count.
TEST(FsListPage, CutsWhenTheEstimatePassesTheBodyLimit) {
  std::vector<FsEntry> entries;
  for (int i = 0; i < 400; ++i) {
    std::string name = std::to_string(i);
    // Padding to 255 bytes makes the entries equally large, while the number in front keeps the
    // names different. With the largest size an entry takes about 270 bytes, so roughly 200 of the
    // 400 fit into 56000.
    name.resize(255, 'x');
    entries.push_back(file(std::move(name), MAX_ENTRY_SIZE));
  }
  auto [page, consumed] = build_list_page("session", 1, "home", "", entries);
  // It has to be a hard stop, because the page length is used below as an index for the first
  // entry that did not fit.
  ASSERT_LT(page.entries.size(), entries.size());
  // Nothing was skipped here, so the two counts agree.
  EXPECT_EQ(consumed, page.entries.size());
  EXPECT_TRUE(page.truncated);
  EXPECT_EQ(page.next_cursor, page.entries.back().name);
  const std::size_t len = encoded_len(page);
  EXPECT_LE(len, MAX_LIST_BODY_BYTES);
  // One more entry would have broken the estimate (which reserves 255
  // bytes of cursor): the page is as full as it may be.
  FsListResp more = page;
  more.entries.push_back(entries[page.entries.size()]);
  // Fills the cursor to the length the estimate sets aside. The encoder then sees the same worst
  // case the builder had to assume, and must refuse the page with one more entry.
  more.next_cursor.assign(255, ' ');
  auto over = encode_list_resp(more);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), FsEncodeError::too_long("list body"));
}

// A name or size that the encoder would refuse must not reach the page, or the whole answer would
// fail because of one file. Such entries are left out without an error.
TEST(FsListPage, SkipsEntriesThatCannotBeEncodedWithoutEndingThePage) {
  const std::vector<FsEntry> entries = {file("a"), file("huge", MAX_ENTRY_SIZE + 1), file("b/c"), file("d")};
  auto [page, consumed] = build_list_page("s", 1, "h", "", entries);
  // All four were dealt with although only two are on the page. Nothing is left over, so the page
  // is not truncated and has no cursor.
  EXPECT_EQ(consumed, 4u);
  ASSERT_EQ(page.entries.size(), 2u);
  EXPECT_EQ(page.entries[0].name, "a");
  EXPECT_EQ(page.entries[1].name, "d");
  EXPECT_FALSE(page.truncated);
  EXPECT_EQ(page.next_cursor, "");

  // An empty directory gives an empty page that is also the last one.
  auto [empty, none] = build_list_page("s", 1, "h", "", {});
  EXPECT_EQ(none, 0u);
  EXPECT_TRUE(empty.entries.empty());
  EXPECT_FALSE(empty.truncated);
}

// The host's side of paging: entries in order, each page starting after the
// entry whose name equals the cursor (from the start when no entry has it).
std::vector<FsListResp> list_all(const std::vector<FsEntry>& dir) {
  std::vector<FsListResp> pages;
  std::string cursor;
  // The bound ends the loop if a cursor never moves forward. The last page would then still be
  // marked as truncated, which the caller checks.
  while (pages.size() < 1000) {
    std::size_t start = 0;
    if (!cursor.empty()) {
      for (std::size_t i = 0; i < dir.size(); ++i) {
        if (dir[i].name == cursor) {
          // Starts behind the entry that was sent last. Starting at it would send that entry
          // twice.
          start = i + 1;
          break;
        }
      }
    }
    // The builder gets only the rest of the directory and knows nothing of earlier pages; the
    // cursor is the only state carried from one request to the next.
    auto [page, consumed] =
        build_list_page("s", 1, "home", "big", std::span(dir).subspan(start));
    (void)consumed;
    pages.push_back(page);
    // The flag is tested before the cursor is taken over, because the last page has an empty
    // cursor and that would mean starting again from the top.
    if (!page.truncated) break;
    cursor = page.next_cursor;
  }
  return pages;
}

// Follows the cursors through 5000 entries of mixed size, so that pages end at many different fill
// levels. No entry may be lost or repeated at a page boundary.
TEST(FsListPage, RandomNameLengthsVisitEveryEntryExactlyOnceWithinTheBodyLimit) {
  // The fixed seed repeats the same sequence, so a failure can be run again.
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> len(1, 255);
  std::uniform_int_distribution<std::uint64_t> size(0, MAX_ENTRY_SIZE);
  std::vector<FsEntry> dir;
  for (int i = 0; i < 5000; ++i) {
    // The number and the dash keep names unique after padding: entry 1 starts with "1-" and entry
    // 12 with "12-". Both the cursor lookup by name and the count below depend on that.
    std::string name = std::to_string(i) + "-";
    // The maximum keeps a short random length from cutting off the number: for entry 4321 a length
    // of 2 still leaves "4321-". The letters only fill up the rest.
    name.resize(std::max<std::size_t>(name.size(), len(rng)), 'a' + static_cast<char>(i % 26));
    // Times run downwards from 0 and the flags follow the index, so entries that were mixed up
    // would not compare equal after decoding.
    dir.push_back({name, FsEntryKind::File, size(rng), -static_cast<std::int64_t>(i), static_cast<std::uint16_t>(i)});
  }
  const auto pages = list_all(dir);
  // Makes sure that there was something to continue. With one or two pages the test would say
  // little about following cursors.
  ASSERT_GT(pages.size(), 2u);
  std::map<std::string, int> seen;
  for (const auto& page : pages) {
    const auto bytes = encode_list_resp(page);
    ASSERT_TRUE(bytes) << bytes.error().to_string();
    EXPECT_LE(bytes->size(), MAX_LIST_BODY_BYTES);
    // What goes out decodes to the same page.
    EXPECT_EQ(decode_list_resp(*bytes), page);
    // Counts by name over the pages. The size of the map then shows lost entries, and the counts
    // show repeated ones.
    for (const auto& e : page.entries) ++seen[e.name];
  }
  // The listing has to end because it was complete, and not because list_all reached its bound on
  // pages.
  EXPECT_FALSE(pages.back().truncated);
  ASSERT_EQ(seen.size(), dir.size());
  for (const auto& [name, count] : seen) EXPECT_EQ(count, 1) << name;
}

}  // namespace
}  // namespace fs_test
