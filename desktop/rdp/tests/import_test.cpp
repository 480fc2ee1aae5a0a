// .rdp files: the parser's rules line by line, the import of real files
// (links, folders, pipes, a file swapped while opening), and the command
// with a chooser that answers what the test tells it.
#include "corvane_desktop/rdp/import.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "corvane_core/io/runtime.h"
#include "corvane_desktop/rdp/store.h"
#include "corvane_testkit/headless_app.h"
#include "corvane_testkit/temp_dir.h"

namespace rdp_import_test {
namespace {

namespace ri = corvane_desktop::rdp::import;
namespace rp = corvane_desktop::rdp::profile;
namespace rs = corvane_desktop::rdp::store;
namespace fs = std::filesystem;
using ri::Imported;
using namespace std::chrono_literals;

std::string lines(std::initializer_list<std::string_view> each) {
  std::string out;
  for (auto line : each) {
    out += line;
    out += '\n';
  }
  return out;
}

// UTF-16LE with its byte-order mark, from UTF-8 text (BMP and pairs).
std::string utf16le(std::string_view utf8) {
  std::string out = "\xFF\xFE";
  const auto put = [&](char16_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  };
  for (std::size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    char32_t c = 0;
    int len = 1;
    if (b < 0x80) {
      c = b;
    } else if (b < 0xE0) {
      c = b & 0x1F;
      len = 2;
    } else if (b < 0xF0) {
      c = b & 0x0F;
      len = 3;
    } else {
      c = b & 0x07;
      len = 4;
    }
    for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += len;
    if (c >= 0x10000) {
      put(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      put(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      put(static_cast<char16_t>(c));
    }
  }
  return out;
}

std::string unsupported(int line) { return "Unsupported or invalid setting on line " + std::to_string(line) + " was skipped."; }

const std::string kPasswordWarning = "A stored password was skipped. Enter your password when connecting.";
const std::string kIncomplete = "Incomplete desktop size was skipped.";
const std::string kSummary = "Additional unsupported or malformed settings were skipped.";

struct ParseCase {
  std::string name;
  std::string bytes;
  std::string error;  // empty: parses, then `check`
  std::function<void(const Imported&)> check = [](const Imported&) {};
};

void run_parse_cases(const std::vector<ParseCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ri::parse(c.bytes);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << "parsed";
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error();
      c.check(*r);
    }
  }
}

// Everything parse sets, for comparing two files' results.
void expect_same(const Imported& a, const Imported& b) {
  EXPECT_EQ(a.address, b.address);
  EXPECT_EQ(a.username, b.username);
  EXPECT_EQ(a.domain, b.domain);
  EXPECT_EQ(a.server_port, b.server_port);
  EXPECT_EQ(a.desktop_size, b.desktop_size);
  EXPECT_EQ(a.display, b.display);
  EXPECT_EQ(a.gateway_hostname, b.gateway_hostname);
  EXPECT_EQ(a.screen_mode, b.screen_mode);
  EXPECT_EQ(a.audio_mode, b.audio_mode);
  EXPECT_EQ(a.redirect_clipboard, b.redirect_clipboard);
  EXPECT_EQ(a.warnings, b.warnings);
  EXPECT_EQ(a.password_seen, b.password_seen);
}

TEST(RdpImportParse, EncodingsAndLineBreaksGiveTheSameSettings) {
  const std::string plain = lines({"full address:s:pc.example:3390", "username:s:J\xc3\xb6rg", "domain:s:CORP",
                                   "gatewayhostname:s:gw\xf0\x9f\x98\x80", "desktopwidth:i:1280", "desktopheight:i:720",
                                   "bogus line", "password 51:b:0100"});
  auto reference = ri::parse(plain);
  ASSERT_TRUE(reference) << reference.error();
  EXPECT_EQ(reference->gateway_hostname, "gw\xf0\x9f\x98\x80");
  EXPECT_EQ(reference->desktop_size, rp::DesktopSize::fixed(1280, 720));
  EXPECT_EQ(reference->warnings,
            (std::vector<std::string>{"Malformed setting on line 7 was skipped.", kPasswordWarning}));

  std::string crlf;
  for (char c : plain) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  std::string no_final_break = plain;
  no_final_break.pop_back();
  const std::vector<std::pair<std::string, std::string>> twins = {
      {"UTF-16LE with its mark", utf16le(plain)},
      {"UTF-8 with its mark", "\xEF\xBB\xBF" + plain},
      {"CR LF line ends", crlf},
      {"UTF-16LE with CR LF", utf16le(crlf)},
      {"no line feed after the last line", no_final_break},
  };
  for (const auto& [name, bytes] : twins) {
    SCOPED_TRACE(name);
    auto r = ri::parse(bytes);
    ASSERT_TRUE(r) << r.error();
    expect_same(*r, *reference);
  }

  std::string lone_high = utf16le("full address:s:pc\n");
  lone_high += "\x3D\xD8";  // U+D83D with no low half after it
  std::string lone_low = utf16le("full address:s:pc");
  lone_low.insert(4, "\x00\xDC", 2);  // U+DC00 first
  std::string swapped_pair = utf16le("full address:s:pc");
  swapped_pair += std::string("\x00\xDC\x3D\xD8", 4);
  run_parse_cases({
      {"odd UTF-16 length", utf16le("full address:s:pc\n") + "x", "The .rdp file has incomplete UTF-16 text."},
      {"high surrogate at the end", lone_high, "The .rdp file has invalid UTF-16 text."},
      {"low surrogate alone", lone_low, "The .rdp file has invalid UTF-16 text."},
      {"low before high", swapped_pair, "The .rdp file has invalid UTF-16 text."},
      {"Latin-1 text", "full address:s:pc\nusername:s:J\xf6rg\n", "Use a UTF-8 or UTF-16LE .rdp file."},
      {"FE FF (big-endian) mark", "\xFE\xFF" + std::string("\0f\0u", 4), "Use a UTF-8 or UTF-16LE .rdp file."},
      {"UTF-16 without a mark", std::string("f\0u\0", 4), "The .rdp file contains invalid text."},
      {"NUL in UTF-8 text", std::string("full address:s:pc\0", 18), "The .rdp file contains invalid text."},
      {"NUL in UTF-16 text", utf16le("full address:s:pc") + std::string("\0\0", 2),
       "The .rdp file contains invalid text."},
      {"empty file", "", "The .rdp file needs a full address setting."},
      {"a lone CR stays in the last line", "username:s:u\nfull address:s:pc\r",
       "Invalid identity setting on line 2."},
  });
}

TEST(RdpImportParse, SizeBound) {
  const std::string head = "full address:s:pc\n";
  std::string exact = head + std::string(ri::kMaxFileBytes - head.size(), ' ');
  ASSERT_EQ(exact.size(), 1048576u);
  auto r = ri::parse(exact);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->warnings.empty());  // a line of spaces only
  exact += ' ';
  EXPECT_EQ(ri::parse(exact).error(), "The .rdp file exceeds the 1 MiB limit.");
}

TEST(RdpImportParse, LinesKeysAndIdentity) {
  run_parse_cases({
      {"keys are case-insensitive, a space before the type is not a type",
       lines({"full address: s:other", "Full Address:s:server", "  USERNAME :s: bob "}), "",
       [](const Imported& r) {
         EXPECT_EQ(r.address, "server");
         EXPECT_EQ(r.username, "bob");
         EXPECT_EQ(r.warnings, std::vector<std::string>{unsupported(1)});
       }},
      {"blank and space-only lines count but warn nothing",
       lines({"", "   ", "full address:s:pc", "\t", "nocolon", "one:colon", "x:i:1"}), "",
       [](const Imported& r) {
         EXPECT_EQ(r.warnings, (std::vector<std::string>{"Malformed setting on line 4 was skipped.",
                                                         "Malformed setting on line 5 was skipped.",
                                                         "Malformed setting on line 6 was skipped.", unsupported(7)}));
       }},
      {"password lines warn once, at the very end",
       lines({"password 51:b:0100", "full address:s:pc", "desktopwidth:i:1920", "Password:s:x", "passwordless"}), "",
       [](const Imported& r) {
         EXPECT_TRUE(r.password_seen);
         EXPECT_EQ(r.warnings, (std::vector<std::string>{kIncomplete, kPasswordWarning}));
       }},
      {"a control character in the user name", lines({"full address:s:pc", "username:s:al\x01ice"}),
       "Invalid identity setting on line 2."},
      {"a C1 control in the domain", lines({"full address:s:pc", "", "domain:s:CO\xc2\x85RP"}),
       "Invalid identity setting on line 3."},
      {"a tab inside the address", lines({"full address:s:p\tc"}), "Invalid identity setting on line 1."},
      {"a control character even with the wrong type", lines({"full address:s:pc", "username:i:\x7f"}),
       "Invalid identity setting on line 2."},
      {"control characters elsewhere are only values", lines({"full address:s:pc", "gatewayhostname:s:g\x01w"}), "",
       [](const Imported& r) { EXPECT_EQ(r.gateway_hostname, "g\x01w"); }},
      {"identity values are trimmed of Unicode white space",
       lines({"full address:s:\xe3\x80\x80pc\xc2\xa0", "username:s:", "domain:s: CORP "}), "",
       [](const Imported& r) {
         EXPECT_EQ(r.address, "pc");
         EXPECT_EQ(r.username, "");
         EXPECT_EQ(r.domain, "CORP");
       }},
      {"an empty domain or gateway clears the earlier one",
       lines({"full address:s:pc", "domain:s:CORP", "domain:s:", "gatewayhostname:s:gw", "gatewayhostname:s:"}), "",
       [](const Imported& r) {
         EXPECT_FALSE(r.domain);
         EXPECT_FALSE(r.gateway_hostname);
         EXPECT_TRUE(r.warnings.empty());
       }},
      {"a refused line keeps the earlier value, an accepted one replaces it",
       lines({"full address:s:one", "full address:s:", "audiomode:i:1", "audiomode:i:3", "full address:i:2",
              "full address:s:two"}),
       "",
       [](const Imported& r) {
         EXPECT_EQ(r.address, "two");
         EXPECT_EQ(r.audio_mode, 1);
         EXPECT_EQ(r.warnings, (std::vector<std::string>{unsupported(2), unsupported(4), unsupported(5)}));
       }},
      {"a value of 4096 bytes is kept, 4097 is oversized",
       lines({"full address:s:pc", "gatewayhostname:s:" + std::string(4096, 'g'),
              "username:s:" + std::string(4097, 'u')}),
       "",
       [](const Imported& r) {
         EXPECT_EQ(r.gateway_hostname->size(), 4096u);
         EXPECT_EQ(r.username, "");
         EXPECT_EQ(r.warnings, std::vector<std::string>{"Oversized setting on line 3 was skipped."});
       }},
      {"no full address", lines({"username:s:bob"}), "The .rdp file needs a full address setting."},
      {"a user name of 300 bytes parses", lines({"full address:s:pc", "username:s:" + std::string(300, 'u')}), "",
       [](const Imported& r) { EXPECT_EQ(r.username.size(), 300u); }},
  });
}

TEST(RdpImportParse, WarningCap) {
  std::string file = "full address:s:pc\n";
  for (int i = 0; i < 40; ++i) file += "unknown" + std::to_string(i) + ":s:x\n";
  file += "desktopheight:i:720\npassword 51:b:00\n";
  auto r = ri::parse(file);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->warnings.size(), 35u);
  EXPECT_EQ(r->warnings[0], unsupported(2));
  EXPECT_EQ(r->warnings[31], unsupported(33));
  EXPECT_EQ(r->warnings[32], kSummary);
  EXPECT_EQ(r->warnings[33], kIncomplete);
  EXPECT_EQ(r->warnings[34], kPasswordWarning);

