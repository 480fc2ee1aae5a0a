/*
 * Finds, creates and protects the identity files a process keeps in its state directory: a host
 * device id, and a client set made of a key pair and its own id. An existing identity is never
 * silently replaced: unreadable, empty or partial state is returned as an error, and a new host id
 * is first checked against the machine-wide store. The client set is copied from a complete host
 * identity when there is one and generated otherwise. Sets of several files are written under a
 * marker file, so recovery must run before the files are counted; the marker is what tells an
 * interrupted creation from a damaged set.
 */
#include "corvane_core/identity.h"

#include <sys/stat.h>

#include <array>
#include <vector>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "corvane_core/base64.h"
#include "corvane_core/files.h"
#include "corvane_core/logging.h"
#include "corvane_core/settings.h"
#include "corvane_core/text.h"
#include "corvane_core/storage.h"

namespace corvane_core::storage {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kMintRefusal =
    "refusing to mint a host device-id while the machine-wide store is authoritative";

IoError refusal(std::string message) { return IoError::of_kind(ErrorKind::Other, std::move(message)); }

// A random (version 4) UUID, lower-case hyphenated.
Result<std::string> new_uuid_v4() {
  std::array<unsigned char, 16> b{};
  // RAND_bytes reports success only with 1. Any other result ends here, so an id is never built
  // from the zeroed buffer.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    return std::unexpected(refusal("no randomness available for a device id"));
  }
  // The high four bits of byte 6 hold the version and the top two bits of byte 8 the variant; the
  // rest stays random. For example 0xff becomes 0x4f in byte 6 and 0xbf in byte 8.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string s;
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 hex digits, 36 characters in
    // all.
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s += fmt::format("{:02x}", b[i]);
  }
  return s;
}

// Exists in the sense the identity rules use: its metadata can be read,
// following links.
bool file_exists(const fs::path& p) {
  // Any stat failure counts as absent, not just a missing file: a dangling link or a directory
  // that may not be searched gives false too. Where that difference matters, the code uses
  // probe_store_entry, which has a separate Unreadable answer.
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::string quoted_list(const std::vector<std::string_view>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += text::debug_quote(names[i]);
  }
  return out + "]";
}

// The trimmed text of dir/name when it can be read and is not blank.
std::optional<std::string> usable_text(const fs::path& dir, std::string_view name) {
  // A failed read and a blank file give the same nullopt, so callers cannot tell them apart. Use
  // this only where both mean "nothing to use"; get_or_create_device_id_in must tell them apart
  // and reads the file itself.
  auto r = read_state_file(dir / std::string(name));
  if (!r || r->empty()) return std::nullopt;
  return std::move(*r);
}

// Whether the store holds nothing of an earlier identity: none of the
// host's identity files and no displaced identity folder. A mint there is
// the first start of this machine's store, not a lost identity.
bool fresh_store(const fs::path& dir) {
  // One surviving host file is enough to show that an identity was here, even if the others are
  // gone.
  for (std::string_view n : {DEVICE_ID_FILE, crypto::HOST_PRIVATE_KEY, crypto::HOST_PUBLIC_KEY}) {
    if (file_exists(dir / std::string(n))) return false;
  }
  std::error_code ec;
  // An error while opening or advancing the listing ends the loop, and the store then counts as
  // fresh. The answer only picks the log level of a mint, so it does not decide whether one
  // happens.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("displaced-") && name.ends_with(".bak")) return false;
  }
  return true;
}

// Clears the key text when it goes out of scope, so the early error returns in
// ensure_client_identity_in need no wipe of their own for it.
struct WipedString {
  std::string s;
  ~WipedString() { noise::wipe(s.data(), s.size()); }
};

// The order matters: create_identity_set pairs these names with its contents by index, so the
// array built in ensure_client_identity_in must follow it. The id comes last, after both keys.
constexpr std::string_view kClientSetFiles[] = {CLIENT_PRIVATE_KEY_FILE, CLIENT_PUBLIC_KEY_FILE,
                                                CLIENT_DEVICE_ID_FILE};
