// Connection settings, errors, telemetry, input and monitor layout.
#include <freerdp/error.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "corvane_rdp/config.h"
#include "corvane_rdp/credentials.h"
#include "corvane_rdp/display.h"
#include "corvane_rdp/error.h"
#include "corvane_rdp/input.h"
#include "corvane_rdp/telemetry.h"

namespace {

using namespace corvane_rdp;
using error::RdpError;
using error::RdpErrorKind;

// Pins the defaults a two-argument config starts with, then the rules of validate() and the order
// in which they are applied.
TEST(RdpConfig, NewFillsTheDefaultsAndValidateReportsTheFirstFailedRule) {
  config::ConnectConfig base("host", "user");
  EXPECT_EQ(base.client_name, "Corvane");
  EXPECT_EQ(base.width, 1280);
  EXPECT_EQ(base.height, 800);
  EXPECT_EQ(base.scale, 100u);
  EXPECT_EQ(base.keyboard_layout, 0x409u);
  EXPECT_EQ(base.port, 3389);
  EXPECT_TRUE(base.autologon);
  EXPECT_FALSE(base.clipboard_enabled);
  EXPECT_FALSE(base.clipboard_text_only);
  EXPECT_EQ(base.security, config::RdpSecurity::Auto);
  EXPECT_FALSE(base.domain);
  EXPECT_FALSE(base.monitors);
  ASSERT_TRUE(base.audio && base.clipboard);
  // Two configs must not share their audio object, so the one made here has to compare unequal to
  // that of base.
  EXPECT_NE(base.audio, config::ConnectConfig("h", "u").audio);

  auto with = config::ConnectConfig("h", "u").with_domain("CORP");
  EXPECT_EQ(with.domain, "CORP");
  // with_domain is called on an rvalue, hence the move; passing nullopt removes a domain that was
  // set before.
  EXPECT_FALSE(std::move(with).with_domain(std::nullopt).domain);

  struct Case {
    const char* host;
    std::uint16_t width, height;
    std::uint32_t scale;
    const char* error;  // nullptr: valid
  };
  // Each row breaks one rule or sits on its edge. A host of nothing but blanks is empty, and a
  // no-break space counts as a blank, while blanks around a name are accepted. The row with width
  // 0 and scale 600 breaks two rules and expects the size text, which shows that size is checked
  // before scale. Scales 100 and 500 are both still valid; 99 and 501 are the first values
  // outside.
  const Case cases[] = {
      {"   ", 1280, 800, 100, "empty host"},
      {"\t\u00a0\n", 1280, 800, 100, "empty host"},
      {"  server.example  ", 1280, 800, 100, nullptr},
      {"h", 0, 800, 600, "zero desktop size"},
      {"h", 1280, 0, 100, "zero desktop size"},
      {"h", 1280, 800, 100, nullptr},
      {"h", 1280, 800, 500, nullptr},
      {"h", 1280, 800, 99, "Desktop scale must be between 100% and 500%."},
      {"h", 1280, 800, 501, "Desktop scale must be between 100% and 500%."},
  };
  for (const auto& c : cases) {
    config::ConnectConfig cfg(c.host, "user");
    cfg.width = c.width;
    cfg.height = c.height;
    cfg.scale = c.scale;
    auto result = cfg.validate();
    if (c.error == nullptr) {
      EXPECT_TRUE(result) << c.host << " " << c.scale;
    } else {
      // Stops the test here when validation unexpectedly passed, because error() may only be read
      // from a failed result.
      ASSERT_FALSE(result) << c.host;
      EXPECT_EQ(result.error(), RdpError::other(c.error));
    }
  }
}

// The config gets values that differ from the defaults, so a setting that ignored its field would
// show up as a mismatch.
TEST(RdpConfig, ConnectorSettingsFollowTheConfigAndFixTheRest) {
  config::ConnectConfig cfg("rdp.example", "alice");
  cfg.width = 1920;
  cfg.height = 1080;
  cfg.scale = 150;
  cfg.port = 3390;
  cfg.keyboard_layout = 0x407;
  cfg.autologon = false;
  // Right and bottom are inclusive: a monitor 1920 wide that starts at 0 ends at 1919.
  cfg.monitors = std::vector<display::MonitorDef>{{0, 0, 1919, 1079, 1}};
  // The object is moved through with_domain and assigned back, and the fields set above must
  // survive that, since the checks below read them.
  cfg = std::move(cfg).with_domain("CORP");
  struct Case {
    config::RdpSecurity security;
    bool tls, nla, ext;
  };
  // One round for each security policy. TlsOnly leaves both NLA flags off, Nla turns plain TLS
  // off, and Auto offers all three; the two NLA flags change together.
  for (auto c : {Case{config::RdpSecurity::TlsOnly, true, false, false}, Case{config::RdpSecurity::Nla, false, true, true},
                 Case{config::RdpSecurity::Auto, true, true, true}}) {
    cfg.security = c.security;
    // The user name is an argument of its own: "bob" has to win over the "alice" in the config.
    // The secret is built anew in each round.
    auto s = config::build_connector_config(cfg, "bob", credentials::Secret("pw"));
    EXPECT_EQ(s.tls_security, c.tls);
    EXPECT_EQ(s.nla_security, c.nla);
    EXPECT_EQ(s.ext_security, c.ext);
    // Legacy RDP security stays off under every policy, including Auto.
    EXPECT_FALSE(s.rdp_security);
    EXPECT_EQ(s.server_hostname, "rdp.example");
    EXPECT_EQ(s.server_port, 3390);
    EXPECT_EQ(s.desktop_width, 1920u);
    EXPECT_EQ(s.desktop_height, 1080u);
    EXPECT_EQ(s.desktop_scale_factor, 150u);
    EXPECT_EQ(s.monitors, cfg.monitors);
    EXPECT_EQ(s.username, "bob");
    EXPECT_EQ(s.password.expose(), "pw");
    EXPECT_EQ(s.domain, "CORP");
    EXPECT_EQ(s.client_hostname, "Corvane");
    EXPECT_EQ(s.keyboard_layout, 0x407u);
    // The literals from here on are the same in all three rounds. Of the fields set above only
    // autologon appears among them, and its false comes from the config, whose default is true.
    EXPECT_EQ(s.keyboard_type, 4u);
    EXPECT_EQ(s.keyboard_subtype, 0u);
    EXPECT_EQ(s.keyboard_function_keys, 12u);
    EXPECT_EQ(s.client_dir, "C:\\Windows\\System32\\mstscax.dll");
    EXPECT_EQ(s.os_major_type, 4u);
    EXPECT_FALSE(s.autologon);
    EXPECT_EQ(s.performance_flags, 0x86u);
    EXPECT_EQ(s.connection_type, 6u);
    EXPECT_TRUE(s.support_graphics_pipeline);
    EXPECT_TRUE(s.software_pointer);
    EXPECT_TRUE(s.audio_playback);
    EXPECT_FALSE(s.audio_capture);
    EXPECT_FALSE(s.compression);
    EXPECT_TRUE(s.zero_time_zone);
  }
  EXPECT_EQ(config::label(config::RdpSecurity::TlsOnly), "tls-only");
  EXPECT_EQ(config::label(config::RdpSecurity::Nla), "nla");
  EXPECT_EQ(config::label(config::RdpSecurity::Auto), "auto");
}

// Whether every byte of [data, data + n) is zero.
bool zeroed(const char* data, std::size_t n) {
  // A length of zero gives true without reading anything. Callers therefore take pointer and
  // length before the wipe; a size read afterwards would be 0 and the check would prove nothing.
  for (std::size_t i = 0; i < n; ++i) {
    if (data[i] != 0) return false;
  }
  return true;
}

// Every buffer a password passed through is zeros once the secret moved on
// or went: the string it was taken from (a short text sits in the string's
// inline buffer, which a move leaves as it was), a secret moved from or
// assigned over, and the secret's own buffer when it is wiped.
TEST(RdpSecret, EveryBufferItPassedThroughIsWiped) {
  // Two lengths for two kinds of storage: 8 characters fit into the string's inline buffer, 48
  // need a heap buffer.
  for (const std::string& text : {std::string("short-pw"), std::string(48, 'P')}) {
    SCOPED_TRACE(text.size());
    std::string typed = text;
    // Address and capacity have to be noted before the move, because afterwards the string no
    // longer tells where the text was.
    const char* typed_buffer = typed.data();
    const std::size_t typed_capacity = typed.capacity();
    // In libstdc++ the inline buffer holds 15 characters and the terminator, so a capacity below
    // 16 means inline storage; the long text reports at least 48.
    const bool inline_buffer = typed_capacity < 16;
    credentials::Secret first(std::move(typed));
    EXPECT_TRUE(typed.empty());
    // Only the inline case is checked: a heap buffer can pass to the secret with the move and then
    // still rightly holds the password.
    if (inline_buffer) {
      EXPECT_TRUE(zeroed(typed_buffer, typed_capacity)) << "the inline buffer kept the text";
    }
    EXPECT_EQ(first.expose(), text);

    // The same check one step on, from secret to secret. The pointer is again taken before the
    // move, and the old memory is inspected only when the text was stored inline.
    const char* first_buffer = first.expose().data();
    credentials::Secret second(std::move(first));
    EXPECT_TRUE(first.empty());
    if (inline_buffer) {
      EXPECT_TRUE(zeroed(first_buffer, text.size()));
    }
    EXPECT_EQ(second.expose(), text);
    EXPECT_STREQ(second.c_str(), text.c_str());

    // The target starts out with a password of its own, 42 characters and so on the heap, to see
    // what the assignment does with the text it replaces.
    credentials::Secret third(std::string("an older, longer password than the new one"));
    const char* third_buffer = third.expose().data();
    const std::size_t third_size = third.expose().size();
    third = std::move(second);
    EXPECT_TRUE(second.empty());
    EXPECT_EQ(third.expose(), text);
    // If the assignment kept the target's buffer, that memory now holds the new text and cannot be
    // zero; the old password is looked for only when the secret points elsewhere.
    if (third.expose().data() != third_buffer) {
      EXPECT_TRUE(zeroed(third_buffer, third_size));
    }

    const char* own = third.expose().data();
    // Saved before wipe(), which leaves the secret empty and its size at 0.
    const std::size_t own_size = third.expose().size();
    third.wipe();
    EXPECT_TRUE(third.empty());
    EXPECT_TRUE(zeroed(own, own_size));
  }
  // A copy of bytes whose owner wipes them leaves them as they are.
  const std::string stored = "kept by its owner";
  EXPECT_EQ(credentials::Secret::copy_of(stored).expose(), stored);
  std::string longer = "a text whose buffer is longer than its last text";
  // Shrinking keeps the buffer, so most of the old characters still lie behind the three that
  // count. A wipe that went by size() would leave them there, which is why the check below runs
  // over the capacity.
  longer.resize(3);
  const char* longer_buffer = longer.data();
  const std::size_t longer_capacity = longer.capacity();
  credentials::wipe(longer);
  EXPECT_TRUE(longer.empty());
  EXPECT_TRUE(zeroed(longer_buffer, longer_capacity)) << "the whole buffer, not only the last text";
}

TEST(RdpError, DisplayTextsAndLabelsOfEveryKind) {
  struct Case {
    RdpError error;
    const char* display;
    const char* label;
  };
  // The rows stand in the order of the enum, which the loop depends on. They also fix which
  // arguments reach the display text: an unknown fingerprint shows only its second argument, a
  // mismatch shows neither, and "other" is its text with nothing around it.
  const Case cases[] = {
      {RdpError::dns("<redacted>"), "cannot resolve <redacted>", "dns"},
      {RdpError::tcp("ConnectionRefused"), "cannot reach the host (ConnectionRefused)", "tcp"},
      {RdpError::tls("TimedOut"), "TLS failed (TimedOut)", "tls"},
      {RdpError::fingerprint_unknown("first", "second"), "server certificate is not trusted yet (second)",
       "fingerprint-unknown"},
      {RdpError::fingerprint_mismatch("a", "b"), "server certificate does not match the pinned fingerprint",
       "fingerprint-mismatch"},
      {RdpError::fingerprint_malformed(), "the supplied fingerprint is not a SHA-256 digest", "fingerprint-malformed"},
      {RdpError::security_downgrade("x"), "server selected legacy RDP security; refused (x)",
       "security-downgrade-refused"},
      {RdpError::auth_failed(), "authentication failed", "auth-failed"},
      {RdpError::licensing_failed(), "RDP licensing refused the connection", "licensing-failed"},
      {RdpError::negotiation("n"), "RDP negotiation failed (n)", "negotiation"},
      {RdpError::transport("session ended"), "the connection dropped (session ended)", "transport"},
      {RdpError::reactivation_failed("not finalized after 64 steps"),
       "the session could not reactivate (not finalized after 64 steps)", "reactivation-failed"},
      {RdpError::server_disconnected("user initiated disconnect"), "the server disconnected: user initiated disconnect",
       "server-disconnected"},
      {RdpError::local_disconnect(), "disconnected", "local-disconnect"},
      {RdpError::other("empty host"), "empty host", "other"},
  };
  // A kind added without a row here stops the build instead of going untested.
  static_assert(std::size(cases) == error::KIND_COUNT);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The number of each kind must equal its row index, so a reordered enum fails even when every
    // text is still right.
    EXPECT_EQ(static_cast<std::size_t>(cases[i].error.kind), i);
    EXPECT_EQ(cases[i].error.display(), cases[i].display);
    EXPECT_EQ(cases[i].error.label(), cases[i].label);
  }
}

