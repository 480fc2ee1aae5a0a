/*
 * Exercises the JSON layer from the bottom up: parsing with its duplicate and depth rules,
 * writing, typed reads, the record reader, and last the stored lists built on top. Parsing,
 * writing and reading report faults as error values, so the tests look at results and not at
 * exceptions. Repeated keys run through several tests: the parser either refuses them or keeps
 * them, and in the second case the reader decides. The stored list tests use a fresh state folder
 * each time and check what is left on disk after a damaged file is read and then saved over.
 */
#include "corvane_core/json.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <limits>
#include <set>

#include "corvane_core/json_store.h"
#include "corvane_core/rosters.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/temp_dir.h"
#include "test_keys.h"

namespace json_test {
namespace {
namespace fs = std::filesystem;
namespace json = corvane_core::json;
namespace st = corvane_core::storage;
using corvane_testkit::LogCapture;
using corvane_testkit::TempStateDir;
using json::DuplicateKeys;
using json::Json;

// The two columns differ only for repeated keys within one object, at whatever depth; syntax
// faults, trailing text and invalid UTF-8 are refused in both modes.
TEST(JsonParse, DocumentsAndFaults) {
  struct Case {
    const char* text;
    bool refuse_ok;  // parses with DuplicateKeys::Refuse
    bool keep_ok;    // parses with DuplicateKeys::Keep
  } cases[] = {
      {R"({"a":1,"b":[true,null,"x"]})", true, true},
      {" [1] \n\t", true, true},
      {R"({"a":1,"a":2})", false, true},
      {R"([{"k":{"x":1,"y":2,"x":3}}])", false, true},
      {R"({"a":{"b":1},"b":{"b":1}})", true, true},  // the same key in different objects
      {"", false, false},
      {"   ", false, false},
      {"[1] [2]", false, false},
      {"[1,]", false, false},
      {"{'a':1}", false, false},
      {"[1] // comment", false, false},
      {"\"\xff\"", false, false},
      {"[", false, false},
  };
  for (const auto& c : cases) {
    auto refuse = json::parse(c.text, DuplicateKeys::Refuse);
    auto keep = json::parse(c.text, DuplicateKeys::Keep);
    EXPECT_EQ(refuse.has_value(), c.refuse_ok) << c.text;
    EXPECT_EQ(keep.has_value(), c.keep_ok) << c.text;
    if (!refuse) {
      EXPECT_FALSE(refuse.error().empty()) << c.text;
    }
  }
  // With no mode given, repeats are refused, and the message names the key so that the fault can
  // be found.
  auto dup = json::parse(R"({"a":1,"a":2})");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().find("duplicate key \"a\""), std::string::npos) << dup.error();
}

TEST(JsonParse, KeepHoldsRepeatedKeysInReadingOrder) {
  auto doc = json::parse(R"({"a":1,"b":2,"a":3})", DuplicateKeys::Keep);
  ASSERT_TRUE(doc);
  EXPECT_TRUE(json::has_repeated_keys(*doc));
  // Both entries for "a" are counted, so the size is that of the text and not of the set of
  // distinct keys.
  EXPECT_EQ(doc->size(), 3u);
  EXPECT_EQ((*doc)["a"], 1) << "find sees the first";
  std::map<std::string, std::uint32_t> last;
  ASSERT_TRUE(json::read_into(*doc, last));
  // Lookup and conversion disagree on purpose in this mode: for a = 1 then 3, the index above
  // gives 1 while the map ends with 3.
  EXPECT_EQ(last.at("a"), 3u) << "a map takes the last value";
  EXPECT_FALSE(json::has_repeated_keys(*json::parse(R"({"a":1,"b":2})")));
}

TEST(JsonParse, DeepNestingDoesNotOverflowTheStack) {
  // A parser that calls itself once per level would need 100000 nested calls here. The document is
  // also destroyed at the end of the test, which must not recurse that deep either.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto doc = json::parse(deep);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_TRUE(doc->is_array());
}

TEST(JsonParse, ADepthBoundRefusesDeeperNestingOnly) {
  // Alternates arrays and objects so that both count as levels: nested(3) gives [{"a":[1]}].
  const auto nested = [](std::size_t levels) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += i % 2 ? R"({"a":)" : "[";
    text += "1";
    // Closes in reverse order. Testing before the decrement lets the unsigned index reach 0
    // without wrapping round.
    for (std::size_t i = levels; i-- > 0;) text += i % 2 ? "}" : "]";
    return text;
  };
  // The bound is inclusive: eight levels pass with a limit of 8, nine do not.
  EXPECT_TRUE(json::parse(nested(8), DuplicateKeys::Refuse, 8));
  const auto deeper = json::parse(nested(9), DuplicateKeys::Refuse, 8);
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error(), "nesting deeper than 8");
  EXPECT_TRUE(json::parse(nested(9), DuplicateKeys::Refuse, 9));
  EXPECT_FALSE(json::parse(std::string(100000, '[') + std::string(100000, ']'), DuplicateKeys::Keep, 512));
}