  Imported held;
  for (int i = 0; i < 40; ++i) held.warn("w" + std::to_string(i));
  ASSERT_EQ(held.warnings.size(), 33u);
  EXPECT_EQ(held.warnings[31], "w31");
  EXPECT_EQ(held.warnings.back(), kSummary);
}

TEST(RdpImportParse, SizesAndDisplaySettings) {
  const auto with = [](std::string_view setting) { return lines({"full address:s:pc", setting}); };
  const auto width_warning = "Desktop width on line 2 was adjusted to an even size between 640 and 4096.";
  const auto height_warning = "Desktop height on line 3 was adjusted to an even size between 640 and 4096.";
  struct Size {
    std::string width;
    std::string height;
    rp::DesktopSize want;
    std::vector<std::string> warnings;
  };
  const std::vector<Size> sizes = {
      {"1920", "1080", rp::DesktopSize::fixed(1920, 1080), {}},
      {"641", "5000", rp::DesktopSize::fixed(640, 4096), {width_warning, height_warning}},
      {"1", "4095", rp::DesktopSize::fixed(640, 4094), {width_warning, height_warning}},
      {"+0800", "65535", rp::DesktopSize::fixed(800, 4096), {height_warning}},
      {"0", "720", {}, {unsupported(2), kIncomplete}},
      {"70000", "720", {}, {unsupported(2), kIncomplete}},
      {"1280", "-720", {}, {unsupported(3), kIncomplete}},
      {"12 80", "720", {}, {unsupported(2), kIncomplete}},
  };
  for (const auto& s : sizes) {
    SCOPED_TRACE(s.width + " x " + s.height);
    auto r = ri::parse(lines({"full address:s:pc", "desktopwidth:i:" + s.width, "desktopheight:i:" + s.height}));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->desktop_size, s.want);
    EXPECT_EQ(r->warnings, s.warnings);
  }
  auto only_width = ri::parse(with("desktopwidth:i:1920"));
  ASSERT_TRUE(only_width);
  EXPECT_EQ(only_width->desktop_size.kind, rp::DesktopSize::Kind::MatchWindow);
  EXPECT_EQ(only_width->warnings, std::vector<std::string>{kIncomplete});

  // One setting each: its effect, or its refusal as unsupported.
  struct Setting {
    std::string line;
    std::function<void(const Imported&)> check;  // null: refused
  };
  std::string sixteen = "0";
  for (int i = 1; i < 16; ++i) sixteen += "," + std::to_string(i);
  const std::vector<Setting> settings = {
      {"screen mode id:i:2",
       [](const Imported& r) {
         EXPECT_EQ(r.display.screen_mode, 2);
         EXPECT_EQ(r.screen_mode, 2);
       }},
      {"screen mode id:i:3", nullptr},
      {"screen mode id:s:1", nullptr},
      {"use multimon:i:1", [](const Imported& r) { EXPECT_TRUE(r.display.use_multimon); }},
      {"use multimon:i:2", nullptr},
      {"selectedmonitors:s:0, 2", [](const Imported& r) { EXPECT_EQ(r.display.selected_monitors, (std::vector<std::uint64_t>{0, 2})); }},
      {"selectedmonitors:s:" + sixteen, [](const Imported& r) { EXPECT_EQ(r.display.selected_monitors.size(), 16u); }},
      {"selectedmonitors:s:" + sixteen + ",16", nullptr},
      {"selectedmonitors:s:0,0", nullptr},
      {"selectedmonitors:s:", nullptr},
      {"selectedmonitors:s:1,", nullptr},
      {"selectedmonitors:s:-1", nullptr},
      {"selectedmonitors:i:1", nullptr},
      {"desktopscalefactor:i:100", [](const Imported& r) { EXPECT_EQ(r.display.desktop_scale_factor, 100u); }},
      {"desktopscalefactor:i:500", [](const Imported& r) { EXPECT_EQ(r.display.desktop_scale_factor, 500u); }},
      {"desktopscalefactor:i:99", nullptr},
      {"desktopscalefactor:i:501", nullptr},
      {"keyboardlayout:i:00000409", [](const Imported& r) { EXPECT_EQ(r.display.keyboard_layout, 1033u); }},
      {"keyboardlayout:i:0x409", [](const Imported& r) { EXPECT_EQ(r.display.keyboard_layout, 1033u); }},
      {"keyboardlayout:i:0x0x409", [](const Imported& r) { EXPECT_EQ(r.display.keyboard_layout, 1033u); }},
      {"keyboardlayout:i:1033", [](const Imported& r) { EXPECT_EQ(r.display.keyboard_layout, 1033u); }},
      {"keyboardlayout:i:409", [](const Imported& r) { EXPECT_EQ(r.display.keyboard_layout, 409u); }},
      {"keyboardlayout:i:e0010409", [](const Imported& r) { EXPECT_EQ(r.display.keyboard_layout, 0xE0010409u); }},
      {"keyboardlayout:i:4294967295", [](const Imported& r) { EXPECT_EQ(r.display.keyboard_layout, 0xFFFFFFFFu); }},
      {"keyboardlayout:i:+1033", [](const Imported& r) { EXPECT_EQ(r.display.keyboard_layout, 1033u); }},
      {"keyboardlayout:i:4294967296", nullptr},
      {"keyboardlayout:i:1ffffffff", nullptr},
      {"keyboardlayout:i:0", nullptr},
      {"keyboardlayout:i:00000000", nullptr},
      {"keyboardlayout:i:0x", nullptr},
      {"keyboardlayout:i:0xzz", nullptr},
      {"keyboardlayout:s:1033", nullptr},
      {"audiomode:i:2", [](const Imported& r) { EXPECT_EQ(r.audio_mode, 2); }},
      {"audiomode:i:3", nullptr},
      {"redirectclipboard:i:0", [](const Imported& r) { EXPECT_EQ(r.redirect_clipboard, false); }},
      {"redirectclipboard:i:1", [](const Imported& r) { EXPECT_EQ(r.redirect_clipboard, true); }},
      {"redirectclipboard:i:01", [](const Imported& r) { EXPECT_EQ(r.redirect_clipboard, true); }},
      {"redirectclipboard:i:2", nullptr},
      {"redirectclipboard:I:1", nullptr},
      {"server port:i:0", nullptr},
      {"server port:i:65536", nullptr},
      {"server port:s:3390", nullptr},
      {"username:i:5", nullptr},
      {"drivestoredirect:s:*", nullptr},
  };
  for (const auto& s : settings) {
    SCOPED_TRACE(s.line);
    auto r = ri::parse(with(s.line));
    ASSERT_TRUE(r) << r.error();
    if (s.check) {
      EXPECT_TRUE(r->warnings.empty()) << r->warnings.front();
      s.check(*r);
    } else {
      EXPECT_EQ(r->warnings, std::vector<std::string>{unsupported(2)});
      EXPECT_EQ(r->display, rp::DisplayOptions{});
      EXPECT_FALSE(r->audio_mode || r->redirect_clipboard || r->server_port || r->screen_mode);
    }
  }
}

