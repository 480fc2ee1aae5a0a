/*
 * Exercises the settings stored as one small text file per key, and the rules that turn a missing,
 * unreadable or odd value into a default. Most tests are tables: each row prepares a key's file in
 * a fresh TempStateDir, calls one reader or saver, and compares the value, the raw file and
 * sometimes the log. Readers hide failures behind a default, while savers return the store's
 * error. The clipboard settings also share a stamp key, which decides whether the one-time
 * migration may still overwrite them.
 */
#include "corvane_core/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/temp_dir.h"

namespace settings_test {
namespace {
namespace st = corvane_core::storage;
namespace fs = std::filesystem;
using corvane_testkit::LogCapture;
using corvane_testkit::TempStateDir;

// How a key's file is set up before a read.
struct Stored {
  // Absent and Unreadable are kept apart because some readers answer them differently: a missing
  // clipboard setting reads as on, an unreadable one as off. The text member counts only for Text.
  enum Kind { Absent, Text, Unreadable } kind;
  std::string text;
};
const Stored kAbsent{Stored::Absent, ""};
const Stored kUnreadable{Stored::Unreadable, ""};
Stored holding(std::string t) { return {Stored::Text, std::move(t)}; }

// Does nothing for Absent, so the key must not exist beforehand; the callers pass a new directory.
void put(const TempStateDir& dir, const std::string& key, const Stored& s) {
  if (s.kind == Stored::Text) dir.write_raw(key, s.text);
  // A directory in the key's place: the read fails with an error that is not
  // "not found" (permission bits do not stop the root user tests may run as).
  if (s.kind == Stored::Unreadable) fs::create_directories(dir.key_path(key));
}

TEST(Settings, BooleanReadersTable) {
  struct Reader {
    std::string key;
    std::function<bool()> read;
  };
  // On only when the trimmed text is exactly "1"; "01" and "true" both read as off.
  const Reader switches[] = {
      {"host-on-launch", st::load_host_on_launch},
      {"stable-desktop", st::load_stable_desktop},
      {"tailscale-direct", st::load_tailscale_direct_enabled},
  };
  // On unless the trimmed text is exactly "false" or the read fails for a reason other than a
  // missing file. Case matters, so "FALSE" still reads as on.
  const Reader default_on[] = {
      {"clipboard-auto-sync", [] { return st::read_clipboard_sync("clipboard-auto-sync"); }},
      {"viewer-clipboard-auto-sync", [] { return st::read_clipboard_sync("viewer-clipboard-auto-sync"); }},
      {"peer-share-stats", st::read_peer_share_stats},
  };
  // On only for the trimmed text "true". Even "1" reads as off here, unlike for the switches
  // above.
  const Reader default_off[] = {{"share-connection-stats", st::read_share_connection_stats}};
  struct Row {
    Stored stored;
    bool switch_on, default_on_value, default_off_value;
  } rows[] = {
      //                     switch  default-on  default-off
      {kAbsent,                false, true,  false},
      {kUnreadable,            false, false, false},
      {holding("1"),           true,  true,  false},
      {holding("1\n"),         true,  true,  false},
      {holding(" 1 "),         true,  true,  false},
      {holding("01"),          false, true,  false},
      {holding(""),            false, true,  false},
      {holding("true"),        false, true,  true},
      {holding(" true \n"),    false, true,  true},
      {holding("TRUE"),        false, true,  false},
      {holding("false"),       false, false, false},
      {holding("false\n"),     false, false, false},
      {holding("FALSE"),       false, true,  false},
      {holding("no"),          false, true,  false},
  };
  for (const auto& row : rows) {
    const std::string label = row.stored.kind == Stored::Text ? "\"" + row.stored.text + "\""
                              : row.stored.kind == Stored::Absent ? "absent" : "unreadable";
    // Makes a new directory for each reader and row, so no file from an earlier combination can
    // leak into the next read.
    auto check = [&](const Reader& r, bool want) {
      TempStateDir dir;
      put(dir, r.key, row.stored);
      EXPECT_EQ(r.read(), want) << r.key << " holding " << label;
    };
    for (const auto& r : switches) check(r, row.switch_on);
    for (const auto& r : default_on) check(r, row.default_on_value);
    for (const auto& r : default_off) check(r, row.default_off_value);
  }
}

TEST(Settings, ReadRulesOnErrorValues) {
  TempStateDir dir;
  // The default of on applies only to a missing key; any other read error turns the sync off, so a
  // failure cannot switch on sharing by itself.
  EXPECT_FALSE(st::clipboard_sync_from_read(st::read_state("a/b"))) << "an invalid key is not \"not found\"";
  EXPECT_TRUE(st::clipboard_sync_from_read(st::read_state("missing")));
  EXPECT_FALSE(st::share_connection_stats_from_read(st::read_state("missing")));
}

// Both readers trim the text and treat blank as not set. Case is kept, so "NEVER" comes back
// unchanged, and an unreadable file gives nullopt just as an absent one does.
TEST(Settings, TextReadersTable) {
  struct Row {
    Stored stored;
    std::optional<std::string> want;
  } rows[] = {
      {kAbsent, std::nullopt},
      {kUnreadable, std::nullopt},
      {holding(""), std::nullopt},
      {holding(" \n"), std::nullopt},
      {holding("  wss://relay.example/ws\n"), "wss://relay.example/ws"},
      {holding("NEVER"), "NEVER"},
  };
  for (const auto& row : rows) {
    {
      TempStateDir dir;
      put(dir, "relay-url", row.stored);
      EXPECT_EQ(st::load_relay_url(), row.want);
    }
    {
      TempStateDir dir;
      put(dir, "relay-fallback", row.stored);
      EXPECT_EQ(st::load_relay_fallback(), row.want);
    }
  }
}

TEST(Settings, SaveRelayUrlTable) {
  struct Row {
    const char* input;
    std::optional<std::string> stored;  // nullopt: no file afterwards
    std::optional<std::string> error;
    const char* log;
  } rows[] = {
      {"  wss://relay.example/ws \n", "wss://relay.example/ws", std::nullopt, "Relay URL override saved"},
      {"ws://127.0.0.1:8080/ws", "ws://127.0.0.1:8080/ws", std::nullopt, "Relay URL override saved"},
      // ws:// would hand the agent token over in the clear: only loopback.
      {"ws://", "before",
       "Insecure relay URL refused (ws:// and http:// are allowed only to a loopback address; use wss:// or "
       "https://): \"ws://\"",
       nullptr},
      {"ws://10.0.0.2:8080/ws", "before",
       "Insecure relay URL refused (ws:// and http:// are allowed only to a loopback address; use wss:// or "
       "https://): \"ws://10.0.0.2:8080/ws\"",
       nullptr},
      {"   ", std::nullopt, std::nullopt, "Relay URL override cleared"},
      {"", std::nullopt, std::nullopt, "Relay URL override cleared"},
      {" WSS://relay.example ", "before",
       "Invalid relay URL (must start with ws:// or wss://): \"WSS://relay.example\"", nullptr},
      {"https://a\"b\\c", "before", "Invalid relay URL (must start with ws:// or wss://): \"https://a\\\"b\\\\c\"",
       nullptr},
  };
  for (bool existed : {false, true}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.input) + (existed ? " over an old value" : " with no value"));
      TempStateDir dir;
      // The refused rows expect "before" to survive, so they need that value planted even in the
      // round that starts without one.
      if (existed || (row.stored && *row.stored == "before")) dir.write_raw("relay-url", "before");
      LogCapture logs;
      auto r = st::save_relay_url(row.input);
      EXPECT_EQ(r.has_value(), !row.error);
      // error() may be read only when the result holds no value; the check above has already
      // reported a mismatch.
      if (row.error && !r) {
        EXPECT_EQ(r.error().message, *row.error);
      }
      if (row.stored) {
        EXPECT_EQ(dir.read_raw("relay-url"), *row.stored);
      } else {
        EXPECT_FALSE(dir.exists("relay-url"));
      }
      // A null log means that nothing at all may be logged, not merely that a particular line is
      // absent.
      if (row.log) {
        auto line = logs.find(row.log);
        ASSERT_TRUE(line) << logs.dump();
        if (row.stored) {
          EXPECT_EQ(*line->field("relay_url"), *row.stored);
        }
      } else {
        EXPECT_TRUE(logs.records().empty()) << logs.dump();
      }
    }
  }
}

