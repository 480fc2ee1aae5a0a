// The shape of an embedded UI file table, shared by the build-time embedder
// (tools/embed_ui), which writes one as C++ source, and ui_assets, which
// reads it. Header-only and standard-library-only, so the embedder needs
// nothing else of the desktop library.
//
// Lookup is a two-level perfect hash fixed at build time: a key's first hash
// picks a bucket, the bucket's seed gives the key's second hash, and that
// picks the slot. Every key of the table has a slot of its own; a key not in
// the table lands on some slot and fails the comparison.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace corvane_desktop::ui_assets {

struct Entry {
  std::string_view key;                     // "/index.html", "/src/main.js", ...
  std::span<const std::uint8_t> brotli;     // the file's bytes, Brotli-compressed
};

struct PageHashes {
  std::string_view page;                    // "/index.html"
  std::span<const std::string_view> hashes; // the page's own sources (none today)
};

struct Table {
  std::span<const Entry> entries;           // in manifest order
  std::span<const std::uint32_t> seeds;     // one per bucket
  std::span<const std::uint32_t> slots;     // slot -> index into entries
  std::span<const std::string_view> script_hashes;  // "'sha256-...'" per .js entry
  std::span<const PageHashes> pages;
};

// 64-bit FNV-1a of the key, started from a basis mixed with the seed, then
// finished with a SplitMix64 step so that every seed spreads the keys anew.
constexpr std::uint64_t key_hash(std::string_view key, std::uint32_t seed) noexcept {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ (static_cast<std::uint64_t>(seed) * 0x9e3779b97f4a7c15ULL);
  for (char c : key) {
    h ^= static_cast<std::uint8_t>(c);
    h *= 0x100000001b3ULL;
  }
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebULL;
  h ^= h >> 31;
  return h;
}

// The bucket seed 0 is reserved for the first level.
constexpr std::size_t bucket_of(std::string_view key, std::size_t buckets) noexcept {
  return static_cast<std::size_t>(key_hash(key, 0) % buckets);
}

constexpr std::size_t slot_of(std::string_view key, std::uint32_t seed, std::size_t slots) noexcept {
  return static_cast<std::size_t>(key_hash(key, seed) % slots);
}

// The entry of `key`, found in constant time.
constexpr std::optional<std::size_t> find_entry(const Table& table, std::string_view key) noexcept {
  if (table.entries.empty() || table.seeds.empty() || table.slots.empty()) return std::nullopt;
  const std::uint32_t seed = table.seeds[bucket_of(key, table.seeds.size())];
  const std::uint32_t index = table.slots[slot_of(key, seed, table.slots.size())];
  if (index >= table.entries.size() || table.entries[index].key != key) return std::nullopt;
  return index;
}

}  // namespace corvane_desktop::ui_assets