TEST(RdpError, ClassifyTakesTheFirstMatchingRuleIgnoringCase) {
  // Two rows match more than one rule and so fix the order: "server selected" wins over "bad
  // password", and a missing license wins over "connection refused". The results carry fixed
  // texts, never the input: "Connection reset by peer" and "broken pipe" both become "connection
  // reset". Text that matches nothing, the empty string included, ends as "protocol error".
  const std::pair<const char*, RdpError> cases[] = {
      {"Server selected standard RDP security", RdpError::security_downgrade("server selected standard RDP security")},
      {"server selected something; bad password", RdpError::security_downgrade("server selected standard RDP security")},
      {"ACCESS DENIED by policy", RdpError::auth_failed()},
      {"logon failure", RdpError::auth_failed()},
      {"CredSSP: SSPI error", RdpError::auth_failed()},
      {"no license available; connection refused", RdpError::licensing_failed()},
      {"connection refused", RdpError::transport("connection reset")},
      {"Connection reset by peer", RdpError::transport("connection reset")},
      {"broken pipe", RdpError::transport("connection reset")},
      {"unexpected end of stream", RdpError::other("protocol error")},
      {"", RdpError::other("protocol error")},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(error::classify(text), want) << text;
}

TEST(RdpError, FromFreeRdpMapsTheLibraryCodesFirstThenTheServersErrorInfo) {
  struct Case {
    std::uint32_t last_error, error_info;
    int os_errno;
    RdpError want;
  };
  // The first two numbers are the library's last error and the server's error info, the third is
  // the errno. The errno only names the cause of a failed TCP or TLS connect, for example
  // ECONNREFUSED as "ConnectionRefused". A failed transport is the exception to the library code
  // going first: with a server reason beside it, that reason is reported, and it becomes
  // "connection reset" only when the info is 0 or ERRINFO_NONE. The last two rows are library
  // codes without a rule of their own and fall through to "protocol error".
  const Case cases[] = {
      {FREERDP_ERROR_DNS_NAME_NOT_FOUND, 0, 0, RdpError::dns("<redacted>")},
      {FREERDP_ERROR_DNS_ERROR, 0, 0, RdpError::dns("<redacted>")},
      {FREERDP_ERROR_CONNECT_FAILED, 0, ECONNREFUSED, RdpError::tcp("ConnectionRefused")},
      {FREERDP_ERROR_CONNECT_FAILED, 0, ETIMEDOUT, RdpError::tcp("TimedOut")},
      {FREERDP_ERROR_CONNECT_FAILED, 0, EHOSTUNREACH, RdpError::tcp("HostUnreachable")},
      {FREERDP_ERROR_TLS_CONNECT_FAILED, 0, ECONNRESET, RdpError::tls("ConnectionReset")},
      {FREERDP_ERROR_AUTHENTICATION_FAILED, 0, 0, RdpError::auth_failed()},
      {FREERDP_ERROR_CONNECT_LOGON_FAILURE, 0, 0, RdpError::auth_failed()},
      {FREERDP_ERROR_CONNECT_WRONG_PASSWORD, 0, 0, RdpError::auth_failed()},
      {FREERDP_ERROR_CONNECT_ACCESS_DENIED, 0, 0, RdpError::auth_failed()},
      {FREERDP_ERROR_CONNECT_ACCOUNT_DISABLED, 0, 0, RdpError::auth_failed()},
      {FREERDP_ERROR_CONNECT_ACCOUNT_RESTRICTION, 0, 0, RdpError::auth_failed()},
      {FREERDP_ERROR_CONNECT_ACCOUNT_LOCKED_OUT, 0, 0, RdpError::auth_failed()},
      {FREERDP_ERROR_CONNECT_ACCOUNT_EXPIRED, 0, 0, RdpError::auth_failed()},
      {FREERDP_ERROR_CONNECT_PASSWORD_EXPIRED, 0, 0, RdpError::auth_failed()},
      {FREERDP_ERROR_CONNECT_PASSWORD_MUST_CHANGE, 0, 0, RdpError::auth_failed()},
      {FREERDP_ERROR_CONNECT_PASSWORD_CERTAINLY_EXPIRED, 0, 0, RdpError::auth_failed()},
      {FREERDP_ERROR_CONNECT_NO_OR_MISSING_CREDENTIALS, 0, 0, RdpError::auth_failed()},
      {FREERDP_ERROR_SECURITY_NEGO_CONNECT_FAILED, 0, 0, RdpError::negotiation("security negotiation failed")},
      {FREERDP_ERROR_CONNECT_CANCELLED, 0, 0, RdpError::local_disconnect()},
      {0, ERRINFO_LICENSE_INTERNAL, 0, RdpError::licensing_failed()},
      {0, ERRINFO_LICENSE_NO_REMOTE_CONNECTIONS, 0, RdpError::licensing_failed()},
      {0, ERRINFO_RPC_INITIATED_DISCONNECT_BY_USER, 0, RdpError::server_disconnected("user initiated disconnect")},
      {FREERDP_ERROR_CONNECT_TRANSPORT_FAILED, ERRINFO_RPC_INITIATED_DISCONNECT, 0,
       RdpError::server_disconnected("server initiated disconnect")},
      {0, ERRINFO_RPC_INITIATED_LOGOFF, 0,
       RdpError::server_disconnected(freerdp_get_error_info_string(ERRINFO_RPC_INITIATED_LOGOFF))},
      {FREERDP_ERROR_CONNECT_TRANSPORT_FAILED, 0, 0, RdpError::transport("connection reset")},
      {FREERDP_ERROR_CONNECT_TRANSPORT_FAILED, ERRINFO_NONE, 0, RdpError::transport("connection reset")},
      {FREERDP_ERROR_CONNECT_KDC_UNREACHABLE, 0, 0, RdpError::other("protocol error")},
      {FREERDP_ERROR_CONNECT_CLIENT_REVOKED, 0, 0, RdpError::other("protocol error")},
  };
  for (const auto& c : cases) {
    // The codes are printed in hex so that a failing row can be found among the library's
    // constants.
    EXPECT_EQ(error::from_freerdp(c.last_error, c.error_info, c.os_errno), c.want)
        << std::hex << c.last_error << " " << c.error_info;
  }
  // The logoff text is the library's own, and not empty.
  EXPECT_FALSE(error::from_freerdp(0, ERRINFO_RPC_INITIATED_LOGOFF).text.empty());
}

TEST(RdpTelemetry, NotesTilesAndSecurity) {
  telemetry::SessionTelemetry t("auto");
  EXPECT_EQ(t.requested_security, "auto");
  EXPECT_EQ(t.security, "none");
  EXPECT_EQ(t.end_reason, "ok");
  t.note("a");
  // A note that is already in the list is not added a second time.
  t.note("a");
  EXPECT_EQ(t.notes, std::vector<std::string>{"a"});
  // Offers 39 more notes to a list that holds "a". It stops at 32 entries, "a" and n1 to n31, so
  // once it is full the newest notes are dropped and the oldest stay.
  for (int i = 1; i < 40; ++i) t.note("n" + std::to_string(i));
  ASSERT_EQ(t.notes.size(), 32u);
  EXPECT_EQ(t.notes.back(), "n31");

  for (int i = 0; i < 3; ++i) t.count_tile(tiles::TileCodec::Planar, 16);
  t.count_tile(tiles::TileCodec::Avc, 64);
  EXPECT_EQ(t.tiles_by_codec, (std::map<std::string, std::uint64_t>{{"avc", 1}, {"planar", 3}}));
  // Three tiles of 16 bytes and one of 64 make 112.
  EXPECT_EQ(t.tile_bytes, 112u);
  // Two short of wrapping: adding 10 in plain 64-bit arithmetic would end at 8, but the sum has to
  // stay at the maximum.
  t.tile_bytes = UINT64_MAX - 1;
  t.count_tile(tiles::TileCodec::LegacyBitmap, 10);
  EXPECT_EQ(t.tile_bytes, UINT64_MAX);

  auto copy = t.copy();
  t.note("later");
  EXPECT_EQ(copy.notes.size(), 32u);
  // The count comes from the saturating call above, so a tile is still counted when its bytes no
  // longer fit. at() throws if the label is missing from the copy.
  EXPECT_EQ(copy.tiles_by_codec.at("legacy-bitmap"), 1u);

  // CredSSP outranks TLS: with both the label is "nla", with TLS alone "tls". The rounds share one
  // object, so each call must replace the earlier label, down to "none" at the end.
  const std::tuple<bool, bool, const char*> security[] = {{true, true, "nla"}, {false, true, "tls"}, {false, false, "none"}};
  for (auto [credssp, tls, want] : security) {
    t.record_security(credssp, tls);
    EXPECT_EQ(t.security, want);
  }
  // The labels of the codecs that were not counted above, where the map keys already cover avc,
  // planar and legacy-bitmap.
  EXPECT_EQ(tiles::label(tiles::TileCodec::SurfaceCommand), "surface-command");
  EXPECT_EQ(tiles::label(tiles::TileCodec::ClearCodec), "clearcodec");
  EXPECT_EQ(tiles::label(tiles::TileCodec::RemoteFx), "remotefx");
  EXPECT_EQ(tiles::label(tiles::TileCodec::Uncompressed), "uncompressed");
}

// Expected key press for a scan code. The cast is needed because the flags are combined as int,
// which the braces would refuse to narrow to 16 bits.
input::KeyboardOp down(std::uint8_t code, bool ext = false) {
  return {static_cast<std::uint16_t>(input::KEY_DOWN | (ext ? input::KEY_EXTENDED : 0)), code};
}
// The release that matches down(), with the same rule for the extended flag.
input::KeyboardOp up(std::uint8_t code, bool ext = false) {
  return {static_cast<std::uint16_t>(input::KEY_RELEASE | (ext ? input::KEY_EXTENDED : 0)), code};
}

TEST(RdpInput, OperationsForEachKindOfAction) {
  using input::InputOperation;
  using input::PointerOp;
  using Ops = std::vector<InputOperation>;
  // One notch upwards is 120 units in the low bits of the flags.
  const std::uint16_t wheel_up = input::POINTER_WHEEL | 120;
  // Downwards the low byte holds -120 in two's complement, 256 - 120 = 136 = 0x88, with the
  // negative flag set beside it.
  const std::uint16_t wheel_down = input::POINTER_WHEEL | input::POINTER_WHEEL_NEGATIVE | 0x88;
  // Buttons and wheel carry position 0, 0, and a wheel of 3 becomes three separate notches.
  // Command is sent as the control key 0x1D, so control and command together press it only once.
  // With 0x8000 set, the low byte is the scan code and 0x100 marks it as extended: 0x811C gives
  // extended 0x1C. With 0x4000 set, only some codes have a result. A key that maps to nothing
  // gives no operations at all, not even its modifiers.
  const std::pair<input::InputAction, Ops> cases[] = {
      {input::MouseMove{100, 200}, {PointerOp{input::POINTER_MOVE, 100, 200}}},
      {input::MouseButton{0, true}, {PointerOp{input::POINTER_BUTTON1 | input::POINTER_DOWN, 0, 0}}},
      {input::MouseButton{1, false}, {PointerOp{input::POINTER_BUTTON2, 0, 0}}},
      {input::MouseButton{2, true}, {PointerOp{input::POINTER_BUTTON3 | input::POINTER_DOWN, 0, 0}}},
      {input::MouseButton{3, true}, {}},
      {input::Wheel{1}, {PointerOp{wheel_up, 0, 0}}},
      {input::Wheel{3}, {PointerOp{wheel_up, 0, 0}, PointerOp{wheel_up, 0, 0}, PointerOp{wheel_up, 0, 0}}},
      {input::Wheel{-1}, {PointerOp{wheel_down, 0, 0}}},
      {input::Wheel{0}, {}},
      {input::Scancode{0x1C, true, true}, {down(0x1C, true)}},
      // A with shift and command: modifiers first, released after, in reverse.
      {input::Key{input::MOD_SHIFT | input::MOD_COMMAND, true, 0x00}, {down(0x2A), down(0x1D), down(0x1E)}},
      {input::Key{input::MOD_SHIFT | input::MOD_COMMAND, false, 0x00}, {up(0x1E), up(0x1D), up(0x2A)}},
      {input::Key{input::MOD_CONTROL | input::MOD_COMMAND | input::MOD_OPTION, true, 0x00},
       {down(0x1D), down(0x38), down(0x1E)}},
      {input::Key{input::MOD_SHIFT, true, 0x37}, {}},  // the command key itself
      {input::Key{0, true, 0x8000}, {}},
      {input::Key{0, true, 0x8080}, {}},
      {input::Key{input::MOD_SHIFT, true, 0x811C}, {down(0x1C, true)}},  // raw: no modifiers
      {input::Key{0, true, 0x4000}, {}},
      {input::Key{0, true, 0x400A}, {down(0x29)}},
      {input::Key{0, true, 0x4032}, {down(0x56)}},
      // Insert arrives as 0x72 and is the extended 0x52; Shift+Insert too.
      {input::Key{input::MOD_SHIFT, true, 0x72}, {down(0x2A), down(0x52, true)}},
      {input::Key{0, true, 0x7E}, {down(0x48, true)}},
      {input::Key{0, true, 0x4C}, {down(0x1C, true)}},
      {input::Key{0, false, 0x6F}, {up(0x58)}},
      {input::Key{0, true, 0x69}, {}},  // F13
      {input::Key{0, true, 0x7F}, {}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The index is printed because the actions carry no name that would tell which row failed.
    EXPECT_EQ(input::operations_for(cases[i].first), cases[i].second) << "case " << i;
  }
  const input::InputAction both[] = {input::MouseMove{1, 2}, input::Wheel{-1}};
  // A list of actions gives the operations of each one after the other, in the order of the list.
  EXPECT_EQ(input::operations_for(both), (Ops{PointerOp{input::POINTER_MOVE, 1, 2}, PointerOp{wheel_down, 0, 0}}));
}

TEST(RdpInput, EveryMappedKeyIsInTheTableAndNoOtherCode) {
  // Counted from the key table: 26 letters, 10 digits, 12 punctuation, 14
  // editing, 12 function keys, 16 keypad, and Insert.
  int mapped = 0;
  // Walks all codes that fit in one byte; the marked forms with 0x4000 or 0x8000 lie outside this
  // count.
  for (std::uint16_t code = 0; code < 0x100; ++code) {
    if (input::scancode_for_key_code(code)) ++mapped;
  }
  // The groups add up to 91, so a key added to or removed from the table has to be accounted for
  // here as well.
  EXPECT_EQ(mapped, 26 + 10 + 12 + 14 + 12 + 16 + 1);
  // Modifier keys must have no scan code of their own: the rows above press them from the modifier
  // mask of the key they accompany.
  for (std::uint16_t mod = 0x36; mod <= 0x3F; ++mod) EXPECT_FALSE(input::scancode_for_key_code(mod)) << mod;
}

TEST(RdpDisplay, MonitorLayoutAcceptsGapFreeRectanglesOnly) {
  using display::LocalMonitor;
  using display::MonitorDef;
  // `order` holds indices into `monitors`, and the first one named becomes the primary. Without a
  // `size` the layout must be refused, and `defs` is then not looked at.
  struct Case {
    std::vector<LocalMonitor> monitors;
    std::vector<std::size_t> order;
    std::optional<std::pair<std::uint16_t, std::uint16_t>> size;
    std::vector<MonitorDef> defs;
  };
  // Positions are shifted so that the primary starts at 0, 0, which is how a lone monitor at -1920
  // ends up at 0. A gap or an overlap of one pixel is refused, and so is an L shape: three squares
  // of 100 cover 30000 of the 40000 pixels around them. Two widths of 8193 each fit but sum to
  // 16386, above 16384. Then come 17 entries, a repeated index, no index, an index past the end, a
  // zero width and a width one too large. The last row's right edge does not fit in 32 bits.
  const std::vector<Case> cases = {
      {{{-1920, 0, 1920, 1080}}, {0}, {{1920, 1080}}, {{0, 0, 1919, 1079, 1}}},
      {{{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}}, {0, 1}, {{3840, 1080}},
       {{0, 0, 1919, 1079, 1}, {1920, 0, 3839, 1079, 0}}},
      // The second named first: it is primary at 0, 0 and the other sits left.
      {{{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}}, {1, 0}, {{3840, 1080}},
       {{0, 0, 1919, 1079, 1}, {-1920, 0, -1, 1079, 0}}},
      {{{0, 0, 1920, 1080}, {1921, 0, 1920, 1080}}, {0, 1}, std::nullopt, {}},
      {{{0, 0, 1920, 1080}, {1919, 0, 1920, 1080}}, {0, 1}, std::nullopt, {}},
      {{{0, 0, 100, 100}, {100, 0, 100, 100}, {0, 100, 100, 100}}, {0, 1, 2}, std::nullopt, {}},
      {{{0, 0, 8193, 100}, {8193, 0, 8193, 100}}, {0, 1}, std::nullopt, {}},
      {{{0, 0, 100, 100}}, std::vector<std::size_t>(17, 0), std::nullopt, {}},
      {{{0, 0, 100, 100}, {100, 0, 100, 100}}, {0, 0}, std::nullopt, {}},
      {{{0, 0, 100, 100}}, {}, std::nullopt, {}},
      {{{0, 0, 100, 100}}, {1}, std::nullopt, {}},
      {{{0, 0, 0, 100}}, {0}, std::nullopt, {}},
      {{{0, 0, 16385, 100}}, {0}, std::nullopt, {}},
      {{{INT32_MIN, 0, 100, 100}, {INT32_MAX - 50, 0, 100, 100}}, {0, 1}, std::nullopt, {}},
  };
  // All refusals share this one text, whichever rule failed.
  const auto message = "Select 1\u201316 connected monitors forming a rectangle, up to 16384 pixels per side.";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto result = display::monitor_layout(cases[i].monitors, cases[i].order);
    if (cases[i].size) {
      // Ends the test before the result is dereferenced, which needs a value to be there.
      ASSERT_TRUE(result) << "case " << i;
      EXPECT_EQ(result->width, cases[i].size->first);
      EXPECT_EQ(result->height, cases[i].size->second);
      EXPECT_EQ(result->monitors, cases[i].defs) << "case " << i;
    } else {
      ASSERT_FALSE(result) << "case " << i;
      EXPECT_EQ(result.error(), RdpError::other(message));
    }
  }
}

}  // namespace