TEST(JsonWrite, CompactFloatsAndFaults) {
  Json j = Json::object();
  j["z"] = 1;
  j["a"] = json::optional_text(std::nullopt);
  // Widened to double, 29.97f would print as 29.969999..., so the value has to be chosen to give
  // the short form that reads back as the same float.
  j["fps"] = json::f32_value(29.97f);
  j["whole"] = json::f32_value(30.0f);
  // JSON has no NaN, so it is written as 0.0 and the document stays valid.
  j["nan"] = json::f32_value(std::numeric_limits<float>::quiet_NaN());
  j["text"] = "é\n\"\x01/";
  // Keys keep the order in which they were added. The accented letter and the slash are written as
  // they are; only the line feed, the quote and the control byte are escaped.
  EXPECT_EQ(json::dump_compact(j).value(),
            R"({"z":1,"a":null,"fps":29.97,"whole":30.0,"nan":0.0,"text":"é\n\"\u0001/"})");

  float back = 0;
  ASSERT_TRUE(json::read_into(*json::parse("29.97"), back));
  EXPECT_EQ(back, 29.97f);

  // A string that is not UTF-8 can be held in a value but not written, so the fault shows up only
  // at the dump.
  auto bad = json::dump_compact(Json("\xff"));
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().empty());
}

// Each limit is paired with the next value beyond it. 256, for example, fails for u8 alone, and
// 2^63 fits u64 but no longer i64.
TEST(JsonRead, IntegerRanges) {
  struct Case {
    const char* text;
    bool u8, u32, u64, i64;
  } cases[] = {
      {"0", true, true, true, true},
      {"255", true, true, true, true},
      {"256", false, true, true, true},
      {"4294967295", false, true, true, true},
      {"4294967296", false, false, true, true},
      {"9223372036854775807", false, false, true, true},
      {"9223372036854775808", false, false, true, false},
      {"18446744073709551616", false, false, false, false},
      {"-1", false, false, false, true},
      {"-9223372036854775808", false, false, false, true},
      {"1.0", false, false, false, false},
      {"\"1\"", false, false, false, false},
      {"true", false, false, false, false},
      {"null", false, false, false, false},
  };
  for (const auto& c : cases) {
    auto doc = json::parse(c.text);
    // All the texts are valid JSON, even 2^64, so a refusal below comes from the typed read and
    // not from the parser.
    ASSERT_TRUE(doc) << c.text;
    std::uint8_t u8 = 0;
    std::uint32_t u32 = 0;
    std::uint64_t u64 = 0;
    std::int64_t i64 = 0;
    // No narrowing, rounding or conversion takes place: 1.0 is refused although it is whole, and
    // so are "1" and true.
    EXPECT_EQ(json::read_into(*doc, u8).has_value(), c.u8) << c.text;
    EXPECT_EQ(json::read_into(*doc, u32).has_value(), c.u32) << c.text;
    EXPECT_EQ(json::read_into(*doc, u64).has_value(), c.u64) << c.text;
    EXPECT_EQ(json::read_into(*doc, i64).has_value(), c.i64) << c.text;
  }
}

