/*
 * Checks SHA-256 both as a single call and as an incremental hasher, against fixed digests in hex.
 * The same inputs go through both routes, so an error in carrying bytes from one update to the
 * next shows up in the second route alone. The rest covers the hasher's life cycle: finalize
 * resets it, and a moved-from hasher can still be called but yields zeros.
 */
#include "corvane_core/hash.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane_core/text.h"

namespace hash_test {
namespace {
using corvane_core::hash::sha256;
using corvane_core::hash::Sha256Hasher;
using corvane_core::text::to_hex;

// A view, not a copy: the characters behind `s` must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Sha256, KnownDigests) {
  struct Case {
    std::string input;
    std::string_view digest;
  };
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(sha256(bytes_of(c.input))), c.digest) << c.input.size() << " bytes";
    Sha256Hasher h;
    const auto in = bytes_of(c.input);
    // 997 is 37 more than a multiple of the 64-byte block, so pieces end at shifting offsets
    // within a block. The million-byte input takes 1004 updates, the empty one none.
    for (std::size_t at = 0; at < in.size(); at += 997) h.update(in.subspan(at, std::min<std::size_t>(997, in.size() - at)));
    EXPECT_EQ(to_hex(h.finalize()), c.digest) << c.input.size() << " bytes in pieces";
  }
}

TEST(Sha256, FinalizeStartsOverAndMovedFromHasherGivesZeros) {
  Sha256Hasher h;
  h.update(bytes_of("a"));
  h.update(bytes_of("bc"));
  EXPECT_EQ(h.finalize(), sha256(bytes_of("abc")));
  EXPECT_EQ(h.finalize(), sha256({}));  // a fresh start after finalize

  h.update(bytes_of("ab"));
  Sha256Hasher moved = std::move(h);
  moved.update(bytes_of("c"));
  EXPECT_EQ(moved.finalize(), sha256(bytes_of("abc")));
  h.update(bytes_of("ignored"));  // NOLINT(bugprone-use-after-move): the documented moved-from state
  EXPECT_EQ(h.finalize(), corvane_core::hash::Sha256{});
}

}  // namespace
}  // namespace hash_test
