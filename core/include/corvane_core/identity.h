// The host and viewer ("client") identities in the state directory.
//
// An identity file that exists is never overwritten or regenerated: a blank
// or unreadable device id is refused, a partial viewer identity is refused,
// and no host device id is minted while the machine-wide identity store owns
// this computer's host identity. New identity files are written with a full
// flush to disk (mode 0600); a reset device id is written by atomic replace.
//
// Identity sets (the host key pair; the viewer's two keys and its id) are
// created so that an interrupted first run leaves nothing or the whole set:
// a marker file is on disk before the first file of the set and goes only
// after the last one, and every file is written whole (temporary file,
// flush, rename). A marker found later names a creation that was cut short:
// such a set was never whole, so nothing can have been paired with it, and
// its files are removed and made again (with a warning). A partial set
// without a marker is a stored identity that lost a file and is refused as
// before; a whole set is never touched.
//
// The forms ending in _in take the state directory as an argument; the
// others use state_dir() and return its error. No locks: two first-time
// creations of one identity must not run at the same time.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "corvane_core/crypto.h"
#include "corvane_core/storage.h"

namespace corvane_core::storage {

inline constexpr std::string_view DEVICE_ID_FILE = "device-id";
inline constexpr std::string_view CLIENT_DEVICE_ID_FILE = "client-device-id";
inline constexpr std::string_view CLIENT_PRIVATE_KEY_FILE = "client-noise-private-key";
inline constexpr std::string_view CLIENT_PUBLIC_KEY_FILE = "client-noise-public-key";
inline constexpr std::string_view TEST_SANDBOX_FILE = ".corvane-test-sandbox";
inline constexpr std::string_view MACHINE_STORE_STAMP_FILE = ".identity-migrated";

inline constexpr std::string_view CLIENT_IDENTITY_MARKER_FILE = ".client-identity-creating";
inline constexpr std::string_view HOST_KEYPAIR_MARKER_FILE = ".noise-keypair-creating";

enum class ClientIdentityOrigin { AlreadyPresent, SeededFromDeviceIdentity, Minted };

// Files created together, in this order, under a marker.
struct IdentitySet {
  std::string_view name;  // for the log: "client identity", "host keypair"
  std::string_view marker;
  std::span<const std::string_view> files;
};

// The viewer identity: its keys, then its id. The host key pair: private, then public.
const IdentitySet& client_identity_set();
const IdentitySet& host_keypair_set();

// When the set's marker is in dir: with every file of the set present, the
// creation had finished and only the marker goes; otherwise the set's files
// and the marker are removed, with the warning "removed the files of an
// interrupted first creation; creating them again". Nothing without a marker.
Result<void> recover_interrupted_creation(const std::filesystem::path& dir, const IdentitySet& set);

// Writes the set into dir (created 0700 when missing): the marker, then each
// file with its content (`contents` in the order of `set.files`), then the
// marker is removed; each step reaches the disk before the next. The first
// error is returned (the marker then stays for the next start to recover).
Result<void> create_identity_set(const std::filesystem::path& dir, const IdentitySet& set,
                                 std::span<const std::string_view> contents);

enum class MachineStoreAuthority {
  Authoritative,     // stamp, device id and private key all present
  NotAuthoritative,  // at least one absent, none unreadable
  Indeterminate,     // at least one probe unreadable
};

// Which mint guard get_or_create_device_id_in applies.
struct MachineStoreCheck {
  enum class Kind { Default, At, Skip };
  Kind kind = Kind::Default;
  std::filesystem::path machine_dir;  // for At

  static MachineStoreCheck standard() { return {}; }
  static MachineStoreCheck at(std::filesystem::path dir) { return {Kind::At, std::move(dir)}; }
  static MachineStoreCheck skip() { return {Kind::Skip, {}}; }
};

Result<std::string> get_or_create_device_id();
Result<std::string> get_or_create_device_id_in(const std::filesystem::path& dir, const MachineStoreCheck& check);
std::optional<std::string> read_device_id();
std::optional<std::string> read_device_id_in(const std::filesystem::path& dir);
// Replaces the device id (and drops the relay token that belonged to it).
Result<std::string> reset_device_id();

bool host_mint_is_forbidden();
bool host_mint_is_forbidden_between(const std::filesystem::path& machine_dir, const std::filesystem::path& state_dir);
MachineStoreAuthority machine_store_authority_at(const std::filesystem::path& machine_dir);

Result<ClientIdentityOrigin> ensure_client_identity();
Result<ClientIdentityOrigin> ensure_client_identity_in(const std::filesystem::path& dir);
Result<std::string> get_or_create_client_device_id();
Result<std::string> get_or_create_client_device_id_in(const std::filesystem::path& dir);

}  // namespace corvane_core::storage

namespace corvane_core::crypto {

// The viewer key pair: ensures (creates, seeds or refuses) the viewer
// identity, then loads both halves. Never generates keys itself.
std::expected<KeyPair, IoError> load_or_generate_client_keypair();

}  // namespace corvane_core::crypto