TEST(JsonRead, RecordReaderObjectAndPositionalForms) {
  // The order matters: in the array form, the first item is read as "a", the second as "b" and the
  // third as "c".
  constexpr std::string_view fields[] = {"a", "b", "c"};
  // Defaults that differ from the values in the texts show whether an optional field was left
  // alone. With only "a" given, b must stay 7.
  struct Out {
    std::string a = "da";
    std::uint32_t b = 7;
    bool c = false;
  };
  struct Case {
    const char* text;
    bool ok;
    const char* a;
    std::uint32_t b;
    bool c;
  } cases[] = {
      {R"({"a":"x","b":1,"c":true,"zzz":[1]})", true, "x", 1, true},
      {R"({"a":"x"})", true, "x", 7, false},
      {R"({"b":1})", false, "", 0, false},  // a is required
      {R"(["x",2])", true, "x", 2, false},
      {R"(["x",2,true])", true, "x", 2, true},
      {R"(["x",2,true,4])", false, "", 0, false},
      {R"([])", false, "", 0, false},
      {R"({"a":"x","a":"y"})", false, "", 0, false},
      {R"({"a":"x","z":{"q":1,"q":2}})", true, "x", 7, false},  // unknown values are not examined
      {R"("x")", false, "", 0, false},
  };
  for (const auto& c : cases) {
    // Repeats are kept so that they reach the record reader. With the default mode the parser
    // would refuse those texts first.
    auto doc = json::parse(c.text, DuplicateKeys::Keep);
    ASSERT_TRUE(doc) << c.text;
    Out out;
    json::RecordReader r(*doc, "thing", fields);
    r.required("a", out.a);
    r.optional("b", out.b);
    r.optional("c", out.c);
    // The reads are made without checking in between: a fault is remembered, and ok() judges the
    // record once at the end.
    EXPECT_EQ(r.ok(), c.ok) << c.text << " " << r.error().value_or("");
    // The outputs are looked at only on success; after a fault, some fields may already have been
    // filled.
    if (r.ok()) {
      EXPECT_EQ(out.a, c.a) << c.text;
      EXPECT_EQ(out.b, c.b) << c.text;
      EXPECT_EQ(out.c, c.c) << c.text;
    } else {
      EXPECT_TRUE(r.error()->starts_with("thing: ")) << *r.error();
    }
  }
}