// Switching on writes a fixed text and switching off removes the file, whether or not one was
// there. The relay-fallback saver takes "never" as its on state, so true stores the word "never"
// and false clears it.
TEST(Settings, SwitchAndFallbackSaversTable) {
  struct Saver {
    std::string key;
    std::function<st::Result<void>(bool)> save;
    std::string on_text;
    std::string log;
    std::string field;
  } savers[] = {
      {"host-on-launch", st::save_host_on_launch, "1", "Host-on-launch setting saved", "host_on_launch"},
      {"stable-desktop", st::save_stable_desktop, "1", "Stable-desktop setting saved", "stable_desktop"},
      {"tailscale-direct", st::save_tailscale_direct_enabled, "1", "Tailscale direct-path setting saved",
       "tailscale_direct"},
      {"relay-fallback", st::save_relay_fallback_never, "never", "Relay-fallback setting saved",
       "relay_fallback_never"},
  };
  for (const auto& s : savers) {
    for (bool existed : {false, true}) {
      for (bool on : {true, false}) {
        SCOPED_TRACE(s.key + (on ? " on" : " off") + (existed ? " over a file" : " with no file"));
        TempStateDir dir;
        if (existed) dir.write_raw(s.key, "old");
        LogCapture logs;
        // Switching off with no file present must still succeed, so deleting a missing key is not
        // an error.
        ASSERT_TRUE(s.save(on));
        if (on) {
          EXPECT_EQ(dir.read_raw(s.key), s.on_text);
        } else {
          EXPECT_FALSE(dir.exists(s.key)) << "switched off by deleting the file";
        }
        auto line = logs.find(s.log);
        ASSERT_TRUE(line) << logs.dump();
        EXPECT_EQ(*line->field(s.field), on ? "true" : "false");
      }
    }
  }
}

