/*
 * Drives identity storage through real files in a throwaway state directory: the host device id,
 * the host key pair and the viewer's set of three client files. Tests lay down some files, call a
 * function that loads or creates an identity, then compare the result, the log lines and the files
 * left behind. The rule behind them is that stored identity material is kept or the call refused;
 * new material is made where none is stored, where a marker shows an unfinished creation, or where
 * a reset is asked for. LogCapture is set up before the call whose lines are looked for.
 */
#include "corvane_core/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <regex>

#include "corvane_core/base64.h"
#include "corvane_core/noise.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/temp_dir.h"

namespace identity_test {
namespace {
namespace st = corvane_core::storage;
namespace crypto = corvane_core::crypto;
namespace fs = std::filesystem;
using corvane_testkit::LogCapture;
using corvane_testkit::TempStateDir;

// Lower case only, with the version digit fixed at 4 and the variant digit at 8, 9, a or b. It
// tells a minted id from the planted ones such as `host-id`, which do not match.
const std::regex kUuidV4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

// Returned to the caller as the error and compared for equality. It is the same for an
// authoritative store and for one that cannot be read; the extra log line in kIndeterminateLog is
// what tells the two apart.
const std::string kMintRefusal =
    "refusing to mint a host device-id while the machine-wide store is authoritative: the machine-wide identity store "
    "owns this machine's device id";
const std::string kMintRefusalLog =
    "refusing to mint a host device-id while the machine-wide store is authoritative: the machine-wide store is "
    "stamped and coherent, so this machine's host identity lives there and this process must not create a second "
    "one. The host role belongs to the service while Remote login is on; the client role uses "
    "`get_or_create_client_device_id`";
const std::string kIndeterminateLog =
    "refusing to mint a host device-id while the machine-wide store cannot be read: at least one probe of the "
    "machine-wide store could not be answered (on Windows that is the PROTECTED SYSTEM+Administrators DACL seen from "
    "a Limited-integrity app), so this process must assume the machine's host identity lives there";

using corvane_testkit::file_mode;

// State of the device-id file before the call. Blank is a lone newline. Unreadable is a folder
// under the file's name, which makes the read fail with an error other than not-found.
enum class IdFile { Blank, Unreadable, Missing, Valid };
// State of the machine-wide store. It is authoritative when the migration marker, the device id
// and the private key are all there, so TwoOfThree, which lacks the key, must not stop an id from
// being minted.
enum class Machine { Absent, TwoOfThree, Authoritative, Indeterminate };

void set_up_machine_store(const fs::path& machine_dir, Machine m) {
  switch (m) {
    case Machine::Absent:
      break;
    case Machine::TwoOfThree:
      fs::create_directories(machine_dir);
      corvane_testkit::write_file(machine_dir / ".identity-migrated", "");
      corvane_testkit::write_file(machine_dir / "device-id", "machine-id");
      break;
    case Machine::Authoritative:
      // Building on the smaller state keeps the two exactly one file apart, so a different outcome
      // can come only from the private key file.
      set_up_machine_store(machine_dir, Machine::TwoOfThree);
      corvane_testkit::write_file(machine_dir / "noise-private-key", "k");
      break;
    case Machine::Indeterminate:
      // A regular file where the directory should be: probing inside it fails
      // with an error other than "not found".
      fs::create_directories(machine_dir.parent_path());
      corvane_testkit::write_file(machine_dir, "");
      break;
  }
}

// Crosses four id states, four store states and the sandbox marker: 4 × 4 × 2 = 32 runs, each in a
// fresh state directory. The store and the marker matter only when the id is missing; a blank,
// unreadable or valid id must give the same outcome in all eight of its combinations.
TEST(DeviceId, GetOrCreateDecisionTable) {
  const IdFile ids[] = {IdFile::Blank, IdFile::Unreadable, IdFile::Missing, IdFile::Valid};
  const Machine machines[] = {Machine::Absent, Machine::TwoOfThree, Machine::Authoritative, Machine::Indeterminate};
  for (IdFile id : ids) {
    for (Machine m : machines) {
      for (bool sandbox : {false, true}) {
        SCOPED_TRACE(testing::Message() << "id=" << static_cast<int>(id) << " machine=" << static_cast<int>(m)
                                        << " sandbox=" << sandbox);
        TempStateDir dir;
        fs::create_directories(dir.state_dir());
        if (id == IdFile::Blank) dir.write_raw("device-id", "\n");
        if (id == IdFile::Unreadable) fs::create_directories(dir.key_path("device-id"));
        if (id == IdFile::Valid) dir.write_raw("device-id", " 11111111-2222-4333-8444-555555555555\n");
        if (sandbox) dir.write_raw(".corvane-test-sandbox", "");
        // The path comes from the code under test, and the next check pins it below this run's own
        // config directory, so the planted store belongs to this run alone.
        set_up_machine_store(st::machine_wide_state_dir(), m);
        EXPECT_EQ(st::machine_wide_state_dir(), dir.config_dir() / "Corvane" / "agent-machine-wide");
        LogCapture logs;

        auto r = st::get_or_create_device_id();
        switch (id) {
          case IdFile::Blank:
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, "device-id file is empty; refusing to regenerate and overwrite");
            EXPECT_TRUE(logs.contains(
                "device-id file exists but is empty — refusing to overwrite (manual recovery needed)"));
            EXPECT_EQ(dir.read_raw("device-id"), "\n") << "left as it is";
            break;
          case IdFile::Unreadable: {
            ASSERT_FALSE(r);
            // A failed read must not pass for a missing file, or a new id would be minted over an
            // identity that merely could not be read.
            EXPECT_FALSE(r.error().not_found());
            auto line = logs.find("device-id read failed (not NotFound) — refusing to regenerate");
            ASSERT_TRUE(line);
            EXPECT_NE(line->field("error"), nullptr);
            break;
          }
          case IdFile::Valid:
            ASSERT_TRUE(r);
            // The file held a leading space and a trailing newline; the id comes back without
            // them.
            EXPECT_EQ(*r, "11111111-2222-4333-8444-555555555555");
            EXPECT_TRUE(logs.contains("Loaded existing device ID"));
            break;
          case IdFile::Missing: {
            // Of the eight combinations for a missing id, two are refused: authoritative and
            // indeterminate, both without the sandbox marker. With the marker the id is minted
            // whatever state the store is in, and the indeterminate line is not logged either.
            const bool refused = !sandbox && (m == Machine::Authoritative || m == Machine::Indeterminate);
            EXPECT_EQ(logs.contains(kIndeterminateLog), !sandbox && m == Machine::Indeterminate);
            if (refused) {
              ASSERT_FALSE(r);
              EXPECT_EQ(r.error().message, kMintRefusal);
              auto line = logs.find(kMintRefusalLog);
              ASSERT_TRUE(line) << logs.dump();
              EXPECT_EQ(line->level, corvane_core::logging::Level::Error);
              // The refusal has to come before any write. An id left here would be loaded by the
              // next call, where the state of the store no longer makes a difference.
              EXPECT_FALSE(dir.exists("device-id"));
              if (m == Machine::Indeterminate) {
                EXPECT_EQ(*logs.find(kIndeterminateLog)->field("machine_dir"), st::machine_wide_state_dir().string());
              }
            } else {
              ASSERT_TRUE(r) << r.error().to_string();
              EXPECT_TRUE(std::regex_match(*r, kUuidV4)) << *r;
              EXPECT_EQ(dir.read_raw("device-id"), *r);
              EXPECT_EQ(file_mode(dir.key_path("device-id")), 0600u);
              auto line = logs.find("Generated new device ID (first-time create)");
              ASSERT_TRUE(line);
              EXPECT_EQ(*line->field("device_id"), *r);
            }
            break;
          }
        }
      }
    }
  }
}

TEST(DeviceId, GuardVariantsAndTheSameDirectoryThroughALink) {
  TempStateDir dir;
  const fs::path machine = dir.config_dir() / "machine";
  set_up_machine_store(machine, Machine::Authoritative);
  const fs::path state = dir.config_dir() / "state";

  // The refusing call has to run first, while the state directory holds no id. Were `skip` to go
  // first, it would store one, and this call would load it instead of consulting the store.
  auto at = st::get_or_create_device_id_in(state, st::MachineStoreCheck::at(machine));
  ASSERT_FALSE(at);
  EXPECT_EQ(at.error().message, kMintRefusal);
  auto skip = st::get_or_create_device_id_in(state, st::MachineStoreCheck::skip());
  ASSERT_TRUE(skip);
  EXPECT_TRUE(std::regex_match(*skip, kUuidV4));

  // The state directory is the machine-wide store itself, reached through a
  // symbolic link: this process owns it.
  const fs::path link = dir.config_dir() / "link";
  fs::create_directory_symlink(machine, link);
  // Both argument orders are tried, so the link has to be resolved on either side. Comparing the
  // paths as text would take them for two directories and forbid the mint.
  EXPECT_FALSE(st::host_mint_is_forbidden_between(machine, link));
  EXPECT_FALSE(st::host_mint_is_forbidden_between(link, machine));
  EXPECT_TRUE(st::host_mint_is_forbidden_between(machine, state));

  EXPECT_EQ(st::machine_store_authority_at(machine), st::MachineStoreAuthority::Authoritative);
  EXPECT_EQ(st::machine_store_authority_at(dir.config_dir() / "nowhere"), st::MachineStoreAuthority::NotAuthoritative);
  // Losing any part of the trio ends the authority; here the marker and the private key remain,
  // but the id is gone.
  fs::remove(machine / "device-id");
  EXPECT_EQ(st::machine_store_authority_at(machine), st::MachineStoreAuthority::NotAuthoritative);
}

// Reading treats a blank file like a missing one and gives nullopt, where get-or-create refuses it
// with an error. A stored id need not be a UUID: `abc` is returned as it stands, less its newline.
TEST(DeviceId, ReadDeviceIdGivesNothingForBlankOrMissing) {
  TempStateDir dir;
  EXPECT_EQ(st::read_device_id(), std::nullopt);
  dir.write_raw("device-id", "\n");
  EXPECT_EQ(st::read_device_id(), std::nullopt);
  dir.write_raw("device-id", "abc\n");
  EXPECT_EQ(st::read_device_id(), "abc");
}

// Unlike get-or-create, a reset overwrites an id that is already stored, and it works the same
// when there was none. The two passes differ only in whether an old id is present.
TEST(DeviceId, ResetReplacesTheIdAndDropsTheRelayToken) {
  for (bool existed : {false, true}) {
    TempStateDir dir;
    if (existed) dir.write_raw("device-id", "old-id");
    dir.write_raw("agent-token", "tok");
    LogCapture logs;
    auto r = st::reset_device_id();
    ASSERT_TRUE(r) << r.error().to_string();
    // 32 hex digits and 4 hyphens.
    EXPECT_EQ(r->size(), 36u);
    EXPECT_TRUE(std::regex_match(*r, kUuidV4));
    EXPECT_EQ(dir.read_raw("device-id"), *r);
    EXPECT_EQ(file_mode(dir.key_path("device-id")), 0600u);
    EXPECT_FALSE(dir.exists("agent-token"));
    EXPECT_TRUE(logs.contains("Device ID reset to " + *r));
  }
}

// ---- the viewer identity ----

const char* const kClientFiles[] = {"client-device-id", "client-noise-private-key", "client-noise-public-key"};

TEST(ClientIdentity, SeededFromACompleteHostIdentityThenAlreadyPresent) {
  TempStateDir dir;
  const auto kp = crypto::generate_keypair().value();
  // The host files carry stray white space, a newline after the id and the private key and a space
  // before the public key. The client copies must come out without it, so seeding cannot be a
  // plain copy of the bytes.
  dir.write_raw("device-id", "host-id-1\n");
  dir.write_raw("noise-private-key", corvane_core::base64::encode(kp.private_key) + "\n");
  dir.write_raw("noise-public-key", " " + corvane_core::base64::encode(kp.public_key));
  LogCapture logs;
  auto r = st::ensure_client_identity();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, st::ClientIdentityOrigin::SeededFromDeviceIdentity);
  EXPECT_EQ(dir.read_raw("client-device-id"), "host-id-1");
  EXPECT_EQ(dir.read_raw("client-noise-private-key"), corvane_core::base64::encode(kp.private_key));
  EXPECT_EQ(dir.read_raw("client-noise-public-key"), corvane_core::base64::encode(kp.public_key));
  for (const char* f : kClientFiles) EXPECT_EQ(file_mode(dir.key_path(f)), 0600u) << f;
  auto line = logs.find(
      "seeded this app's CLIENT identity from its own device identity — the relay's pairing history and every host's "
      "pinned key stay valid across a Remote-login toggle");
  ASSERT_TRUE(line) << logs.dump();
  EXPECT_EQ(*line->field("client_device_id"), "host-id-1");
  EXPECT_EQ(*line->field("dir"), dir.state_dir().string());

