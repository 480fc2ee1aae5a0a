#include "corvane_desktop/bug_report.h"

#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

#include "corvane_core/base64.h"
#include "corvane_core/json.h"
#include "corvane_desktop/service_install_commands.h"
#include "corvane_testkit/golden.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/python.h"
#include "corvane_testkit/temp_dir.h"

namespace bug_report_test {
namespace {

namespace br = corvane_desktop::bug_report;
namespace ve = corvane_viewer_core::evidence;
namespace he = corvane_host_runtime::evidence;
using br::Json;
using corvane_testkit::run_python;

Json parse(std::string_view text) {
  auto j = corvane_core::json::parse(text, corvane_core::json::DuplicateKeys::Keep);
  EXPECT_TRUE(j) << text;
  return j ? *j : Json();
}

// A fixed platform block, so an envelope's text depends on its inputs only.
br::PlatformBlock fixed_platform() {
  br::PlatformBlock p;
  p.os_version = "6.1.0-test";
  p.arch = "x86_64";
  p.linux_block = br::LinuxPlatform{"xcb-shm", "probe", "GNOME", "ffmpeg", "override", "Debian GNU/Linux", "12"};
  return p;
}

std::string serialized(br::Envelope e) {
  e.platform = fixed_platform();
  e.app.git_sha = std::string(40, 'a');
  auto text = br::serialize_envelope(e);
  EXPECT_TRUE(text) << text.error();
  return text ? *text : std::string();
}

br::BugReportRequest request_of(std::string_view json) {
  auto r = br::read_request(parse(json));
  EXPECT_TRUE(r) << json << ": " << (r ? "" : r.error());
  return r ? *r : br::BugReportRequest{};
}

// ------------------------------------------------------------------ envelope

TEST(BugReportEnvelope, EdgeCases) {
  const std::string e_acute = "\xc3\xa9";
  struct Case {
    std::string name;
    std::string request;
    std::function<void(const Json&)> check;
  } cases[] = {
      {"121 ASCII title keeps 120", R"({"title":")" + std::string(121, 't') + "\"}",
       [](const Json& j) { EXPECT_EQ(j["user"]["title"], std::string(120, 't')); }},
      {"a character across byte 120 is left out", R"({"title":")" + std::string(119, 't') + e_acute + "\"}",
       [](const Json& j) { EXPECT_EQ(j["user"]["title"], std::string(119, 't')); }},
      {"exact limits kept whole",
       R"({"body":")" + std::string(2000, 'b') + R"(","category":")" + std::string(64, 'c') +
           R"(","diagnostics_text":")" + std::string(4096, 'd') + "\"}",
       [](const Json& j) {
         EXPECT_EQ(j["user"]["body"].get<std::string>().size(), 2000u);
         EXPECT_EQ(j["user"]["category"].get<std::string>().size(), 64u);
         EXPECT_EQ(j["diagnostics_text"].get<std::string>().size(), 4096u);
       }},
      {"one byte over each limit is cut",
       R"({"body":")" + std::string(2001, 'b') + R"(","category":")" + std::string(65, 'c') +
           R"(","diagnostics_text":")" + std::string(4097, 'd') + "\"}",
       [](const Json& j) {
         EXPECT_EQ(j["user"]["body"].get<std::string>().size(), 2000u);
         EXPECT_EQ(j["user"]["category"].get<std::string>().size(), 64u);
         EXPECT_EQ(j["diagnostics_text"].get<std::string>().size(), 4096u);
       }},
      {"no machine names: endpoint removed from an rdp object",
       R"({"include_machine_names":false,"rdp":{"endpoint":"pc.lan:3389","width":1920}})",
       [](const Json& j) { EXPECT_EQ(j["rdp"].dump(), R"({"width":1920})"); }},
      {"no machine names: an rdp string stays", R"({"include_machine_names":false,"rdp":"endpoint"})",
       [](const Json& j) { EXPECT_EQ(j["rdp"], "endpoint"); }},
      {"no machine names: an rdp array stays", R"({"include_machine_names":false,"rdp":[{"endpoint":1}]})",
       [](const Json& j) { EXPECT_EQ(j["rdp"].dump(), R"([{"endpoint":1}])"); }},
      {"machine names: endpoint kept", R"({"rdp":{"endpoint":"pc.lan:3389"}})",
       [](const Json& j) { EXPECT_EQ(j["rdp"]["endpoint"], "pc.lan:3389"); }},
      {"no session, no rdp: keys left out; readiness and permissions null", R"({})",
       [](const Json& j) {
         EXPECT_FALSE(j.contains("session"));
         EXPECT_FALSE(j.contains("rdp"));
         EXPECT_TRUE(j.at("readiness").is_null());
         EXPECT_TRUE(j.at("permissions").is_null());
         EXPECT_FALSE(j.contains("bundle_schema"));
         EXPECT_FALSE(j.contains("report"));
       }},
      {"copied values are written with sorted keys", R"({"session":{"transport":"lan","session_id":"s1"}})",
       [](const Json& j) { EXPECT_EQ(j["session"].dump(), R"({"session_id":"s1","transport":"lan"})"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = br::build_envelope("id", 0, "dev", std::nullopt, "both", request_of(c.request), {});
    const Json j = parse(serialized(e));
    EXPECT_TRUE(j["identity"].contains("account_hash"));
    EXPECT_TRUE(j["identity"]["account_hash"].is_null());
    c.check(j);
  }
}

TEST(BugReportEnvelope, GoldenEnvelopeAndCaps) {
  br::BugReportRequest req = request_of(
      R"({"title":"Stutter","body":"Video froze for a second.","category":"video_quality","consentLog":true,)"
      R"("include_machine_names":false,"diagnosticsText":"Transport: LAN","session":{"transport":"lan","session_id":null},)"
      R"("readiness":[{"ok":true,"id":"wol"}],"permissions":{"screen":"granted"},"rdp":{"endpoint":"x","w":1}})");
  std::vector<br::Attachment> attachments{br::attachment_from_text("elevation-evidence.txt", "log", "e\n", false)};
  auto e = br::build_envelope("0a1b2c3d-4e5f-4a00-8b00-000000000001", 951'782'400, "device-1",
                              std::string(64, 'f'), "both", req, attachments);
  e.bundle_schema = std::string(br::BUNDLE_SCHEMA);
  e.report = parse(R"({"window":{"t1_unix_ms":2,"t0_unix_ms":1,"basis":"no_session"},"report_id":"r"})");
  const std::string text = serialized(e);
  // The gzip header's OS byte is the compressing system's: the golden text
  // would not depend on zlib's build, so the payload is checked apart.
  EXPECT_EQ(run_python("import sys,gzip,base64,json\nj=json.load(sys.stdin)\n"
                       "print(gzip.decompress(base64.b64decode(j['attachments'][0]['data'])).decode())",
                       text)
                .at(0),
            "e");
  Json j = parse(text);
  for (auto& a : j["attachments"]) {
    a["data"] = "<gzip>";
    a["sha256"] = "<sha256>";
    a["bytes_encoded"] = 0;
  }
  corvane_testkit::expect_matches_golden("desktop/reports/tests/golden/bug_report_envelope.json",
                                         *corvane_core::json::dump_compact(j) + "\n");
  EXPECT_EQ(j["created_at"], "2000-02-29T00:00:00Z");

  // Four attachments are accepted, five are not.
  e.attachments.assign(4, attachments[0]);
  EXPECT_TRUE(br::serialize_envelope(e));
  e.attachments.assign(5, attachments[0]);
  EXPECT_EQ(br::serialize_envelope(e).error(), "too many attachments: 5 > 4");

  // The size cap: the body grows until the text is exactly at the cap.
  e.attachments.clear();
  e.body.clear();
  const std::size_t base = br::serialize_envelope(e)->size();
  e.body.assign(br::ENVELOPE_CAP - base, 'x');
  EXPECT_EQ(br::serialize_envelope(e)->size(), br::ENVELOPE_CAP);
  e.body += 'x';
  EXPECT_EQ(br::serialize_envelope(e).error(), "envelope is 2097153 bytes, over the 2097152 cap");
}

TEST(BugReportEnvelope, ThisMachine) {
  const auto p = br::this_platform();
  EXPECT_EQ(p.os, "linux");
  EXPECT_FALSE(p.os_version.empty());
  EXPECT_EQ(p.arch, run_python("import platform\nprint(platform.machine())").at(0));
  ASSERT_TRUE(p.linux_block);
  EXPECT_FALSE(p.linux_block->distro_name.empty());
  namespace backend = corvane_platform_linux::backend;
  const auto l = br::linux_platform_from("NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n", "ubuntu:GNOME",
                                         backend::Choice{"xcb-shm", "probe"}, backend::Choice{"ffmpeg", "override"});
  EXPECT_EQ(l.backend, "xcb-shm");
  EXPECT_EQ(l.backend_source, "probe");
  EXPECT_EQ(l.compositor, "ubuntu:GNOME");
  EXPECT_EQ(l.decode_path, "ffmpeg");
  EXPECT_EQ(l.decode_path_source, "override");
  EXPECT_EQ(l.distro_name, "Debian GNU/Linux");
  EXPECT_EQ(l.distro_version, "12");
  EXPECT_EQ(br::git_sha().size(), 40u);
}

// ------------------------------------------------------------------ identity

TEST(BugReportIdentity, VectorsAgreeWithPython) {
  // Report ids and account hashes, computed again by python from the same inputs.
  struct IdCase {
    std::string device;
    std::uint64_t nanos_lo, nanos_hi;
    std::uint32_t pid;
  } ids[] = {{"", 0, 0, 0}, {"device-1", 1'700'000'000'123'456'789ull, 0, 4242}, {"d", ~0ull, 7, 0xffffffffu}};
  std::string input;
  for (const auto& c : ids) input += fmt::format("{} {} {} {}\n", c.device.empty() ? "-" : c.device, c.nanos_lo, c.nanos_hi, c.pid);
  const auto expected = run_python(R"(
import sys, hashlib
for line in sys.stdin:
    d, lo, hi, pid = line.split()
    d = b'' if d == '-' else d.encode()
    n = int(lo) | (int(hi) << 64)
    h = hashlib.sha256(d + n.to_bytes(16, 'little') + int(pid).to_bytes(4, 'little')).hexdigest()
    v = h[16] if h[16] in '89ab' else '8'
    print(h[0:8] + '-' + h[8:12] + '-4' + h[13:16] + '-' + v + h[17:20] + '-' + h[20:32])
)", input);
  ASSERT_EQ(expected.size(), std::size(ids));
  for (std::size_t i = 0; i < std::size(ids); ++i) {
    const br::U128 n = (static_cast<br::U128>(ids[i].nanos_hi) << 64) | ids[i].nanos_lo;
    const std::string id = br::derive_report_id(ids[i].device, n, ids[i].pid);
    EXPECT_EQ(id, expected[i]);
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  }
  EXPECT_EQ(br::account_hash("dev", "user-1"),
            run_python("import hashlib\nprint(hashlib.sha256(b'corvane-bug-report-v1dev\\x00user-1').hexdigest())").at(0));
  EXPECT_NE(br::account_hash("devx", "user"), br::account_hash("dev", "xuser"));  // the zero byte between them
  corvane_core::hash::Sha256 digest{};
  EXPECT_EQ(br::hex(digest), std::string(64, '0'));
  digest[0] = 10;
  EXPECT_EQ(br::hex(digest).substr(0, 2), "0a");
}

TEST(BugReportIdentity, JwtSubject) {
  auto b64url = [](std::string_view s) {
    std::string t = corvane_core::base64::encode({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
    for (auto& c : t) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!t.empty() && t.back() == '=') t.pop_back();
    return t;
  };
  const std::string h = b64url(R"({"alg":"HS256"})");
  struct Case {
    std::string token;
    std::optional<std::string> subject;
  } cases[] = {
      {h + "." + b64url(R"({"sub":"user-7","exp":1})") + ".sig", "user-7"},
      {h + "." + b64url(R"(  {"sub":"u"}  )") + ".", "u"},
      {h + "." + b64url(R"({"sub":"u"})"), std::nullopt},                  // two segments
      {h + "." + b64url(R"({"sub":"u"})") + ".a.b", std::nullopt},         // four
      {h + "." + b64url(R"({"sub":"u1"})") + "=.s", std::nullopt},         // padding
      {h + "." + b64url(R"(["sub"])") + ".s", std::nullopt},               // an array
      {h + "." + b64url(R"({"sub":5})") + ".s", std::nullopt},             // a number
      {h + "." + b64url(R"({"sub":"u"} x)") + ".s", std::nullopt},         // bytes after the value
      {h + ".e30.s", std::nullopt},                                        // no sub
      {h + ".!!!.s", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(br::jwt_subject(c.token), c.subject) << c.token;
}

TEST(BugReportIdentity, DatesAgreeWithPython) {
  EXPECT_EQ(br::days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(br::days_from_civil(1969, 12, 31), -1);
  EXPECT_EQ(br::days_from_civil(2000, 3, 1), 11'017);
  EXPECT_EQ(br::days_from_civil(2024, 2, 29), 19'782);
  const std::vector<std::int64_t> times{0, 86'399, 951'782'400, -1, -86'401, 1'709'164'800, 4'102'444'799, 253'402'300'799};
  std::string input;
  for (auto t : times) input += std::to_string(t) + "\n";
  const auto expected = run_python(R"(
import sys, datetime
for line in sys.stdin:
    t = int(line)
    print((datetime.datetime(1970,1,1) + datetime.timedelta(seconds=t)).strftime('%Y-%m-%dT%H:%M:%SZ'))
)", input);
  ASSERT_EQ(expected.size(), times.size());
  for (std::size_t i = 0; i < times.size(); ++i) EXPECT_EQ(br::utc_date_time(times[i]), expected[i]) << times[i];
}

// ------------------------------------------------------------------ attachments

// Random printable text without line breaks, `n` bytes.
std::string random_text(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(0x20, 0x7e);
  std::string s(n, ' ');
  for (auto& c : s) c = static_cast<char>(d(rng));
  return s;
}

TEST(BugReportAttachments, LargeTextSendsItsNewestLinesAndPythonAgrees) {
  // 3 MiB of random lines: the payload is over the cap, so the tail is sent.
  std::string text;
  std::mt19937 rng(7);
  while (text.size() < 3u << 20) text += random_text(60 + rng() % 60, rng()) + "\n";
  const auto a = br::attachment_from_text("corvane-desktop.log", "log", text, false);
  EXPECT_TRUE(a.truncated);
  EXPECT_EQ(a.bytes_raw, text.size());
  EXPECT_EQ(a.encoding, br::Encoding::Gzip);
  EXPECT_LE(a.bytes_encoded, br::PAYLOAD_CAP);
  const auto checked = run_python(R"(
import sys, json, base64, gzip, hashlib
a = json.loads(sys.stdin.readline())
text = sys.stdin.read()
payload = base64.b64decode(a['data'])
data = gzip.decompress(payload).decode()
print(len(payload) == a['bytes_encoded'], hashlib.sha256(payload).hexdigest() == a['sha256'])
print(text.endswith(data), data.startswith(text[len(text) - len(data):]), text[len(text) - len(data) - 1] == '\n')
print(len(data))
)", fmt::format("{{\"data\":\"{}\",\"sha256\":\"{}\",\"bytes_encoded\":{}}}\n", a.data, a.sha256, a.bytes_encoded) + text);
  ASSERT_EQ(checked.size(), 3u);
  EXPECT_EQ(checked[0], "True True");
  EXPECT_EQ(checked[1], "True True True") << "whole lines from the end";
  EXPECT_LE(std::stoul(checked[2]), br::PAYLOAD_CAP);
}

TEST(BugReportAttachments, PayloadAtTheCapAndTheEmptyText) {
  // The longest prefix of a random text whose payload is at most the cap;
  // random printable bytes grow the payload by at most one byte per byte.
  const std::string source = random_text(1'600'000, 3);
  std::size_t lo = 0, hi = source.size();
  while (lo < hi) {
    const std::size_t mid = (lo + hi + 1) / 2;
    if (br::gzip_len(std::string_view(source).substr(0, mid)) <= br::PAYLOAD_CAP) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  std::size_t exact = lo;
  while (br::gzip_len(std::string_view(source).substr(0, exact)) != br::PAYLOAD_CAP) --exact;
  const std::string at_cap = source.substr(0, exact);
  auto a = br::attachment_from_text("x", "log", at_cap, false);
  EXPECT_EQ(a.bytes_encoded, br::PAYLOAD_CAP);
  EXPECT_FALSE(a.truncated);
  EXPECT_EQ(a.bytes_encoded, br::gzip_len(at_cap));
  std::size_t over = exact + 1;
  while (br::gzip_len(std::string_view(source).substr(0, over)) <= br::PAYLOAD_CAP) ++over;
  a = br::attachment_from_text("x", "log", source.substr(0, over), false);
  EXPECT_TRUE(a.truncated) << "one byte over the cap starts the tail search";
  EXPECT_LE(a.bytes_encoded, br::PAYLOAD_CAP);
  EXPECT_EQ(a.bytes_raw, over);

  for (bool flag : {false, true}) {
    const auto empty = br::attachment_from_text("e", "log", "", flag);
    EXPECT_EQ(empty.bytes_raw, 0u);
    EXPECT_GT(empty.bytes_encoded, 0u);
    EXPECT_EQ(empty.encoding, br::Encoding::Gzip);
    EXPECT_EQ(empty.truncated, flag);
  }
  // Only a final line break in the tail: the empty text is sent.
  const std::string one_line = source.substr(0, 1'500'000) + "\n";
  a = br::attachment_from_text("x", "log", one_line, false);
  EXPECT_EQ(a.data, br::attachment_from_text("x", "log", "", false).data);
  EXPECT_TRUE(a.truncated);
}

// ------------------------------------------------------------------ redaction

TEST(BugReportRedaction, EdgeCases) {
  const std::string jwt_like = "eyJhbGciOiJIUzI1NiJ9_eyJzdWIiOiJhYmMxMjMifQ_c2lnbmF0dXJlX2hlcmU";
  struct Case {
    std::string line;
    std::optional<std::string> out;  // none: dropped
    bool names = true;
  } cases[] = {
      {"token=abc def", "token=<redacted> def"},
      {"password=\"a b c\" rest", "password=\"<redacted>\" rest"},
      {"token= next", "token= next"},
      {"pairing_code=123456", "pairing_code=<redacted>"},
      {"status_code=404", "status_code=<redacted>"},
      {"file_name=report.txt", "file_name=report.txt"},
      {"file_name=report.txt", "file_name=<redacted>", false},
      {"Authorization: Bearer abc.def", "Authorization: Bearer <redacted>"},
      {"ends with bearer ", "ends with bearer <redacted>"},
      {"sas=123456 ok", "sas=<redacted> ok"},
      {"sas=abc", "sas=abc"},
      {"CLIPBOARD sync text=hello", std::nullopt},
      {"clipboard changed", "clipboard changed"},
      {std::string(40, 'a'), "<redacted>"},
      {std::string(39, 'a'), std::string(39, 'a')},
      {std::string(45, '7'), std::string(45, '7')},
      {"v 1.2.3+" + std::string(40, 'a'), "v 1.2.3+" + std::string(40, 'a')},
      {"1.2.3+" + std::string(40, 'b'), "1.2.3+" + std::string(40, 'b')},
      {"x1.2.3+" + std::string(40, 'c'), "x1.2.<redacted>"},
      {"/Users/alice/Documents", "~/Documents"},
      {"C:\\Users\\alice\\Desktop", "~\\Desktop"},
      {"/home/a/x and /home/b/y", "~/x and ~/y"},
      {"cd /home/alice", "cd ~/"},
      {"window_title=Secret", "window_title=<redacted>"},
      {"hostname=box", "hostname=box"},
      {"hostname=box", "hostname=<redacted>", false},
      {"a 192.0.2.1 b 198.51.100.25", "a 192.0.2.x b 198.51.100.x"},
      {"192.168.1.20 10.0.0.1 172.16.5.4 100.64.1.2", "192.168.1.20 10.0.0.1 172.16.5.4 100.64.1.2"},
      {"172.32.0.1", "172.32.0.x"},
      {"1.2.3.4.5 1.2.3", "1.2.3.4.5 1.2.3"},
      {"8.8.8.256", "8.8.8.256"},
      {"203.000.113.007", "203.0.113.x"},
      // Added beside the nine rules.
      {"at 198.51.100.25.", "at 198.51.100.x."},
      {R"(body={"password":"x y","token": "abc"})", R"(body={"password":"<redacted>","token": "<redacted>"})"},
      {R"({"title":"Budget","hostname":"pc"})", R"({"title":"<redacted>","hostname":"<redacted>"})", false},
      {"passphrase=hunter2 otp=123 psk=k api_key=z private_key=q",
       "passphrase=<redacted> otp=<redacted> psk=<redacted> api_key=<redacted> private_key=<redacted>"},
      {"Authorization: Basic dXNlcjpwYXNz", "Authorization: Basic <redacted>"},
      {"basic checks passed", "basic checks passed"},
      {"https://bob:pw@example.org/x", "https://<redacted>@example.org/x"},
      {"key " + jwt_like.substr(0, 20) + "-" + jwt_like.substr(21), "key <redacted>"},
      {"addr 2001:db8:85a3::8a2e:370:7334 ll fe80::1 lo ::1", "addr 2001:db8::x ll fe80::1 lo ::1"},
      {"[2a00:1450:4001:82a::200e]:443", "[2a00:1450::x]:443"},
      {"12:30:45 std::string", "12:30:45 std::string"},
  };
  for (const auto& c : cases) EXPECT_EQ(br::redact_line(c.line, c.names, ""), c.out) << c.line;
  // Applying a key twice is the same as once.
  const std::string once = br::redact_kv("code=1 pairing_code=\"x y\"", "code=");
  EXPECT_EQ(br::redact_kv(once, "code="), once);
  EXPECT_EQ(br::rewrite_home("a /home/u", "/home/", '/', "~/"), "a ~/");
  // The home folder outside the known prefixes, as a whole component only.
  EXPECT_EQ(br::redact_line("HOME=/srv/users/zed cwd=/srv/users/zed/w other=/srv/users/zedx", true, "/srv/users/zed"),
            "HOME=~ cwd=~/w other=/srv/users/zedx");
}

// The shapes beside the log's key rules, one line each.
TEST(BugReportRedaction, ShapesWhereverTheyStand) {
  br::RedactionContext context;
  context.include_machine_names = false;
  context.user_names = {"zorbulon"};
  context.machine_names = {"frobnitz-desk"};
  struct Case {
    std::string line;
    std::string out;
  } cases[] = {
      {"login password=correct horse battery staple user=bob", "login password=<redacted> user=bob"},
      {"Password: two words here", "Password: <redacted>"},
      {R"({'passwd': 'x y', 'n': 1})", R"({'passwd': '<redacted>', 'n': 1})"},
      {"get /x?sig=Q1&y=2 done", "get /x?sig=<redacted>&y=2 done"},
      {"Cookie: sid=abc; theme=dark", "Cookie: <redacted>"},
      {"X-Api-Key: k-123", "X-Api-Key: <redacted>"},
      {"db_password=pw1 github_token=t2", "db_password=<redacted> github_token=<redacted>"},
      {"jwt eyJhbGciOi.eyJzdWIiOiJ4In0.c2ln end", "jwt <redacted> end"},
      {"ghp_ABCDEFGHIJKLMNOPQRSTUV and AKIAIOSFODNN7EXAMPLE", "<redacted> and <redacted>"},
      {"xoxb-1234567890-abcdef", "<redacted>"},
      {"k 0f1e2d3c4b5a69788796a5b4c3d2e1f0 e", "k <redacted> e"},
      {"uuid 3f2504e0-4f89-11d3-9a0c-0305e82c3301", "uuid 3f2504e0-4f89-11d3-9a0c-0305e82c3301"},
      {"m c2VjcmV0S2V5TWF0ZXJpYWw9= x", "m <redacted> x"},
      {"lib /usr/lib/x86_64-linux-gnu/libfreerdp2.so.2", "lib /usr/lib/x86_64-linux-gnu/libfreerdp2.so.2"},
      {"mail zed.alvarez@example.org now", "mail <redacted> now"},
      {"the pairing code is 482913, for now", "the pairing code is <redacted>, for now"},
      {"compare SAS: 386 205 here", "compare SAS: <redacted> here"},
      {"status code 404 and exit code 1", "status code 404 and exit code 1"},
      {"the password is hunter2 said", "the password is <redacted> said"},
      {"mac 3c:22:fb:9a:bc:de", "mac 3c:22:fb:xx:xx:xx"},
      {"hi zorbulon, Zorbulon's; zorbulonx", "hi <redacted>, <redacted>'s; zorbulonx"},
      {"on frobnitz-desk now", "on <redacted> now"},
      {"std::string corvane_desktop::x", "std::string corvane_desktop::x"},
  };
  for (const auto& c : cases) EXPECT_EQ(br::redact_line(c.line, context), c.out) << c.line;

  // Blocks over several lines, with real line breaks or the log's "\n".
  EXPECT_EQ(br::redact_text("a\n-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----\nb\n", context),
            "a\n<redacted>\nb\n");
  EXPECT_EQ(br::redact_text("pem=-----BEGIN EC PRIVATE KEY-----\\nMHc\\n-----END EC PRIVATE KEY----- ok", context),
            "pem=<redacted> ok");
  EXPECT_EQ(br::redact_text("client\n<key>\nK\n</key>\n", context), "client\n<key><redacted></key>\n");
  EXPECT_EQ(br::redact_text("no final line break", context), "no final line break");

  // JSON: every string, keys too; a member whose key names a secret loses its value whole.
  const auto value = br::Json::parse(R"({"session_id":"s-1","token":{"a":1},"note":"api_key=k9",)"
                                     R"("zorbulon":[1,"mail a@b.org"],"n":5})");
  EXPECT_EQ(br::redact_json(value, context).dump(),
            R"({"session_id":"s-1","token":"<redacted>","note":"api_key=<redacted>",)"
            R"("<redacted>":[1,"mail <redacted>"],"n":5})");
}

TEST(BugReportRedaction, WindowPass) {
  const std::uint64_t now = 1'700'000'000;
  auto stamp = [](std::int64_t t) { return br::utc_date_time(t).substr(0, 19); };
  struct Case {
    std::string name;
    std::string text;
    std::string kept;
    bool cut;
  } cases[] = {
      {"only old lines", stamp(now - 901) + ".0Z info old\n", "", true},
      {"exactly now - 900 is kept", stamp(now - 900) + ".0Z info edge\n", stamp(now - 900) + ".0Z info edge\n", false},
      {"lines before the first stamp are dropped", "orphan\n" + stamp(now) + "Z a\n", stamp(now) + "Z a\n", true},
      {"continuations follow their entry",
       stamp(now - 1000) + "Z old\nold more\n" + stamp(now) + "Z new\r\nnew more",
       stamp(now) + "Z new\nnew more\n", true},
      {"a 19-byte line has no stamp", stamp(now) + "Z a\n" + stamp(now - 5000) + "\n", stamp(now) + "Z a\n" + stamp(now - 5000) + "\n", false},
      {"20 bytes do", stamp(now) + "Z a\n" + stamp(now - 5000) + "Z\n", stamp(now) + "Z a\n", true},
      {"month 13 is no stamp", stamp(now) + "Z a\n2023-13-01T00:00:00Z x\n", stamp(now) + "Z a\n2023-13-01T00:00:00Z x\n", false},
      {"day 32 is no stamp", stamp(now) + "Z a\n2023-01-32T00:00:00Z x\n", stamp(now) + "Z a\n2023-01-32T00:00:00Z x\n", false},
      {"signed fields read as integers", "+023-+1-+1T+0:+0:+0Z early\n" + stamp(now) + "Z a\n", stamp(now) + "Z a\n", true},
      {"a negative month is no stamp", stamp(now) + "Z a\n2023--1-01T00:00:00Z x\n", stamp(now) + "Z a\n2023--1-01T00:00:00Z x\n", false},
  };
  for (const auto& c : cases) {
    const auto w = br::window_pass(c.text, now);
    EXPECT_EQ(w.text, c.kept) << c.name;
    EXPECT_EQ(w.cut, c.cut) << c.name;
  }
}

TEST(BugReportRedaction, LogTailReadsOnlyARegularUtf8File) {
  corvane_testkit::TempDir tmp;
  const std::uint64_t now = 1'700'000'000;
  const std::string line = br::utc_date_time(now).substr(0, 19) + ".000001Z info t token=abc\n";
  corvane_testkit::write_file(tmp.path() / "log", line);
  auto a = br::collect_log_tail_from(tmp.path() / "log", now, true, "");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->name, "corvane-desktop.log");
  EXPECT_EQ(a->kind, "log");
  EXPECT_FALSE(a->truncated);
  EXPECT_EQ(run_python("import sys,gzip,base64\nprint(gzip.decompress(base64.b64decode(sys.stdin.read())).decode())",
                       a->data)
                .at(0),
            line.substr(0, line.size() - 4) + "<redacted>");
  std::filesystem::create_symlink(tmp.path() / "log", tmp.path() / "link");
  EXPECT_FALSE(br::collect_log_tail_from(tmp.path() / "link", now, true, ""));
  EXPECT_FALSE(br::collect_log_tail_from(tmp.path() / "missing", now, true, ""));
  corvane_testkit::write_file(tmp.path() / "bad", line + "\xff\n");
  EXPECT_FALSE(br::collect_log_tail_from(tmp.path() / "bad", now, true, ""));
}

// ------------------------------------------------------------------ evidence

struct Recorders {
  explicit Recorders(const std::filesystem::path& root)
      : host(he::HostEvidence::create(root / "host", false)), viewer(root / "viewer") {}
  he::HostEvidence host;
  ve::GlobalViewer viewer;
};

TEST(BugReportEvidence, RoleChoiceNameAndHeader) {
  corvane_testkit::TempDir root;
  struct Case {
    std::string name;
    std::function<void(Recorders&)> setup;
    std::string wanted;
    std::string role;
  } cases[] = {
      {"nothing recorded: viewer", [](Recorders&) {}, "", "viewer"},
      {"a wanted id in both: host",
       [](Recorders& r) {
         r.host.begin_session("both-1", std::nullopt, "lan");
         r.viewer.lock()->begin_session("both-1", "lan", 1000, 0);
       },
       "both-1", "host"},
      {"a wanted id in the viewer only",
       [](Recorders& r) {
         r.host.begin_session("h-1", std::nullopt, "lan");
         r.viewer.lock()->begin_session("v-1", "lan", 1000, 0);
       },
       "v-1", "viewer"},
      {"a live viewer session beats an ended host one",
       [](Recorders& r) {
         r.host.begin_session("h-2", std::nullopt, "lan");
         r.host.end_session("h-2", false);
         r.viewer.lock()->begin_session("v-2", "lan", 1000, 0);
       },
       "", "viewer"},
      {"a live host session and no live viewer: host",
       [](Recorders& r) {
         r.host.begin_session("h-3", std::nullopt, "lan");
         auto g = r.viewer.lock();
         g->begin_session("v-3", "lan", 1000, 0);
         g->end_session("v-3", "closed", 2000);
       },
       "", "host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    corvane_testkit::TempDir dir;
    Recorders r(dir.path());
    c.setup(r);
    r.host.flush();
    br::BugReportRequest req;
    if (!c.wanted.empty()) req.session = Json{{"session_id", c.wanted}};
    EXPECT_EQ(br::choose_role(r.host.all_records(), r.viewer.lock()->store().all_records(), c.wanted), c.role);
    auto picked = br::collect_evidence_with(r.host, r.viewer, "rep-1", "dev-1", req, 5000);
    ASSERT_TRUE(picked);
    EXPECT_EQ(picked->role, c.role);
    EXPECT_EQ(picked->attachment.kind, "evidence");
    EXPECT_FALSE(picked->attachment.truncated);
    EXPECT_EQ(picked->header["report_id"], "rep-1");
    EXPECT_EQ(picked->header["reporter"]["role"], c.role);
    EXPECT_EQ(picked->header["consent"]["peer_share_setting"], "unknown");
    std::vector<std::string> keys;
    for (const auto& [k, v] : picked->header.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"clock", "consent", "previous_sessions", "report_id", "reporter",
                                              "session_id", "window"}));
    if (c.name == "nothing recorded: viewer") {
      EXPECT_EQ(picked->attachment.name, "cv-bundle2-viewer-none.json");
      EXPECT_TRUE(picked->header["session_id"].is_null());
    }
  }

  // Equal newest activity chooses the host; a later viewer the viewer.
  using HostRecord = he::HostRecord;
  using ViewerRecord = ve::SessionRecord<ve::ViewerRow>;
  auto ended_host = [](std::uint64_t end) {
    HostRecord h("h", std::nullopt, 100, 0);
    h.ended_unix_ms = end;
    return std::vector<HostRecord>{h};
  };
  auto ended_viewer = [](std::uint64_t end) {
    ViewerRecord v("v", std::nullopt, 100, 0);
    v.ended_unix_ms = end;
    return std::vector<ViewerRecord>{v};
  };
  EXPECT_EQ(br::choose_role(ended_host(500), ended_viewer(500), ""), "host");
  EXPECT_EQ(br::choose_role(ended_host(500), ended_viewer(501), ""), "viewer");

  struct Name {
    std::optional<std::string> id;
    std::string name;
  } names[] = {{"ab-c_d.e1-2345-6789", "cv-bundle2-host-abcde123.json"},
               {"x-1", "cv-bundle2-host-x1.json"},
               {"-._", "cv-bundle2-host-none.json"},
               {std::nullopt, "cv-bundle2-host-none.json"}};
  for (const auto& n : names) EXPECT_EQ(br::section_attachment_name("host", n.id), n.name);
}

TEST(BugReportEvidence, ARefusedSectionGivesNoAttachmentAndOneWarning) {
  corvane_testkit::TempDir dir;
  Recorders r(dir.path());
  r.viewer.lock()->begin_session("bad (id)", "lan", 1000, 0);
  corvane_testkit::LogCapture log;
  br::BugReportRequest req;
  req.session = Json{{"session_id", "bad (id)"}};
  EXPECT_FALSE(br::collect_evidence_with(r.host, r.viewer, "rep", "", req, 5000));
  const auto warned = log.with_message("evidence section refused by \u00a77 validation \u2014 report ships without it");
  ASSERT_EQ(warned.size(), 1u) << log.dump();
  EXPECT_EQ(*warned[0].field("role"), "viewer");
  EXPECT_NE(warned[0].field("error")->find("outside"), std::string::npos);
}

// ------------------------------------------------------------------ request reader

TEST(BugReportRequestReader, Table) {
  struct Case {
    std::string json;
    bool ok;
    std::function<void(const br::BugReportRequest&)> check = [](const br::BugReportRequest&) {};
  } cases[] = {
      {R"({"title":"t"})", true,
       [](const br::BugReportRequest& r) {
         EXPECT_EQ(r.title, "t");
         EXPECT_FALSE(r.consent_log);
         EXPECT_TRUE(r.include_machine_names);
         EXPECT_TRUE(r.readiness.is_null());
         EXPECT_FALSE(r.session);
       }},
      {R"({"consentLog":true,"includeMachineNames":false,"consentCrash":true,"diagnosticsText":"d"})", true,
       [](const br::BugReportRequest& r) {
         EXPECT_TRUE(r.consent_log);
         EXPECT_FALSE(r.include_machine_names);
         EXPECT_TRUE(r.consent_crash);
         EXPECT_EQ(r.diagnostics_text, "d");
       }},
      {R"({"title":"t","extra":[1,2]})", true},
      {R"({"session":null,"rdp":null})", true,
       [](const br::BugReportRequest& r) {
         EXPECT_FALSE(r.session);
         EXPECT_FALSE(r.rdp);
       }},
      {R"({"consent_log":"yes"})", false},
      {R"({"consent_log":null})", false},
      {R"({"title":5})", false},
      {R"({"title":"a","title":"b"})", false},
      {R"({"consent_log":true,"consentLog":true})", false},
      {R"({"diagnostics_text":"a","diagnosticsText":"a"})", false},
      {R"(["t","b","c",true,false,false,"d",{"session_id":"s"},[1],{},{"endpoint":"e"}])", true,
       [](const br::BugReportRequest& r) {
         EXPECT_EQ(r.category, "c");
         EXPECT_TRUE(r.consent_log);
         EXPECT_FALSE(r.include_machine_names);
         EXPECT_EQ((*r.session)["session_id"], "s");
         EXPECT_EQ((*r.rdp)["endpoint"], "e");
       }},
      {R"(["t","b","c",true,false,false,"d",null,null,null,null,"12th"])", false},
      {R"(["only title"])", true, [](const br::BugReportRequest& r) { EXPECT_TRUE(r.include_machine_names); }},
      {R"("text")", false},
      {R"(7)", false},
  };
  for (const auto& c : cases) {
    auto r = br::read_request(parse(c.json));
    EXPECT_EQ(r.has_value(), c.ok) << c.json << (r ? "" : " -> " + r.error());
    if (r && c.ok) c.check(*r);
  }
}

// ------------------------------------------------------------------ upload outcomes and saved files

TEST(BugReportSend, OutcomesIngestUrlsAndSavedFiles) {
  struct Status {
    long status;
    br::SendOutcome outcome;
    std::optional<std::string> detail;
  } statuses[] = {{200, br::SendOutcome::Accepted, std::nullopt},
                  {204, br::SendOutcome::Accepted, std::nullopt},
                  {400, br::SendOutcome::Rejected, "HTTP 400"},
                  {401, br::SendOutcome::Unauthorized, "HTTP 401"},
                  {403, br::SendOutcome::Unauthorized, "HTTP 403"},
                  {404, br::SendOutcome::RelayNotReady, "relay has no bug-report endpoint yet"},
                  {402, br::SendOutcome::RetryLater, "HTTP 402"},
                  {500, br::SendOutcome::RetryLater, "HTTP 500"}};
  for (const auto& s : statuses) {
    EXPECT_EQ(br::outcome_of_status(s.status), (br::UploadResult{s.outcome, s.detail})) << s.status;
  }
  struct Url {
    std::string relay;
    std::optional<std::string> ingest;
  } urls[] = {{"wss://relay.example:8443/ws/x", "https://relay.example:8443/api/v1/bug-reports"},
              {"ws://127.0.0.1:9000/ws", "http://127.0.0.1:9000/api/v1/bug-reports"},
              {"wss://relay.example", "https://relay.example/api/v1/bug-reports"},
              {"https://relay.example/ws", std::nullopt},
              {"wss:///ws", std::nullopt},
              {"wss://user:pw@relay.example/ws", std::nullopt}};
  for (const auto& u : urls) EXPECT_EQ(br::ingest_url_from_relay_ws(u.relay), u.ingest) << u.relay;

  corvane_testkit::TempDir tmp;
  EXPECT_TRUE(br::pending_reports(tmp.path()).empty()) << "no folder";
  auto saved = br::save_report(tmp.path(), "b-id", "{}");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(corvane_testkit::file_mode(tmp.path() / "bug-reports"), 0700u);
  EXPECT_EQ(corvane_testkit::file_mode(*saved), 0600u);
  ASSERT_TRUE(br::save_report(tmp.path(), "a-id", "{}"));
  corvane_testkit::write_file(tmp.path() / "bug-reports" / "C.JSON", "{}");
  EXPECT_EQ(br::pending_reports(tmp.path()),
            (std::vector<std::filesystem::path>{tmp.path() / "bug-reports" / "a-id.json", *saved}));
  // A link planted at the report's name is replaced, never written through.
  corvane_testkit::write_file(tmp.path() / "victim", "keep");
  std::filesystem::create_symlink(tmp.path() / "victim", tmp.path() / "bug-reports" / "c-id.json");
  ASSERT_TRUE(br::save_report(tmp.path(), "c-id", "{\"new\":1}"));
  EXPECT_EQ(corvane_testkit::read_file(tmp.path() / "victim"), "keep");
  corvane_testkit::write_file(tmp.path() / "file", "x");
  EXPECT_EQ(br::save_report(tmp.path() / "file", "d", "{}").error(),
            "create " + (tmp.path() / "file" / "bug-reports").string() + ": Not a directory");
}

TEST(BugReportSheet, RequestIsTakenOnce) {
  corvane_testkit::LogCapture log;
  EXPECT_FALSE(br::take_bug_report_request());
  for (int i = 0; i < 3; ++i) br::BUG_REPORT_REQUESTED.exchange(true);
  EXPECT_TRUE(br::take_bug_report_request());
  EXPECT_FALSE(br::take_bug_report_request());
  EXPECT_EQ(corvane_desktop::elevation::evidence_text().substr(0, 40), "[CV-ELEVATE] since process start: total=");
}

}  // namespace
}  // namespace bug_report_test