// Compares the two ways of treating repeats in a record. RefuseAny looks at the whole object up
// front, while RefuseRead notices a repeat only when that field is read, so an earlier fault in
// another field is reported instead.
TEST(JsonRead, RecordReaderRepeatedKeys) {
  // Fields "a" (required text) and "b" (optional u32) are read; other keys are not.
  constexpr std::string_view fields[] = {"a", "b"};
  struct Case {
    const char* text;
    const char* refuse_any;   // the error under RefuseAny, "" when the record reads
    const char* refuse_read;  // the same under RefuseRead
  } cases[] = {
      {R"({"a":"x","b":1})", "", ""},
      {R"({"a":"x","a":"y"})", "t: duplicate field `a`", "t: duplicate field `a`"},
      {R"({"a":"x","b":1,"b":1})", "t: duplicate field `b`", "t: duplicate field `b`"},
      {R"({"a":"x","b":1,"z":1,"z":2})", "t: duplicate field `z`", ""},
      {R"({"z":1,"z":[],"a":"x","y":0,"b":1,"y":0})", "t: duplicate field `z`", ""},
      // RefuseAny judges repeats before any field; RefuseRead at the field.
      {R"({"z":1,"z":2,"a":5})", "t: duplicate field `z`", "t: field `a`: invalid type: an integer, expected a string"},
      {R"({"a":5,"b":1,"b":2})", "t: duplicate field `b`", "t: field `a`: invalid type: an integer, expected a string"},
      {R"({"z":1,"z":2,"b":1})", "t: duplicate field `z`", "t: missing field `a`"},
      {R"({"b":1,"b":2})", "t: duplicate field `b`", "t: missing field `a`"},
      {R"({"a":"x","q":{"k":1,"k":2},"b":1})", "", ""},  // repeats inside a value are the value reader's
      {R"(["x",1])", "", ""},
      {R"(7)", "t: invalid type: an integer, expected an object or an array",
       "t: invalid type: an integer, expected an object or an array"},
  };
  for (const auto& c : cases) {
    auto doc = json::parse(c.text, DuplicateKeys::Keep);
    ASSERT_TRUE(doc) << c.text;
    for (auto mode : {json::RepeatedKeys::RefuseAny, json::RepeatedKeys::RefuseRead}) {
      // An empty text stands for a record that reads without error, which lets one comparison
      // cover both outcomes.
      const std::string expected = mode == json::RepeatedKeys::RefuseAny ? c.refuse_any : c.refuse_read;
      std::string a;
      std::uint32_t b = 0;
      json::RecordReader r(*doc, "t", fields, mode);
      r.required("a", a);
      r.optional("b", b);
      EXPECT_EQ(r.error().value_or(""), expected) << c.text;
      // Every case that reads has a = "x" and b = 1, so fixed values are enough here.
      if (r.ok()) {
        EXPECT_EQ(a, "x") << c.text;
        EXPECT_EQ(b, 1u) << c.text;
      }
    }
  }
  // Without positional names an array is not a record, in either mode.
  auto array = json::parse(R"(["x"])");
  // This constructor takes no field names, so there is no order by which array items could be
  // matched to fields.
  EXPECT_EQ(json::RecordReader(*array, "t", json::RepeatedKeys::RefuseRead).error().value_or(""),
            "t: invalid type: an array, expected an object");
}

TEST(JsonRead, OptionalValues) {
  struct Case {
    const char* text;
    bool ok;
    std::optional<std::int32_t> value;
  } cases[] = {
      {"null", true, std::nullopt},
      {"-2147483648", true, INT32_MIN},
      {"2147483647", true, INT32_MAX},
      {"2147483648", false, std::nullopt},
      {"-2147483649", false, std::nullopt},
      {"1.0", false, std::nullopt},
      {"\"1\"", false, std::nullopt},
  };
  for (const auto& c : cases) {
    // Starts with a value so that null is seen to clear it and not merely to leave the output
    // alone.
    std::optional<std::int32_t> out = 9;
    auto r = json::read_into(*json::parse(c.text), out);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (r) {
      EXPECT_EQ(out, c.value) << c.text;
    }
  }
  std::optional<bool> flag;
  // Numbers do not stand in for booleans, and the optional wrapper passes on the inner reader's
  // message unchanged.
  EXPECT_EQ(json::read_into(*json::parse("1"), flag).error(), "invalid type: an integer, expected a boolean");
}

// Finds the files set aside for one key. The folder is listed in no particular order, so callers
// must not rely on which copy comes first.
std::vector<fs::path> corrupt_copies(const TempStateDir& dir, const std::string& key) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir.state_dir())) {
    if (e.path().filename().string().starts_with(key + ".corrupt-")) out.push_back(e.path());
  }
  return out;
}