TEST(RdpImportParse, ServerPortJoinsAnAddressWithoutOne) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"server", "server:3390"},       {"server:3391", "server:3391"},   {"fe80::1", "[fe80::1]:3390"},
      {"[fe80::1]", "[fe80::1]:3390"}, {"[fe80::1]:3391", "[fe80::1]:3391"},
      {"10.0.0.5", "10.0.0.5:3390"},
  };
  for (const auto& [address, want] : cases) {
    SCOPED_TRACE(address);
    // The port line may come before or after the address.
    for (bool port_first : {false, true}) {
      const std::string a = "full address:s:" + address;
      const std::string p = "server port:i:3390";
      auto r = ri::parse(port_first ? lines({p, a}) : lines({a, p}));
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->address, want);
      auto where = rp::parse_address(r->address);
      ASSERT_TRUE(where) << where.error();
    }
  }
  auto no_port = ri::parse(lines({"full address:s:fe80::1"}));
  ASSERT_TRUE(no_port);
  EXPECT_EQ(no_port->address, "fe80::1");
}

// ---- import_path on real files

class RdpImportFiles : public ::testing::Test {
 protected:
  fs::path write(const std::string& name, const std::string& content) {
    const auto path = dir_.path() / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string profile_file() const { return state_.exists(rs::kKey) ? state_.read_raw(rs::kKey) : ""; }

  corvane_testkit::TempStateDir state_;
  corvane_testkit::TempDir dir_;
};

const std::string kOffice = lines({"screen mode id:i:2", "use multimon:i:1", "desktopwidth:i:1920",
                                   "desktopheight:i:1080", "full address:s:pc.example", "server port:i:3390",
                                   "username:s:CORP\\alice", "gatewayhostname:s:gw.example", "audiomode:i:1",
                                   "redirectclipboard:i:0", "keyboardlayout:i:00000409", "smart sizing:i:1",
                                   "password 51:b:01000000D08C9DDF"});

TEST_F(RdpImportFiles, AFileBecomesASavedProfileEachTime) {
  const auto path = write("Office PC.rdp", kOffice);
  auto first = ri::import_path(path);
  ASSERT_TRUE(first) << first.error();
  const rp::RdpProfile& p = *first;
  EXPECT_TRUE(p.id.starts_with("rdp-"));
  EXPECT_EQ(p.name, "Office PC");
  EXPECT_EQ(p.host, "pc.example");
  EXPECT_EQ(p.port, 3390);
  EXPECT_EQ(p.username, "alice");
  EXPECT_EQ(p.domain, "CORP");
  EXPECT_EQ(p.security, rp::SecurityMode::Auto);
  EXPECT_EQ(p.desktop_size, rp::DesktopSize::fixed(1920, 1080));
  EXPECT_EQ(p.display.screen_mode, 2);
  EXPECT_TRUE(p.display.use_multimon);
  EXPECT_EQ(p.display.keyboard_layout, 1033u);
  EXPECT_FALSE(p.remember_password);
  EXPECT_FALSE(p.pinned_cert_sha256 || p.reach_via_vpn_profile || p.reach_via_ssh);
  ASSERT_TRUE(p.imported_options);
  rp::ImportedOptions want;
  want.gateway_hostname = "gw.example";
  want.screen_mode = 2;
  want.audio_mode = 1;
  want.redirect_clipboard = false;
  want.warnings = {unsupported(12), kPasswordWarning};
  EXPECT_EQ(*p.imported_options, want);
  EXPECT_EQ(profile_file().find("D08C9DDF"), std::string::npos);

  // The same file again is another profile; the first one stays.
  auto second = ri::import_path(path);
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(second->id, p.id);
  auto saved = rs::load_all();
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_EQ(saved->size(), 2u);
  EXPECT_EQ(saved->at(0), p);
  EXPECT_EQ(saved->at(1), *second);

  // UTF-16 on disk, an upper-case extension, a name that is not UTF-8.
  auto wide = ri::import_path(write("WIDE.RDP", utf16le("full address:s:wide\r\nusername:s:bob\r\n")));
  ASSERT_TRUE(wide) << wide.error();
  EXPECT_EQ(wide->name, "WIDE");
  EXPECT_EQ(wide->desktop_size.kind, rp::DesktopSize::Kind::MatchWindow);
  EXPECT_TRUE(wide->imported_options->warnings.empty());
  auto odd_name = ri::import_path(write("caf\xe9.rdp", "full address:s:[fe80::1]\n"));
  ASSERT_TRUE(odd_name) << odd_name.error();
  EXPECT_EQ(odd_name->name, "fe80::1");
  EXPECT_EQ(odd_name->port, 3389);
  EXPECT_EQ(rs::load_all()->size(), 4u);
}

TEST_F(RdpImportFiles, RefusalsSaveNothing) {
  ASSERT_TRUE(rs::save_all({}));
  const std::string before = profile_file();
  const fs::path target = write("target.rdp", kOffice);
  fs::create_symlink(target, dir_.path() / "link.rdp");
  fs::create_directory(dir_.path() / "folder.rdp");
  ASSERT_EQ(::mkfifo((dir_.path() / "pipe.rdp").c_str(), 0600), 0);
  const std::string long_user = lines({"full address:s:pc", "username:s:" + std::string(300, 'u')});
  const std::string long_domain = lines({"full address:s:pc", "username:s:" + std::string(257, 'D') + "\\u"});
  const std::string long_host = lines({"full address:s:" + std::string(257, 'h')});
  const std::string sized = "The .rdp file exceeds the 1 MiB limit.";
  const std::string kLimits =
      "Imported host, username and domain must be at most 256 bytes and contain no control characters.";
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {write("office.txt", kOffice), "Choose a .rdp file."},
      {write("rdp", kOffice), "Choose a .rdp file."},
      {write(".rdp", kOffice), "Choose a .rdp file."},
      {dir_.path() / "missing.rdp", "Could not read the .rdp file."},
      {dir_.path() / "link.rdp", "Choose a regular .rdp file, not a symbolic link."},
      {dir_.path() / "folder.rdp", "Choose a regular .rdp file, not a symbolic link."},
      {dir_.path() / "pipe.rdp", "Choose a regular .rdp file, not a symbolic link."},
      {"/dev/null.rdp", "Could not read the .rdp file."},
      {write("big.rdp", "full address:s:pc\n" + std::string(ri::kMaxFileBytes, ' ')), sized},
      {write("latin1.rdp", "full address:s:pc\nusername:s:J\xf6rg\n"), "Use a UTF-8 or UTF-16LE .rdp file."},
      {write("odd16.rdp", utf16le("full address:s:pc") + "x"), "The .rdp file has incomplete UTF-16 text."},
      {write("long-user.rdp", long_user), kLimits},
      {write("long-domain.rdp", long_domain), kLimits},
      {write("long-host.rdp", long_host), kLimits},
      {write("address.rdp", lines({"full address:s:my host"})), "That does not look like an address Corvane can reach."},
      {write("port.rdp", lines({"full address:s:pc:0"})), "That does not look like an address Corvane can reach."},
  };
  for (const auto& [path, sentence] : cases) {
    SCOPED_TRACE(path.string());
    const auto start = std::chrono::steady_clock::now();
    auto r = ri::import_path(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), sentence);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // a pipe is never waited on
    EXPECT_EQ(profile_file(), before);
  }

  // A profile file of a newer version is never written over.
  state_.write_raw(rs::kKey, R"({"version":2,"profiles":[]})");
  auto newer = ri::import_path(target);
  ASSERT_FALSE(newer);
  EXPECT_TRUE(newer.error().starts_with("rdp-profiles.json was written by a newer version")) << newer.error();
  EXPECT_EQ(state_.read_raw(rs::kKey), R"({"version":2,"profiles":[]})");
}