constexpr std::string_view kHostKeypairFiles[] = {crypto::HOST_PRIVATE_KEY, crypto::HOST_PUBLIC_KEY};
const IdentitySet kClientSet{"client identity", CLIENT_IDENTITY_MARKER_FILE, kClientSetFiles};
const IdentitySet kHostKeypairSet{"host keypair", HOST_KEYPAIR_MARKER_FILE, kHostKeypairFiles};

}  // namespace

const IdentitySet& client_identity_set() { return kClientSet; }
const IdentitySet& host_keypair_set() { return kHostKeypairSet; }

// Decides by the marker what a previous run left behind. No marker means there is nothing to
// recover, even if files are missing. With a marker, two files out of three are removed, while
// three out of three are kept, because only the marker's removal was still to come.
Result<void> recover_interrupted_creation(const fs::path& dir, const IdentitySet& set) {
  const fs::path marker = dir / std::string(set.marker);
  if (probe_store_entry(marker) == StoreEntry::Absent) return {};
  std::vector<std::string_view> present;
  for (auto name : set.files) {
    // An unreadable entry counts as present. It is then either part of a whole set or something to
    // remove, and is not passed over as if it did not exist.
    if (probe_store_entry(dir / std::string(name)) != StoreEntry::Absent) present.push_back(name);
  }
  if (present.size() < set.files.size()) {
    // The set was never whole, so it was never used: it goes, and is made again.
    for (auto name : present) {
      if (auto r = files::remove_durably(dir / std::string(name)); !r) return r;
    }
    logging::warn(LOG_TARGET, "removed the files of an interrupted first creation; creating them again",
                  {{"set", set.name}, {"dir", dir.string()}, {"files", quoted_list(present)}});
  }
  // The marker goes last. If removing a file fails or the process stops before this point, the
  // marker is still there and the next start repeats the recovery.
  return files::remove_durably(marker);
}

// Writes the marker, then contents[i] into files[i], then removes the marker. An error on the way
// returns with the marker in place, which is what lets recover_interrupted_creation clear the
// partial set later. It does not look for existing files, so the caller must have established that
// there are none.
Result<void> create_identity_set(const fs::path& dir, const IdentitySet& set,
                                 std::span<const std::string_view> contents) {
  // Checked before anything touches the disk, so a mismatch leaves no marker and contents[i] below
  // stays in range.
  if (contents.size() != set.files.size()) {
    return std::unexpected(IoError::invalid_input("identity set content count does not match its files"));
  }
  if (auto made = files::create_private_dirs(dir); !made) return made;
  if (auto w = write_durable_secret(dir / std::string(set.marker), ""); !w) return w;
  for (std::size_t i = 0; i < set.files.size(); ++i) {
    if (auto w = write_durable_secret(dir / std::string(set.files[i]), contents[i]); !w) return w;
  }
  return files::remove_durably(dir / std::string(set.marker));
}

Result<std::string> get_or_create_device_id() {
  auto dir = state_dir();
  if (!dir) return std::unexpected(dir.error());
  return get_or_create_device_id_in(*dir, MachineStoreCheck::standard());
}

