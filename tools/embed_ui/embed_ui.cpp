// Writes the embedded UI file table as C++ source.
//
//   embed_ui --root DIR --manifest FILE --output FILE.cpp --function NAME
//   embed_ui --empty --output FILE.cpp --function NAME
//
// The manifest lists the files to embed, one path relative to DIR a line
// (a leading "/" is allowed; blank lines and lines starting with "#" are
// skipped). Nothing else under DIR is embedded. Each file is compressed with
// Brotli at its best quality; each ".js" file gives one "'sha256-<base64>'"
// script source of its uncompressed bytes; the pages "/index.html" and
// "/transfer.html" have empty lists of their own. The keys are placed by a
// perfect hash found here (corvane_desktop/ui_asset_table.h).
//
// The output defines `const corvane_desktop::ui_assets::Table& NAME()` in
// namespace corvane_desktop::ui_assets. It is only rewritten when its text
// changes.
#include <brotli/encode.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <numeric>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_core/base64.h"
#include "corvane_core/hash.h"
#include "corvane_desktop/ui_asset_table.h"

namespace {

namespace fs = std::filesystem;
namespace ui = corvane_desktop::ui_assets;

struct File {
  std::string key;  // "/src/main.js"
  std::vector<std::uint8_t> compressed;
  std::optional<std::string> script_hash;
};

[[noreturn]] void fail(const std::string& what) {
  std::cerr << "embed_ui: " << what << "\n";
  std::exit(1);
}

std::string trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return std::string(s.substr(first, last - first + 1));
}

// A manifest path must name a file below the root: no "..", no "." and no
// empty component, no backslash.
bool sound_relative(std::string_view rel) {
  if (rel.empty() || rel.find('\\') != std::string_view::npos || rel.find('\0') != std::string_view::npos)
    return false;
  std::size_t start = 0;
  while (start <= rel.size()) {
    const auto end = std::min(rel.find('/', start), rel.size());
    const auto part = rel.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::uint8_t> compress(const std::vector<std::uint8_t>& data, const std::string& key) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(data.size()) + 16);
  std::size_t size = out.size();
  if (BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(), data.data(),
                            &size, out.data()) != BROTLI_TRUE)
    fail("cannot compress " + key);
  out.resize(size);
  return out;
}

std::vector<File> read_manifest(const fs::path& root, const fs::path& manifest) {
  std::ifstream in(manifest);
  if (!in) fail("cannot read the manifest " + manifest.string());
  std::vector<File> files;
  std::set<std::string> seen;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    std::string rel = trim(line);
    if (rel.empty() || rel.front() == '#') continue;
    if (rel.front() == '/') rel.erase(0, 1);
    if (!sound_relative(rel)) fail(manifest.string() + ":" + std::to_string(number) + ": not a path below the root: " + rel);
    const fs::path path = root / rel;
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(path, ec)))
      fail(manifest.string() + ":" + std::to_string(number) + ": not a regular file: " + path.string());
    File file;
    file.key = "/" + rel;
    if (!seen.insert(file.key).second) fail(manifest.string() + ":" + std::to_string(number) + ": listed twice: " + rel);
    const auto bytes = read_bytes(path);
    file.compressed = compress(bytes, file.key);
    if (file.key.ends_with(".js"))
      file.script_hash = "'sha256-" + corvane_core::base64::encode(corvane_core::hash::sha256(bytes)) + "'";
    files.push_back(std::move(file));
  }
  return files;
}

struct Placement {
  std::vector<std::uint32_t> seeds;
  std::vector<std::uint32_t> slots;
};

// Hash and displace: buckets of about four keys, the fullest placed first,
// each given the first seed that sends all its keys to free slots. With as
// many slots as keys this ends quickly for tables of this size; should a
// bucket find no seed, one more slot is tried.
Placement place(const std::vector<File>& files) {
  const std::size_t n = files.size();
  if (n == 0) return {};
  const std::size_t bucket_count = (n + 3) / 4;
  std::vector<std::vector<std::uint32_t>> buckets(bucket_count);
  for (std::uint32_t i = 0; i < n; ++i) buckets[ui::bucket_of(files[i].key, bucket_count)].push_back(i);
  std::vector<std::size_t> order(bucket_count);
  std::iota(order.begin(), order.end(), 0);
  // Largest buckets first, equal sizes in bucket order (std::sort with the
  // index as tie-break: libstdc++'s stable_sort uses a deprecated buffer call
  // that clang refuses under -Werror).
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (buckets[a].size() != buckets[b].size()) return buckets[a].size() > buckets[b].size();
    return a < b;
  });
  constexpr std::uint32_t NO_ENTRY = UINT32_MAX;
  for (std::size_t slot_count = n;; ++slot_count) {
    Placement p{std::vector<std::uint32_t>(bucket_count, 1), std::vector<std::uint32_t>(slot_count, NO_ENTRY)};
    bool placed_all = true;
    for (const std::size_t b : order) {
      if (buckets[b].empty()) continue;
      bool placed = false;
      for (std::uint32_t seed = 1; seed < (1u << 20) && !placed; ++seed) {
        std::vector<std::size_t> chosen;
        for (const auto i : buckets[b]) {
          const auto s = ui::slot_of(files[i].key, seed, slot_count);
          if (p.slots[s] != NO_ENTRY || std::find(chosen.begin(), chosen.end(), s) != chosen.end()) break;
          chosen.push_back(s);
        }
        if (chosen.size() != buckets[b].size()) continue;
        for (std::size_t k = 0; k < chosen.size(); ++k) p.slots[chosen[k]] = buckets[b][k];
        p.seeds[b] = seed;
        placed = true;
      }
      if (!placed) {
        placed_all = false;
        break;
      }
    }
    if (!placed_all) continue;
    // A free slot points past the entries: a lookup landing there misses.
    for (auto& s : p.slots)
      if (s == NO_ENTRY) s = static_cast<std::uint32_t>(n);
    return p;
  }
}