  // The second call finds all three and writes nothing.
  dir.write_raw("client-device-id", "edited");
  // The edit above makes a rewrite visible: had this call seeded again, the file would read
  // `host-id-1` instead of `edited`.
  EXPECT_EQ(st::ensure_client_identity().value(), st::ClientIdentityOrigin::AlreadyPresent);
  EXPECT_EQ(dir.read_raw("client-device-id"), "edited");
  EXPECT_EQ(st::get_or_create_client_device_id().value(), "edited");

  // Seeding hands over the keys themselves, so the pair loaded from the client files equals the
  // host's, private half included.
  auto loaded = crypto::load_or_generate_client_keypair();
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(loaded->private_key, kp.private_key);
  EXPECT_EQ(loaded->public_key, kp.public_key);
}

TEST(ClientIdentity, MintedWhenTheHostIdentityIsIncomplete) {
  // A store that held nothing before is a first start (info); one that
  // held part of an identity, or a displaced one, has lost it (error).
  using corvane_core::logging::Level;
  // What the store holds before the call, namely the three host files and a displaced folder, and
  // the level at which the mint must then be logged.
  struct Case {
    const char* what;
    bool id, priv, pub, displaced;
    Level level;
  } cases[] = {
      {"nothing at all", false, false, false, false, Level::Info},
      {"a displaced identity", false, false, false, true, Level::Error},
      {"no host key files", true, false, false, false, Level::Error},
      {"no public key", true, true, false, false, Level::Error},
      {"no device id", false, true, true, false, Level::Error},
  };
  for (const auto& c : cases) {
    TempStateDir dir;
    const auto host = crypto::generate_keypair().value();
    // With all three host files absent, this folder alone raises the expected level from info to
    // error: its name shows that an identity used to be here.
    if (c.displaced) std::filesystem::create_directories(dir.state_dir() / "displaced-1700000000.bak");
    if (c.id) dir.write_raw("device-id", "host-id");
    if (c.priv) dir.write_raw("noise-private-key", corvane_core::base64::encode(host.private_key));
    if (c.pub) dir.write_raw("noise-public-key", corvane_core::base64::encode(host.public_key));
    LogCapture logs;
    auto r = st::ensure_client_identity();
    ASSERT_TRUE(r) << c.what << ": " << r.error().to_string();
    EXPECT_EQ(*r, st::ClientIdentityOrigin::Minted) << c.what;
    const std::string id = dir.read_raw("client-device-id");
    EXPECT_TRUE(std::regex_match(id, kUuidV4)) << c.what << ": " << id;
    auto line = logs.find(
        "MINTED a fresh CLIENT identity: this store held no device identity to seed from, so this app has NO client "
        "pairing history under this id. The relay will answer \"Device not paired\" until it is paired again as a "
        "viewer. If a `displaced-*.bak` directory is present here it holds the previous identity");
    ASSERT_TRUE(line) << c.what << logs.dump();
    EXPECT_EQ(line->level, c.level) << c.what;
    EXPECT_EQ(*line->field("client_device_id"), id);
    auto kp = crypto::load_or_generate_client_keypair();
    ASSERT_TRUE(kp) << c.what;
    // Guards against reusing half of a pair. In the last case the host's key files are both on
    // disk and only the id is missing, yet the minted public key must differ. The next check shows
    // that the two new halves belong together.
    EXPECT_NE(kp->public_key, host.public_key) << c.what;
    EXPECT_EQ(corvane_core::noise::public_key_of(kp->private_key).value(), kp->public_key) << c.what;
  }
}