// Returns the stored id if there is one; only a file that is definitely missing leads on to a
// mint. The machine store is consulted after the read, so an id already present in dir is returned
// even where a new one would be forbidden.
Result<std::string> get_or_create_device_id_in(const fs::path& dir, const MachineStoreCheck& check) {
  const fs::path path = dir / std::string(DEVICE_ID_FILE);
  auto read = read_state_file(path);
  if (read) {
    if (!read->empty()) {
      logging::info(LOG_TARGET, "Loaded existing device ID");
      return std::move(*read);
    }
    logging::warn(LOG_TARGET, "device-id file exists but is empty — refusing to overwrite (manual recovery needed)");
    return std::unexpected(refusal("device-id file is empty; refusing to regenerate and overwrite"));
  }
  // A permission or I/O error does not show that the id is gone. Minting here could replace a
  // valid id that is merely unreadable at the moment.
  if (!read.error().not_found()) {
    logging::warn(LOG_TARGET, "device-id read failed (not NotFound) — refusing to regenerate",
                  {{"error", read.error().to_string()}});
    return std::unexpected(read.error());
  }

  // Default looks up the process's own state directory again and does not use dir, At compares the
  // given machine directory with dir, and Skip leaves the mint allowed.
  bool forbidden = false;
  switch (check.kind) {
    case MachineStoreCheck::Kind::Default:
      forbidden = host_mint_is_forbidden();
      break;
    case MachineStoreCheck::Kind::At:
      forbidden = host_mint_is_forbidden_between(check.machine_dir, dir);
      break;
    case MachineStoreCheck::Kind::Skip:
      break;
  }
  if (forbidden) {
    logging::error(LOG_TARGET,
                   std::string(kMintRefusal) +
                       ": the machine-wide store is stamped and coherent, so this machine's host identity lives "
                       "there and this process must not create a second one. The host role belongs to the service "
                       "while Remote login is on; the client role uses `get_or_create_client_device_id`");
    return std::unexpected(refusal(std::string(kMintRefusal) + ": the machine-wide identity store owns this machine's device id"));
  }

  if (auto made = files::create_private_dirs(dir); !made) return std::unexpected(made.error());
  // The id is returned only once it has been written; a failed write gives an error and not an id
  // that the next start would not know.
  auto id = new_uuid_v4();
  if (!id) return id;
  if (auto w = write_durable_secret(path, *id); !w) return std::unexpected(w.error());
  logging::info(LOG_TARGET, "Generated new device ID (first-time create)", {{"device_id", *id}});
  return id;
}

std::optional<std::string> read_device_id_in(const fs::path& dir) { return usable_text(dir, DEVICE_ID_FILE); }

std::optional<std::string> read_device_id() {
  auto dir = state_dir();
  if (!dir) return std::nullopt;
  return read_device_id_in(*dir);
}

// Unlike get_or_create_device_id, this replaces the id on purpose and does not ask whether a mint
// is allowed. Both deletions must succeed before the new id is written, so the old token cannot
// end up beside the new id.
Result<std::string> reset_device_id() {
  if (auto d = delete_state_file(DEVICE_ID_FILE); !d) return std::unexpected(d.error());
  // The relay token belongs to the old id.
  if (auto d = delete_state_file(AGENT_TOKEN_KEY); !d) return std::unexpected(d.error());
  auto id = new_uuid_v4();
  if (!id) return id;
  if (auto w = write_state(DEVICE_ID_FILE, *id); !w) return std::unexpected(w.error());
  logging::info(LOG_TARGET, "Device ID reset to " + *id);
  return id;
}

bool host_mint_is_forbidden() {
  auto dir = state_dir();
  // Without a known state directory it cannot be shown that this process may mint, so the answer
  // is to forbid it.
  if (!dir) return true;
  // The sandbox file is tested first, so a directory that carries it may mint whatever the
  // machine-wide store holds.
  if (file_exists(*dir / std::string(TEST_SANDBOX_FILE))) return false;
  return host_mint_is_forbidden_between(machine_wide_state_dir(), *dir);
}

bool host_mint_is_forbidden_between(const fs::path& machine_dir, const fs::path& state_dir_path) {
  // Links and relative parts are resolved so that two spellings of one directory compare equal. A
  // path that cannot be resolved, for example because it does not exist yet, is compared as given.
  auto resolve = [](const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    return ec ? p : c;
  };
  if (resolve(machine_dir) == resolve(state_dir_path)) return false;  // this process owns the store
  switch (machine_store_authority_at(machine_dir)) {
    case MachineStoreAuthority::Authoritative:
      return true;
    case MachineStoreAuthority::NotAuthoritative:
      return false;
    case MachineStoreAuthority::Indeterminate:
      logging::warn(LOG_TARGET,
                    "refusing to mint a host device-id while the machine-wide store cannot be read: at least one probe "
                    "of the machine-wide store could not be answered (on Windows that is the PROTECTED "
                    "SYSTEM+Administrators DACL seen from a Limited-integrity app), so this process must assume the "
                    "machine's host identity lives there",
                    {{"machine_dir", machine_dir.string()}});
      return true;
  }
  // Reached only if the value matches none of the enumerators; that too forbids the mint.
  return true;
}