TEST_F(RdpImportFiles, AFileSwappedWhileOpeningIsRefused) {
  const fs::path path = dir_.path() / "office.rdp";
  const fs::path other = write("other.rdp", kOffice);
  struct Swap {
    std::string name;
    std::function<void()> swap;
    std::string sentence;
  };
  const std::vector<Swap> swaps = {
      {"another regular file", [&] { fs::copy_file(other, path, fs::copy_options::overwrite_existing); }, ""},
      {"another file renamed over it",
       [&] {
         const auto fresh = write("fresh.rdp", kOffice);
         fs::rename(fresh, path);
       },
       "The .rdp file changed while opening it. Try again."},
      {"a symbolic link",
       [&] {
         fs::remove(path);
         fs::create_symlink(other, path);
       },
       "Could not read the .rdp file."},
      {"a pipe",
       [&] {
         fs::remove(path);
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
       },
       "Choose a regular .rdp file."},
      {"nothing", [&] { fs::remove(path); }, "Could not read the .rdp file."},
  };
  for (const auto& s : swaps) {
    SCOPED_TRACE(s.name);
    fs::remove(path);
    write("office.rdp", kOffice);
    const auto saved_before = rs::load_all().value().size();
    const auto start = std::chrono::steady_clock::now();
    auto r = ri::import_path(path, s.swap);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    if (s.sentence.empty()) {
      // Written in place: the same file, so the import goes on.
      EXPECT_TRUE(r) << r.error();
      EXPECT_EQ(rs::load_all().value().size(), saved_before + 1);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), s.sentence);
      EXPECT_EQ(rs::load_all().value().size(), saved_before);
    }
  }
}

