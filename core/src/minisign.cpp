/*
 * Reads minisign public keys and signatures, either as plain text or wrapped in one more layer of
 * Base64, and checks a signature over a message held in memory. The parsers walk the text line by
 * line and give up at the first part that does not fit, so a caller gets a complete key or
 * signature or an error text. verify then compares key ids and makes two Ed25519 checks through
 * OpenSSL, one for the message and one for the trusted comment. It neither hashes the message nor
 * reads the prehashed flag: for a prehashed signature the caller passes the digest made by the
 * BLAKE2b-512 hasher.
 */
#include "corvane_core/minisign.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "corvane_core/base64.h"

namespace corvane_core::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
// The trailing space belongs to the prefix, so it is not part of the comment bytes that the global
// signature covers.
constexpr std::string_view kTrusted = "trusted comment: ";

// The next line of `text` without its line feed (and a carriage return
// before it); nothing when the text is used up.
std::optional<std::string_view> next_minisign_line(std::string_view& text) {
  if (text.empty()) return std::nullopt;
  // Without a further line feed, end is npos: the whole remainder becomes the last line and the
  // next call returns nothing. "a\r\nb" gives "a", then "b", then nothing. An empty line in the
  // middle comes back as an empty view, which callers can tell from the end of the text.
  const auto end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::expected<std::string, std::string> decode_outer(std::string_view base64_text, std::string_view what) {
  auto bytes = base64::decode(base64_text);
  if (!bytes) return std::unexpected(std::string(what) + " is not Base64: " + bytes.error());
  return std::string(bytes->begin(), bytes->end());
}

// Only white space may follow the last line.
bool only_blank_after(std::string_view rest) {
  // Also true for an empty rest, so a text with or without a final line feed is accepted.
  return std::all_of(rest.begin(), rest.end(), [](char c) { return c == '\n' || c == '\r' || c == ' ' || c == '\t'; });
}

}  // namespace

std::expected<PublicKey, std::string> parse_public_key_file(std::string_view text) {
  auto comment = next_minisign_line(text);
  if (!comment || !comment->starts_with(kUntrusted)) return std::unexpected(std::string("the key has no untrusted comment line"));
  auto line = next_minisign_line(text);
  if (!line) return std::unexpected(std::string("the key has no key line"));
  if (!only_blank_after(text)) return std::unexpected(std::string("the key has more than two lines"));
  auto bytes = base64::decode(*line);
  if (!bytes) return std::unexpected("the key line is not Base64: " + bytes.error());
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key; the fixed offsets 2 and
  // 10 below rely on this check.
  if (bytes->size() != 42) return std::unexpected(std::string("the key line does not hold a key"));
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return std::unexpected(std::string("the key is not an Ed25519 key"));
  PublicKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

std::expected<PublicKey, std::string> parse_public_key_base64(std::string_view base64_text) {
  auto text = decode_outer(base64_text, "the key");
  if (!text) return std::unexpected(text.error());
  return parse_public_key_file(*text);
}

std::expected<Signature, std::string> parse_signature_file(std::string_view text) {
  auto comment = next_minisign_line(text);
  if (!comment || !comment->starts_with(kUntrusted)) {
    return std::unexpected(std::string("the signature has no untrusted comment line"));
  }
  auto sig_line = next_minisign_line(text);
  auto trusted = next_minisign_line(text);
  auto global_line = next_minisign_line(text);
  // All lines are taken before their content is judged, so a truncated text is reported as cut
  // short and not as a malformed line.
  if (!sig_line || !trusted || !global_line) return std::unexpected(std::string("the signature is cut short"));
  if (!only_blank_after(text)) return std::unexpected(std::string("the signature has more than four lines"));
  if (!trusted->starts_with(kTrusted)) return std::unexpected(std::string("the signature has no trusted comment line"));
  auto sig = base64::decode(*sig_line);
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature.
  if (!sig || sig->size() != 74) return std::unexpected(std::string("the signature line does not hold a signature"));
  Signature out;
  // The case of the second letter decides what was signed: ED the BLAKE2b-512 digest of the data,
  // Ed the data itself.
  if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
    out.prehashed = true;
  } else if ((*sig)[0] == 'E' && (*sig)[1] == 'd') {
    out.prehashed = false;
  } else {
    return std::unexpected(std::string("the signature's algorithm is neither ED nor Ed"));
  }
  std::copy_n(sig->begin() + 2, 8, out.key_id.begin());
  std::copy_n(sig->begin() + 10, 64, out.signature.begin());
  // Kept untrimmed after the prefix, because verify feeds exactly these bytes into the second
  // check.
  out.trusted_comment = std::string(trusted->substr(kTrusted.size()));
  auto global = base64::decode(*global_line);
  if (!global || global->size() != 64) return std::unexpected(std::string("the global signature line does not hold a signature"));
  std::copy_n(global->begin(), 64, out.global_signature.begin());
  return out;
}

std::expected<Signature, std::string> parse_signature_base64(std::string_view base64_text) {
  auto text = decode_outer(base64_text, "the signature");
  if (!text) return std::unexpected(text.error());
  return parse_signature_file(*text);
}

Blake2bHasher::Blake2bHasher() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_blake2b512(), nullptr) != 1) {
    // A destructor does not run for an object whose constructor throws, so the context is released
    // here; freeing null is harmless if the allocation was what failed.
    EVP_MD_CTX_free(ctx_);
    throw std::bad_alloc();
  }
}

Blake2bHasher::~Blake2bHasher() { EVP_MD_CTX_free(ctx_); }

void Blake2bHasher::update(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(ctx_, bytes.data(), bytes.size());
}

Blake2b512 Blake2bHasher::finalize() {
  Blake2b512 out{};
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx_, out.data(), &len);
  // Starts a new hash, so the same object can take another message after this one.
  EVP_DigestInit_ex(ctx_, EVP_blake2b512(), nullptr);
  return out;
}

bool ed25519_verify(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 64> signature) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so no digest is named here and the whole message has to go into
  // a single EVP_DigestVerify call. An OpenSSL set-up failure gives the same false as a wrong
  // signature.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                        std::span<const std::uint8_t> message) {
  // Gives a clearer error for the wrong key; the proof itself comes from the two checks below.
  if (signature.key_id != key.key_id) return std::unexpected(std::string("signature verification failed: the signature was made by another key"));
  if (!ed25519_verify(key.key, message, signature.signature)) {
    return std::unexpected(std::string("signature verification failed: the package does not match its signature"));
  }
  // The global signature covers the 64 signature bytes followed by the trusted comment. This ties
  // the comment to this one signature, so a comment moved over from another signature fails.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (!ed25519_verify(key.key, global, signature.global_signature)) {
    return std::unexpected(std::string("signature verification failed: the trusted comment does not match its signature"));
  }
  return {};
}

}  // namespace corvane_core::minisign