// One or two of the three client files are present, with no creation marker. The three entry
// points must all give the same error, since going on would pair old keys with a new id or the
// reverse.
TEST(ClientIdentity, PartialIdentityIsRefusedAndNothingWritten) {
  struct Case {
    // The `present` names as the message prints them: quoted, separated by commas and in brackets.
    std::vector<std::string> present;
    std::string listed;
  } cases[] = {
      {{"client-device-id"}, R"(["client-device-id"])"},
      {{"client-noise-public-key"}, R"(["client-noise-public-key"])"},
      {{"client-device-id", "client-noise-private-key"}, R"(["client-device-id", "client-noise-private-key"])"},
  };
  for (const auto& c : cases) {
    TempStateDir dir;
    for (const auto& f : c.present) dir.write_raw(f, "x");
    const std::string want = "refusing to complete a PARTIAL client identity: \"" + dir.state_dir().string() +
                             "\" holds " + c.listed +
                             R"( but not all of ["client-device-id", "client-noise-private-key", "client-noise-public-key"].)"
                             " Completing it would marry surviving key material to a fresh id (or the reverse) and "
                             "silently orphan every viewer pairing pinned to it";
    auto r = st::ensure_client_identity();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, want);
    EXPECT_EQ(st::get_or_create_client_device_id().error().message, want);
    EXPECT_EQ(crypto::load_or_generate_client_keypair().error().message, want);
    for (const char* f : kClientFiles) {
      // Presence is checked both ways: the planted files are still there, and the missing ones
      // were not added.
      const bool was_there = std::find(c.present.begin(), c.present.end(), f) != c.present.end();
      EXPECT_EQ(dir.exists(f), was_there) << f;
    }
  }
}