// ---- the command

class ScriptedFileChooser final : public ri::FileChooser {
 public:
  enum class Kind { File, Cancel, Vanish };
  explicit ScriptedFileChooser(std::shared_ptr<corvane_testkit::HeadlessMainThread> main) : main_(std::move(main)) {}
  void choose(Done done) override {
    ++calls;
    on_main = main_->is_current();
    switch (kind) {
      case Kind::File:
        done(file);
        return;
      case Kind::Cancel:
        done(std::nullopt);
        return;
      case Kind::Vanish:
        return;
    }
  }
  Kind kind = Kind::Cancel;
  fs::path file;
  std::atomic<int> calls{0};
  std::atomic<bool> on_main{false};

 private:
  std::shared_ptr<corvane_testkit::HeadlessMainThread> main_;
};

class RdpImportCommand : public RdpImportFiles {
 protected:
  void SetUp() override {
    main_ = std::make_shared<corvane_testkit::HeadlessMainThread>();
    app_ = corvane_testkit::headless_app(main_, dir_.path() / "app-data");
    chooser_ = std::make_shared<ScriptedFileChooser>(main_);
    ri::set_file_chooser(chooser_);
  }
  void TearDown() override { ri::set_file_chooser(nullptr); }

  ri::Result<std::optional<rp::RdpProfile>> run(std::shared_ptr<corvane_desktop::app::App> app,
                                                std::optional<std::string> path) {
    return boost::asio::co_spawn(corvane_core::runtime::shared().executor(),
                                 ri::rdp_import_file(std::move(app), std::move(path)), boost::asio::use_future)
        .get();
  }