MachineStoreAuthority machine_store_authority_at(const fs::path& machine_dir) {
  const StoreEntry probes[] = {
      probe_store_entry(machine_dir),
      probe_store_entry(machine_dir / std::string(MACHINE_STORE_STAMP_FILE)),
      probe_store_entry(machine_dir / std::string(DEVICE_ID_FILE)),
      probe_store_entry(machine_dir / "noise-private-key"),
  };
  // Unreadable is looked for before the files are judged, so it outweighs an absent one. With the
  // stamp absent and the device id unreadable the result is Indeterminate, not NotAuthoritative.
  for (auto p : probes) {
    if (p == StoreEntry::Unreadable) return MachineStoreAuthority::Indeterminate;
  }
  // The directory's own probe at index 0 matters only for the Unreadable test above. The stamp,
  // the id and the private key must all be present; a stamp alone does not make the store
  // authoritative.
  const bool all_files = probes[1] == StoreEntry::Present && probes[2] == StoreEntry::Present &&
                         probes[3] == StoreEntry::Present;
  return all_files ? MachineStoreAuthority::Authoritative : MachineStoreAuthority::NotAuthoritative;
}

Result<ClientIdentityOrigin> ensure_client_identity() {
  auto dir = state_dir();
  if (!dir) return std::unexpected(dir.error());
  return ensure_client_identity_in(*dir);
}

Result<ClientIdentityOrigin> ensure_client_identity_in(const fs::path& dir) {
  // Must come before the count below: the files of an interrupted creation would otherwise look
  // like a partial identity and be refused at every start.
  if (auto r = recover_interrupted_creation(dir, kClientSet); !r) return std::unexpected(r.error());
  const std::vector<std::string_view> names = {CLIENT_DEVICE_ID_FILE, CLIENT_PRIVATE_KEY_FILE, CLIENT_PUBLIC_KEY_FILE};
  std::vector<std::string_view> present;
  for (auto n : names) {
    if (file_exists(dir / std::string(n))) present.push_back(n);
  }
  if (present.size() == names.size()) return ClientIdentityOrigin::AlreadyPresent;
  if (!present.empty()) {
    return std::unexpected(refusal(
        "refusing to complete a PARTIAL client identity: " + text::debug_quote(dir.string()) + " holds " +
        quoted_list(present) + " but not all of " + quoted_list(names) +
        ". Completing it would marry surviving key material to a fresh id (or the reverse) and silently orphan "
        "every viewer pairing pinned to it"));
  }

  WipedString private_text;
  std::string public_text;
  std::string device_id;
  auto host_id = usable_text(dir, DEVICE_ID_FILE);
  auto host_private = usable_text(dir, crypto::HOST_PRIVATE_KEY);
  auto host_public = usable_text(dir, crypto::HOST_PUBLIC_KEY);
  // Seeding needs all three host values. With only the id and one key, nothing is copied and a
  // complete new set is generated, so old and new parts are never mixed.
  const bool seed = host_id && host_private && host_public;
  const bool first_start = !seed && fresh_store(dir);
  if (seed) {
    private_text.s = std::move(*host_private);
    noise::wipe(host_private->data(), host_private->size());
    // A host key that does not decode to 32 bytes (a file cut short by a
    // power loss) must not be copied into a second identity.
    if (auto k = crypto::decode_stored_key(crypto::HOST_PRIVATE_KEY, private_text.s); !k) {
      return std::unexpected(k.error());
    } else {
      // Decoding served only as a check; the text itself is what gets stored, so the decoded bytes
      // are cleared at once.
      noise::wipe(k->data(), k->size());
    }
    if (auto k = crypto::decode_stored_key(crypto::HOST_PUBLIC_KEY, *host_public); !k) return std::unexpected(k.error());
    public_text = std::move(*host_public);
    device_id = std::move(*host_id);
  } else {
    // The host private key may have been read even though another part was missing. It is not used
    // on this path, so its text is cleared.
    if (host_private) noise::wipe(host_private->data(), host_private->size());
    auto kp = crypto::generate_keypair();
    if (!kp) return std::unexpected(refusal(kp.error()));
    private_text.s = base64::encode(kp->private_key);
    public_text = base64::encode(kp->public_key);
    auto id = new_uuid_v4();
    if (!id) return std::unexpected(id.error());
    device_id = std::move(*id);
  }

  // The keys, then the id, under the set's marker: an interrupted run is
  // recovered at the next start, never refused for good.
  const std::string_view contents[] = {private_text.s, public_text, device_id};
  // The views in contents point into the local strings above, which must stay alive and unchanged
  // until this call returns.
  if (auto w = create_identity_set(dir, kClientSet, contents); !w) return std::unexpected(w.error());
  if (seed) {
    logging::info(LOG_TARGET,
                  "seeded this app's CLIENT identity from its own device identity — the relay's pairing history and "
                  "every host's pinned key stay valid across a Remote-login toggle",
                  {{"client_device_id", device_id}, {"dir", dir.string()}});
    return ClientIdentityOrigin::SeededFromDeviceIdentity;
  }
  // In a store that held an identity before, a mint loses every pairing
  // made under it: an error. In a fresh store it is the first start.
  logging::log(first_start ? logging::Level::Info : logging::Level::Error, LOG_TARGET,
               "MINTED a fresh CLIENT identity: this store held no device identity to seed from, so this app has NO "
               "client pairing history under this id. The relay will answer \"Device not paired\" until it is "
               "paired again as a viewer. If a `displaced-*.bak` directory is present here it holds the previous "
               "identity",
               {{"client_device_id", device_id}, {"dir", dir.string()}});
  return ClientIdentityOrigin::Minted;
}