// Every saver has to pass on the store's failure, also on the paths that would only delete a file,
// such as switching off or clearing the relay URL.
TEST(Settings, SaversReturnTheStoreErrorWhenTheStateDirectoryFails) {
  TempStateDir dir;
  // The configuration directory is a file: the state directory cannot exist.
  fs::remove_all(dir.config_dir());
  corvane_testkit::write_file(dir.config_dir(), "x");
  EXPECT_FALSE(st::save_host_on_launch(false));
  EXPECT_FALSE(st::save_host_on_launch(true));
  EXPECT_FALSE(st::save_relay_url(""));
  // This URL passes validation, so the failure can only come from the store.
  EXPECT_FALSE(st::save_relay_url("wss://a/ws"));
  EXPECT_FALSE(st::save_relay_fallback_never(false));
  EXPECT_FALSE(st::save_agent_token("t"));
  EXPECT_FALSE(st::migrate_clipboard_default_on());
  EXPECT_FALSE(st::read_clipboard_sync("clipboard-auto-sync")) << "a failure other than not-found reads as off";
  // Puts a real directory back in place of the file before the TempStateDir goes out of scope.
  fs::remove(dir.config_dir());
  fs::create_directories(dir.config_dir());
}

TEST(Settings, AgentTokenIsThePlainStoreValue) {
  TempStateDir dir;
  auto missing = st::load_agent_token();
  ASSERT_FALSE(missing);
  // Tells a token that was never saved from one that could not be read.
  EXPECT_TRUE(missing.error().not_found());
  ASSERT_TRUE(st::save_agent_token("tok-123"));
  EXPECT_EQ(st::load_agent_token().value(), "tok-123");
}

// The result holds true when the migration wrote the settings and false when the stamp showed it
// had already run. The first run sets both clipboard keys to "true" and the stamp to "1".
TEST(Settings, ClipboardMigrationRunsOnce) {
  TempStateDir dir;
  dir.write_raw("clipboard-auto-sync", "false");
  LogCapture logs;
  auto first = st::migrate_clipboard_default_on();
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  EXPECT_EQ(dir.read_raw("clipboard-auto-sync"), "true") << "overwrites a user's earlier off";
  EXPECT_EQ(dir.read_raw("viewer-clipboard-auto-sync"), "true");
  EXPECT_EQ(dir.read_raw("clipboard-default-on-v1"), "1");
  EXPECT_TRUE(logs.contains("clipboard sync switched ON by the one-time default-on migration"));

  // Plays a user who switches the sync off after the migration; a second run must respect that.
  dir.write_raw("clipboard-auto-sync", "false");
  // Drops the first run's lines, so the last check sees only what the second run logs.
  logs.clear();
  auto second = st::migrate_clipboard_default_on();
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(dir.read_raw("clipboard-auto-sync"), "false") << "the second run writes nothing";
  EXPECT_TRUE(logs.records().empty());
}

// A choice saved now is the user's: the migration never switches it on.
TEST(Settings, ASavedClipboardChoiceStampsTheMigration) {
  TempStateDir dir;
  // Saving either choice also writes the stamp. Without it the migration below would find no stamp
  // and turn this "false" into "true".
  ASSERT_TRUE(st::save_clipboard_sync(st::CLIPBOARD_AUTO_SYNC_KEY, false));
  EXPECT_EQ(dir.read_raw("clipboard-auto-sync"), "false");
  EXPECT_EQ(dir.read_raw("clipboard-default-on-v1"), "1");
  ASSERT_TRUE(st::save_clipboard_sync(st::VIEWER_CLIPBOARD_AUTO_SYNC_KEY, true));
  EXPECT_EQ(dir.read_raw("viewer-clipboard-auto-sync"), "true");
  auto migrated = st::migrate_clipboard_default_on();
  ASSERT_TRUE(migrated);
  EXPECT_FALSE(*migrated);
  EXPECT_EQ(dir.read_raw("clipboard-auto-sync"), "false");
}

// A stamp that cannot be read is not the same as a missing one. Taking it as missing would let the
// migration run again and overwrite a choice made since, so it returns the error and writes
// neither clipboard key.
TEST(Settings, ClipboardMigrationStopsOnAnUnreadableStamp) {
  TempStateDir dir;
  // A directory in the stamp's place makes the read fail with something other than not-found.
  fs::create_directories(dir.key_path("clipboard-default-on-v1"));
  auto r = st::migrate_clipboard_default_on();
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().not_found());
  EXPECT_FALSE(dir.exists("clipboard-auto-sync"));
  EXPECT_FALSE(dir.exists("viewer-clipboard-auto-sync"));
}

}  // namespace
}  // namespace settings_test