  std::shared_ptr<corvane_testkit::HeadlessMainThread> main_;
  std::shared_ptr<corvane_desktop::app::App> app_;
  std::shared_ptr<ScriptedFileChooser> chooser_;
};

TEST_F(RdpImportCommand, APathOrAPickedFileIsImportedACancelChangesNothing) {
  const auto path = write("office.rdp", kOffice);
  // A dropped file's path: no chooser.
  auto dropped = run(nullptr, path.string());
  ASSERT_TRUE(dropped) << dropped.error();
  ASSERT_TRUE(*dropped);
  EXPECT_EQ((*dropped)->name, "office");
  EXPECT_EQ(chooser_->calls.load(), 0);
  EXPECT_EQ(run(nullptr, (dir_.path() / "office.txt").string()).error(), "Choose a .rdp file.");

  // Picked on the main thread.
  chooser_->kind = ScriptedFileChooser::Kind::File;
  chooser_->file = path;
  auto picked = run(app_, std::nullopt);
  ASSERT_TRUE(picked) << picked.error();
  ASSERT_TRUE(*picked);
  EXPECT_NE((*picked)->id, (*dropped)->id);
  EXPECT_EQ(chooser_->calls.load(), 1);
  EXPECT_TRUE(chooser_->on_main.load());
  const std::string saved = profile_file();

  chooser_->kind = ScriptedFileChooser::Kind::Cancel;
  auto cancelled = run(app_, std::nullopt);
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_FALSE(*cancelled);

  chooser_->kind = ScriptedFileChooser::Kind::Vanish;
  EXPECT_EQ(run(app_, std::nullopt).error(), ri::kPickerClosed);
  EXPECT_EQ(run(nullptr, std::nullopt).error(), ri::kPickerFailed);
  app_->stop_accepting();
  EXPECT_EQ(run(app_, std::nullopt).error(), ri::kPickerFailed);
  EXPECT_EQ(profile_file(), saved);
}

}  // namespace
}  // namespace rdp_import_test