Result<std::string> get_or_create_client_device_id() {
  auto dir = state_dir();
  if (!dir) return std::unexpected(dir.error());
  return get_or_create_client_device_id_in(*dir);
}

// The id is read back from disk, so the caller gets what is stored whether it was already there,
// seeded or just minted.
Result<std::string> get_or_create_client_device_id_in(const fs::path& dir) {
  if (auto e = ensure_client_identity_in(dir); !e) return std::unexpected(e.error());
  return read_state_file(dir / std::string(CLIENT_DEVICE_ID_FILE));
}

}  // namespace corvane_core::storage

namespace corvane_core::crypto {

// Makes sure the client set exists, then loads both keys from it and decodes them. It returns a
// pair only if both files can be read and decoded; the host key files are not a fallback here.
std::expected<KeyPair, IoError> load_or_generate_client_keypair() {
  auto dir = storage::state_dir();
  if (!dir) return std::unexpected(dir.error());
  if (auto e = storage::ensure_client_identity_in(*dir); !e) return std::unexpected(e.error());
  auto priv = storage::read_state(storage::CLIENT_PRIVATE_KEY_FILE);
  if (!priv) return std::unexpected(priv.error());
  storage::Result<std::string> pub = storage::read_state(storage::CLIENT_PUBLIC_KEY_FILE);
  auto p = decode_stored_key(storage::CLIENT_PRIVATE_KEY_FILE, *priv);
  // The text is cleared right after decoding and before the results are checked, so a bad key or
  // an unreadable public file does not return early with it still in memory.
  noise::wipe(priv->data(), priv->size());
  if (!p) return std::unexpected(p.error());
  if (!pub) return std::unexpected(pub.error());
  auto q = decode_stored_key(storage::CLIENT_PUBLIC_KEY_FILE, *pub);
  if (!q) return std::unexpected(q.error());
  KeyPair kp;
  kp.private_key = *p;
  kp.public_key = *q;
  // kp now holds the caller's copy, so the decoded original is cleared.
  noise::wipe(p->data(), p->size());
  logging::debug("corvane_core::crypto", "Loaded client Noise keypair from state dir");
  return kp;
}

}  // namespace corvane_core::crypto
