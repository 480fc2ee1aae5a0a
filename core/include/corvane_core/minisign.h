// Ed25519 signatures in minisign's file formats, checked with OpenSSL.
//
// A public key file is two lines: an untrusted comment, then the Base64 of
// "Ed", an 8-byte key id and the 32-byte key. A signature file is four: an
// untrusted comment; the Base64 of the algorithm ("ED": the signature is
// over the BLAKE2b-512 digest of the data; "Ed": over the data itself), the
// key id and the 64-byte signature; "trusted comment: " and its text; the
// Base64 of the global signature over the signature bytes followed by the
// trusted comment's text. Settings and feeds carry either file as the
// Base64 of its whole text.
//
// Nothing here reads files or logs; every decoder refuses what is not in
// the format and never throws on its input.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace corvane_core::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = true;  // "ED"; false for "Ed"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The key file's text, or the Base64 of that text (the form settings hold).
std::expected<PublicKey, std::string> parse_public_key_file(std::string_view text);
std::expected<PublicKey, std::string> parse_public_key_base64(std::string_view base64_text);

// The signature file's text, or the Base64 of that text (the form feeds carry).
std::expected<Signature, std::string> parse_signature_file(std::string_view text);
std::expected<Signature, std::string> parse_signature_base64(std::string_view base64_text);

using Blake2b512 = std::array<std::uint8_t, 64>;

// BLAKE2b-512 fed in pieces.
class Blake2bHasher {
 public:
  Blake2bHasher();
  ~Blake2bHasher();
  Blake2bHasher(const Blake2bHasher&) = delete;
  Blake2bHasher& operator=(const Blake2bHasher&) = delete;
  void update(std::span<const std::uint8_t> bytes);
  Blake2b512 finalize();

 private:
  evp_md_ctx_st* ctx_ = nullptr;
};

// Checks `signature` against `key`: the key id, then the signature over
// `message` (for a prehashed signature, the BLAKE2b-512 digest of the data:
// 64 bytes), then the global signature over the trusted comment. The error
// names the check that failed.
std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                        std::span<const std::uint8_t> message);

// Ed25519 over `message` with a raw 32-byte public key.
bool ed25519_verify(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 64> signature);

}  // namespace corvane_core::minisign