// A key file that exists but cannot be decoded is an error, not a reason to mint. Treating it as
// missing would quietly give the viewer a new identity.
TEST(ClientIdentity, BrokenKeyFilesAreNeverCopiedOrUsed) {
  const auto kp = crypto::generate_keypair().value();
  const std::string priv = corvane_core::base64::encode(kp.private_key);
  const std::string pub = corvane_core::base64::encode(kp.public_key);
  // The bad inputs are cut from good keys. 32 bytes make 44 Base64 characters, the last of them
  // padding. The first 32 characters still decode, but only to 24 bytes, while the first 43 lack
  // the padding and are rejected as Base64.
  struct Case {
    const char* what;
    std::string host_priv, host_pub;
    std::string error_contains;
  } cases[] = {
      {"host private key cut short", priv.substr(0, 32), pub, "noise-private-key does not hold a 32-byte key"},
      {"host public key without padding", priv, pub.substr(0, 43), "noise-public-key is not valid Base64"},
  };
  for (const auto& c : cases) {
    TempStateDir dir;
    dir.write_raw("device-id", "host-id");
    dir.write_raw("noise-private-key", c.host_priv);
    dir.write_raw("noise-public-key", c.host_pub);
    auto r = st::ensure_client_identity();
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().message.find(c.error_contains), std::string::npos) << c.what << ": " << r.error().message;
    // The host keys have to be checked before the first client file is written. A client id
    // written early would stay behind as a partial identity, which later calls refuse.
    for (const char* f : kClientFiles) EXPECT_FALSE(dir.exists(f)) << c.what << ": " << f;
  }

  // A complete viewer identity whose private key file is empty.
  TempStateDir dir;
  // All three names exist, so the set counts as whole and the fault comes to light only when the
  // key is read: an empty file holds 0 bytes, not 32.
  dir.write_raw("client-device-id", "id");
  dir.write_raw("client-noise-private-key", "");
  dir.write_raw("client-noise-public-key", pub);
  auto r = crypto::load_or_generate_client_keypair();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("client-noise-private-key does not hold a 32-byte key"), std::string::npos)
      << r.error().message;
  EXPECT_EQ(dir.read_raw("client-noise-private-key"), "") << "nothing rewritten";
}