// Walks through damage, load, first save and later saves. The original bytes must survive the
// first save under another name, whatever made them unreadable.
TEST(StoredList, UnreadableFileIsKeptAsideBeforeTheFirstSave) {
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"one record lacking paired_at",
       R"([{"user_id":"a","public_key":"k","paired_at":1},{"user_id":"b","public_key":"k"}])"},
      {"not JSON", "{{{{"},
      {"not UTF-8", "[\xff\xfe]"},
  };
  for (const auto& c : cases) {
    TempStateDir dir;
    dir.write_raw("paired-hosts", c.content);
    {
      // The capture ends with this block, so the lines looked up after the save cannot come from
      // the load.
      LogCapture logs;
      // One bad record makes the whole list unreadable: the valid first record is not returned on
      // its own.
      EXPECT_TRUE(st::load_paired_hosts().empty()) << c.name;
    }
    EXPECT_EQ(dir.read_raw("paired-hosts"), c.content) << c.name << ": reading alone changes nothing";

    LogCapture logs;
    ASSERT_TRUE(st::add_paired_host_with_origin("new", corvane_core_tests::key_b64(1), "N",
                                                st::PairingOrigin::Code))
        << c.name;
    auto copies = corrupt_copies(dir, "paired-hosts");
    ASSERT_EQ(copies.size(), 1u) << c.name;
    EXPECT_EQ(corvane_testkit::read_file(copies[0]), c.content) << c.name;
    // What follows the prefix must be digits only, a number added to the name when the file is
    // moved.
    const auto suffix = copies[0].filename().string().substr(std::string("paired-hosts.corrupt-").size());
    EXPECT_FALSE(suffix.empty());
    EXPECT_EQ(suffix.find_first_not_of("0123456789"), std::string::npos) << suffix;
    struct stat s {};
    ASSERT_EQ(::stat(copies[0].c_str(), &s), 0);
    // The mask strips the file type bits from st_mode and leaves the permissions. The copy holds
    // the same data as the list, so it must be just as private.
    EXPECT_EQ(s.st_mode & 07777, 0600u) << c.name;

    auto moved = logs.find("Unreadable stored list moved aside before saving");
    ASSERT_TRUE(moved) << logs.dump();
    EXPECT_EQ(*moved->field("key"), "paired-hosts");
    EXPECT_EQ(*moved->field("path"), copies[0].string());
    // The new list starts from empty: nothing is rescued from the damaged file, not even its valid
    // record.
    ASSERT_EQ(st::load_paired_hosts().size(), 1u);

    // Later saves over the now valid file leave the kept copy alone.
    ASSERT_TRUE(st::add_paired_host_with_origin("second", corvane_core_tests::key_b64(2), "S",
                                                st::PairingOrigin::Code));
    ASSERT_TRUE(st::save_paired_hosts(st::load_paired_hosts()));
    copies = corrupt_copies(dir, "paired-hosts");
    // Still one copy after two more saves, since by then the file on disk is readable.
    ASSERT_EQ(copies.size(), 1u) << c.name;
    EXPECT_EQ(corvane_testkit::read_file(copies[0]), c.content);
    EXPECT_EQ(st::load_paired_hosts().size(), 2u);
  }
}

// The two moves follow each other at once, so the name must differ even when both happen at nearly
// the same moment; otherwise the second would overwrite the first.
TEST(StoredList, AnEarlierKeptCopyIsNeverReplaced) {
  TempStateDir dir;
  for (const char* content : {"first broken", "second broken"}) {
    dir.write_raw("paired-clients", content);
    // Saving an empty list still has to examine the old file first, as it replaces the content
    // just the same.
    ASSERT_TRUE(st::save_paired_clients({}));
  }
  auto copies = corrupt_copies(dir, "paired-clients");
  ASSERT_EQ(copies.size(), 2u);
  // Collected in a set because the copies come in no fixed order; two distinct contents also rule
  // out a copy made twice.
  std::set<std::string> contents;
  for (const auto& p : copies) contents.insert(corvane_testkit::read_file(p));
  EXPECT_EQ(contents, (std::set<std::string>{"first broken", "second broken"}));
}

TEST(StoredList, ValidAndMissingFilesAreNotMoved) {
  TempStateDir dir;
  // The first save finds no file and the second finds a valid empty list, so between them they
  // cover both cases in which nothing is to be set aside.
  ASSERT_TRUE(st::save_paired_hosts({}));
  ASSERT_TRUE(st::save_paired_hosts({}));
  EXPECT_TRUE(corrupt_copies(dir, "paired-hosts").empty());
  EXPECT_EQ(dir.read_raw("paired-hosts"), "[]");
}

}  // namespace
}  // namespace json_test