std::string c_literal(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string generate(const std::vector<File>& files, const Placement& p, const std::string& function) {
  std::ostringstream o;
  o << "// Written by tools/embed_ui from the UI manifest; do not edit.\n"
       "#include <cstdint>\n#include <string_view>\n\n#include \"corvane_desktop/ui_asset_table.h\"\n\n"
       "namespace corvane_desktop::ui_assets {\nnamespace {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    o << "constexpr std::uint8_t FILE_" << i << "[] = {";
    const auto& bytes = files[i].compressed;
    for (std::size_t k = 0; k < bytes.size(); ++k) {
      if (k % 24 == 0) o << "\n";
      o << static_cast<unsigned>(bytes[k]) << ",";
    }
    o << "};\n";
  }
  o << "constexpr Entry ENTRIES[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i) o << "  {" << c_literal(files[i].key) << ", FILE_" << i << "},\n";
  o << "  {{}, {}},\n};\n";  // a terminator, so an empty table still has an array
  o << "constexpr std::uint32_t SEEDS[] = {";
  for (const auto s : p.seeds) o << s << ",";
  o << "0};\nconstexpr std::uint32_t SLOTS[] = {";
  for (const auto s : p.slots) o << s << ",";
  o << "0};\nconstexpr std::string_view SCRIPT_HASHES[] = {\n";
  std::size_t hash_count = 0;
  for (const auto& f : files)
    if (f.script_hash) {
      o << "  " << c_literal(*f.script_hash) << ",\n";
      ++hash_count;
    }
  o << "  {},\n};\nconstexpr std::span<const std::string_view> NO_HASHES{};\n"
       "constexpr PageHashes PAGES[] = {\n  {\"/index.html\", NO_HASHES},\n  {\"/transfer.html\", NO_HASHES},\n};\n"
       "constexpr Table TABLE{\n"
    << "  std::span<const Entry>(ENTRIES, " << files.size() << "),\n"
    << "  std::span<const std::uint32_t>(SEEDS, " << p.seeds.size() << "),\n"
    << "  std::span<const std::uint32_t>(SLOTS, " << p.slots.size() << "),\n"
    << "  std::span<const std::string_view>(SCRIPT_HASHES, " << hash_count << "),\n"
    << "  PAGES,\n};\n}  // namespace\n\nconst Table& " << function << "() { return TABLE; }\n\n"
    << "}  // namespace corvane_desktop::ui_assets\n";
  return o.str();
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<fs::path> root, manifest, output;
  std::string function;
  bool empty = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail(std::string(arg) + " needs a value");
      return argv[++i];
    };
    if (arg == "--root") root = value();
    else if (arg == "--manifest") manifest = value();
    else if (arg == "--output") output = value();
    else if (arg == "--function") function = value();
    else if (arg == "--empty") empty = true;
    else fail("unknown argument " + std::string(arg));
  }
  if (!output || function.empty() || (!empty && (!root || !manifest)))
    fail("usage: embed_ui (--root DIR --manifest FILE | --empty) --output FILE.cpp --function NAME");
  const std::vector<File> files = empty ? std::vector<File>{} : read_manifest(*root, *manifest);
  const std::string text = generate(files, place(files), function);
  std::error_code ec;
  if (fs::exists(*output, ec)) {
    std::ifstream in(*output, std::ios::binary);
    const std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (old == text) return 0;
  }
  const fs::path temp = output->string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) fail("cannot write " + temp.string());
  }
  fs::rename(temp, *output, ec);
  if (ec) fail("cannot write " + output->string() + ": " + ec.message());
  return 0;
}