// ---- identity sets created under a marker ----

const std::string kRecoveredLine = "removed the files of an interrupted first creation; creating them again";

// A marker with part of its set: a creation cut short. The set was never
// whole, so its files go and the set is made again; a whole set beside a
// marker only loses the marker.
TEST(IdentitySets, AnInterruptedCreationIsRemovedAndMadeAgain) {
  // `listed` is the expected `files` field of the recovery line. The first case has a marker and
  // no files at all; it is still logged as a recovery, with an empty list.
  struct Case {
    std::vector<std::string> present;
    std::string listed;
  } cases[] = {
      {{}, "[]"},
      {{"client-noise-private-key"}, R"(["client-noise-private-key"])"},
      {{"client-noise-private-key", "client-noise-public-key"},
       R"(["client-noise-private-key", "client-noise-public-key"])"},
  };
  for (const auto& c : cases) {
    TempStateDir dir;
    // The marker decides between recovery and refusal: with it a partial set is cleared and made
    // again, without it the same kind of set is an error.
    dir.write_raw(".client-identity-creating", "");
    for (const auto& f : c.present) dir.write_raw(f, "left by the interrupted run");
    LogCapture logs;
    auto r = st::ensure_client_identity();
    ASSERT_TRUE(r) << c.listed << ": " << r.error().to_string();
    EXPECT_EQ(*r, st::ClientIdentityOrigin::Minted);
    auto line = logs.find(kRecoveredLine);
    ASSERT_TRUE(line) << c.listed << logs.dump();
    EXPECT_EQ(line->level, corvane_core::logging::Level::Warn);
    EXPECT_EQ(*line->field("set"), "client identity");
    EXPECT_EQ(*line->field("files"), c.listed);
    EXPECT_FALSE(dir.exists(".client-identity-creating"));
    // The leftover text is no 32-byte key, so a successful load already shows that the planted key
    // files were replaced.
    ASSERT_TRUE(crypto::load_or_generate_client_keypair()) << c.listed;
    EXPECT_NE(dir.read_raw("client-noise-private-key"), "left by the interrupted run");
  }

  // The host key pair: the private half written, the public one not yet.
  TempStateDir dir;
  dir.write_raw(".noise-keypair-creating", "");
  dir.write_raw("noise-private-key", "AAAA");
  LogCapture logs;
  // The host pair has its own marker and its own `set` name in the log, but recovers in the same
  // way: clear, create again, drop the marker.
  auto kp = crypto::load_or_generate_keypair();
  ASSERT_TRUE(kp) << kp.error().to_string();
  ASSERT_TRUE(logs.find(kRecoveredLine)) << logs.dump();
  EXPECT_EQ(*logs.find(kRecoveredLine)->field("set"), "host keypair");
  EXPECT_TRUE(logs.contains("Generated and stored new Noise keypair (first-time create)"));
  EXPECT_FALSE(dir.exists(".noise-keypair-creating"));
  // Loading once more gives the same public key, so the remade pair was stored and not merely
  // returned.
  EXPECT_EQ(crypto::load_or_generate_keypair()->public_key, kp->public_key);
}

