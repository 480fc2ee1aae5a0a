/*
 * Checks the device list and wake messages: the exact bytes of both requests, and how replies are
 * read from bodies built by the helpers. Most list tests start from a minimal entry, then change
 * an element by index or append optional ones. Damage is contained by level: a malformed list
 * gives nothing, a malformed entry is dropped alone, and a bad optional element only leaves its
 * field absent.
 */
#include "corvane_viewer_core/device_list.h"

#include <gtest/gtest.h>

#include "corvane_proto/msgpack.h"
#include "corvane_testkit/hex.h"

namespace device_list_test {
namespace {
using namespace corvane_viewer_core::device_list;
using corvane_proto::msgpack::Writer;
using corvane_testkit::to_hex;

Bytes body_of(const Value& v) {
  Writer w;
  w.value(v);
  return std::move(w).take();
}
Bytes arr(std::vector<Value> items) { return body_of(Value::array(std::move(items))); }
Value u(std::uint64_t v) { return Value::uint(v); }
Value b(bool v) { return Value::boolean(v); }
Value t(std::string_view v) { return Value::str(v); }

// Seven elements are the fewest an entry may have. The tests overwrite them by index, so their
// order must stay the one the reader expects: id, name, platform, online flag, then three numbers.
std::vector<Value> base_entry(std::string_view id) {
  return {t(id), t("name"), t("macOS"), b(true), u(0), u(0), u(0)};
}
Value entry(std::vector<Value> items) { return Value::array(std::move(items)); }

TEST(DeviceList, RequestFrames) {
  const Bytes request = build_device_list_request();
  EXPECT_EQ(request.size(), 9u);
  // Eight header bytes, with the type 03 first and the body length 1 last, then 90, an empty
  // array.
  EXPECT_EQ(to_hex(request), "030000000000000190");
  // The body is 91, an array of one, then a3 and the three letters of "dev": five bytes, matching
  // the 05 that ends the header.
  EXPECT_EQ(to_hex(build_wol_request("dev")), "0800000000000005" "91a3646576");
}

TEST(DeviceList, ReplyShapes) {
  // An empty inner array is a valid list of no devices, which callers can tell apart from a reply
  // that could not be read.
  EXPECT_EQ(parse_device_list(arr({Value::array({})})), std::vector<DevInfo>{});
  EXPECT_EQ(parse_device_list(arr({})), std::nullopt);
  EXPECT_EQ(parse_device_list(arr({t("x")})), std::nullopt);
  EXPECT_EQ(parse_device_list(body_of(Value::map({}))), std::nullopt);
  // Further top-level elements are ignored.
  EXPECT_EQ(parse_device_list(arr({Value::array({}), t("more")})), std::vector<DevInfo>{});
}

TEST(DeviceList, BadEntriesAreSkippedAlone) {
  // Each altered entry carries a single fault, so each rule is tested by itself: a number for the
  // online flag, a negative number, and one element too few.
  auto integer_online = base_entry("b");
  integer_online[3] = u(1);
  auto negative_extra = base_entry("c");
  negative_extra[4] = Value::sint(-1);
  auto six = base_entry("d");
  six.pop_back();
  const auto list = parse_device_list(arr({Value::array({entry(base_entry("a")), entry(integer_online),
                                                         entry(negative_extra), entry(six), t("not an entry"),
                                                         entry(base_entry("e"))})}));
  ASSERT_TRUE(list);
  // Stops the test on a wrong count, because the lines below index into the list. The two good
  // entries keep their order around the dropped ones.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].device_id, "a");
  EXPECT_EQ((*list)[1].device_id, "e");
  const DevInfo& a = (*list)[0];
  EXPECT_EQ(a.name, "name");
  EXPECT_EQ(a.platform, "macOS");
  EXPECT_TRUE(a.online);
  // The entry ends after seven elements, so its optional fields must read as absent rather than as
  // false or empty.
  EXPECT_EQ(a.wakeable, std::nullopt);
  EXPECT_EQ(a.power_state, std::nullopt);
  EXPECT_EQ(a.readiness, std::nullopt);
  EXPECT_EQ(a.host_version, std::nullopt);
  EXPECT_EQ(a.inventory, std::nullopt);
}

TEST(DeviceList, OptionalElements) {
  // Low 32 bits of elements 5 and 6; element 4 whole.
  auto e = base_entry("a");
  // 2^40 would read as 0 if it were cut to 32 bits, so it proves that element 4 is kept whole;
  // 2^32 + 5 in element 5 does get cut, to 5.
  e[4] = u(1ull << 40);
  e[5] = u((1ull << 32) + 5);
  e[6] = u(7);
  e.push_back(b(false));                                                     // 7 wakeable
  e.push_back(t("asleep"));                                                  // 8 power state
  // Readiness is an array of checks, each itself an array of five elements, hence the double
  // nesting.
  e.push_back(Value::array({Value::array({t("wol"), u(2), t("ok"), t(""), t("")})}));  // 9 readiness
  e.push_back(t("1.4.0"));                                                   // 10 host version
  e.push_back(Value::array({t("macOS"), t("14.1"), t("Mac"), t("M2"), t("1.4.0"), t("abc"), t("app"), t("/A"),
                            t("idle"), t(""), u(3)}));  // 11 inventory
  const auto list = parse_device_list(arr({Value::array({entry(e)})}));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  const DevInfo& d = (*list)[0];
  EXPECT_EQ(d.extra_4, 1ull << 40);
  EXPECT_EQ(d.extra_5, 5u);
  EXPECT_EQ(d.extra_6, 7u);
  // Compared with false because the field is optional: a present false differs from an absent
  // value, and testing the optional itself would only show that it is present.
  EXPECT_EQ(d.wakeable, false);
  EXPECT_EQ(d.power_state, "asleep");
  ASSERT_TRUE(d.readiness);
  ASSERT_EQ(d.readiness->size(), 1u);
  EXPECT_EQ((*d.readiness)[0].id, "wol");
  EXPECT_EQ(d.host_version, "1.4.0");
  ASSERT_TRUE(d.inventory);
  EXPECT_EQ(d.inventory->chip, "M2");
  EXPECT_EQ(d.inventory->readiness_check_count, 3u);

  // Empty texts, a wrong-kind wakeable, undecodable readiness and an all-empty
  // inventory all stay absent.
  auto blank = base_entry("b");
  blank.push_back(u(1));
  blank.push_back(t(""));
  blank.push_back(t("not checks"));
  blank.push_back(t(""));
  // Eleven elements of the right kinds, so the shape is accepted; the inventory stays absent
  // because it holds nothing but empty texts and a 0.
  blank.push_back(Value::array({t(""), t(""), t(""), t(""), t(""), t(""), t(""), t(""), t(""), t(""), u(0)}));
  const auto second = parse_device_list(arr({Value::array({entry(blank)})}));
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 1u);
  const DevInfo& x = (*second)[0];
  EXPECT_EQ(x.wakeable, std::nullopt);
  EXPECT_EQ(x.power_state, std::nullopt);
  EXPECT_EQ(x.readiness, std::nullopt);
  EXPECT_EQ(x.host_version, std::nullopt);
  EXPECT_EQ(x.inventory, std::nullopt);
  EXPECT_EQ(decode_inventory(t("x")), std::nullopt);
}

// A status needs a target text and two non-negative numbers; a text may follow, and one that is
// missing or of the wrong kind reads as empty. Codes 0 to 4 have names, while 9 is kept as a
// number under Unknown. The code keeps its low 8 bits, so 260 reads as 4, and the second number
// its low 32.
TEST(DeviceList, WolStatus) {
  struct Case {
    const char* what;
    Bytes body;
    std::optional<WolStatus> want;
    // Left empty in rows that expect no result, where it is not compared.
    std::string_view word;
  } cases[] = {
      {"rate limited", arr({t("dev"), u(4), u(2)}), WolStatus{"dev", WolStatusKind::RateLimited, 4, 2, ""},
       "rate_limited"},
      {"unknown code", arr({t("dev"), u(9), u(0), t("x")}), WolStatus{"dev", WolStatusKind::Unknown, 9, 0, "x"},
       "unknown"},
      {"low 8 bits", arr({t("dev"), u(260), u(0)}), WolStatus{"dev", WolStatusKind::RateLimited, 4, 0, ""},
       "rate_limited"},
      {"proxied", arr({t("dev"), u(0), u((1ull << 32) + 3), u(5)}),
       WolStatus{"dev", WolStatusKind::Proxied, 0, 3, ""}, "proxied"},
      {"already online", arr({t("dev"), u(1), u(0)}), WolStatus{"dev", WolStatusKind::AlreadyOnline, 1, 0, ""},
       "already_online"},
      {"not wakeable", arr({t("dev"), u(2), u(0)}), WolStatus{"dev", WolStatusKind::NotWakeable, 2, 0, ""},
       "not_wakeable"},
      {"no proxy", arr({t("dev"), u(3), u(0)}), WolStatus{"dev", WolStatusKind::NoProxy, 3, 0, ""}, "no_proxy"},
      {"two elements", arr({t("dev"), u(1)}), std::nullopt, ""},
      {"negative status", arr({t("dev"), Value::sint(-1), u(0)}), std::nullopt, ""},
      {"target not text", arr({u(1), u(1), u(0)}), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto got = parse_wol_status(c.body);
    EXPECT_EQ(got, c.want) << c.what;
    // The guard keeps refused bodies from being dereferenced; a refusal that was not expected has
    // already failed the comparison above.
    if (got) {
      EXPECT_EQ(got->status_word(), c.word) << c.what;
    }
  }
}

}  // namespace
}  // namespace device_list_test