TEST(IdentitySets, AWholeSetIsNeverTouched) {
  TempStateDir dir;
  ASSERT_TRUE(st::ensure_client_identity());
  const auto kp = crypto::load_or_generate_keypair().value();
  // Taken after both sets were created and before the markers are planted, so the loop below
  // compares five files with their state after a finished creation.
  std::map<std::string, std::string> before;
  for (const char* f : {"client-device-id", "client-noise-private-key", "client-noise-public-key", "noise-private-key",
                        "noise-public-key"}) {
    before[f] = dir.read_raw(f);
  }
  // Killed after its last file but before the marker went.
  dir.write_raw(".client-identity-creating", "");
  dir.write_raw(".noise-keypair-creating", "");
  LogCapture logs;
  EXPECT_EQ(st::ensure_client_identity().value(), st::ClientIdentityOrigin::AlreadyPresent);
  EXPECT_EQ(crypto::load_or_generate_keypair()->public_key, kp.public_key);
  EXPECT_FALSE(logs.contains(kRecoveredLine));
  EXPECT_FALSE(dir.exists(".client-identity-creating"));
  EXPECT_FALSE(dir.exists(".noise-keypair-creating"));
  for (const auto& [f, text] : before) EXPECT_EQ(dir.read_raw(f), text) << f;

  // Without a marker a partial set is a stored identity that lost a file: refused, as ever.
  fs::remove(dir.key_path("noise-public-key"));
  // The calls above removed the marker, so the lone private key now meets the refusal, and it must
  // come through unchanged.
  EXPECT_FALSE(crypto::load_or_generate_keypair());
  EXPECT_EQ(dir.read_raw("noise-private-key"), before["noise-private-key"]);
}

// Identity folders handed in are created 0700 by mkdir itself, parents too.
TEST(IdentitySets, FoldersHandedInAreCreatedPrivate) {
  corvane_testkit::TempDir tmp;
  // A umask of 0 lets the mode given at creation show unfiltered: a folder made with 0777 would
  // stay 0777 and fail the check for 0700. The mask belongs to the whole process, so it is put
  // back before the first ASSERT, which could leave the test early.
  const mode_t old = ::umask(0);
  auto id = st::get_or_create_device_id_in(tmp.path() / "a" / "b", st::MachineStoreCheck::skip());
  auto client = st::ensure_client_identity_in(tmp.path() / "c" / "d");
  ::umask(old);
  ASSERT_TRUE(id) << id.error().to_string();
  ASSERT_TRUE(client) << client.error().to_string();
  for (const char* d : {"a", "a/b", "c", "c/d"}) EXPECT_EQ(file_mode(tmp.path() / d), 0700u) << d;
  EXPECT_EQ(file_mode(tmp.path() / "a" / "b" / "device-id"), 0600u);
  for (const auto& e : fs::directory_iterator(tmp.path() / "c" / "d")) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
  }
}

}  // namespace
}  // namespace identity_test
