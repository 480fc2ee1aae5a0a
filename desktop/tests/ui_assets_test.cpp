// The embedded UI table and the answers of the UI scheme, over the tests'
// own small table (tests/ui_fixture) and over the program's table, each
// checked against its source files with independent tools (openssl, base64,
// brotli).
#include "corvane_desktop/ui_assets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "corvane_core/process.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/temp_dir.h"

namespace corvane_desktop::ui_assets {
const Table& fixture_table();
}

namespace {

namespace ui = corvane_desktop::ui_assets;
namespace process = corvane_core::process;
namespace fs = std::filesystem;

std::vector<std::uint8_t> file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string run_ok(const std::vector<std::string>& argv, std::string stdin_data = {}) {
  process::Options options;
  options.stdin_data = std::move(stdin_data);
  auto out = process::run(argv, options);
  EXPECT_TRUE(out.has_value());
  if (!out) return {};
  EXPECT_EQ(out->exit_code, 0) << argv[0] << ": " << out->err;
  return out->out;
}

std::vector<std::string> manifest_keys(const fs::path& manifest) {
  std::vector<std::string> keys;
  std::ifstream in(manifest);
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    keys.push_back(line.front() == '/' ? line : "/" + line);
  }
  return keys;
}

struct TableCase {
  const char* name;
  const ui::Table& (*table)();
  const char* root;  // below the source tree
};

class EmbeddedTable : public ::testing::TestWithParam<TableCase> {};

// Every listed file is in the table, in manifest order, equal to its file
// when read back and when `brotli -d` decodes its bytes; the script sources
// are openssl's digests of the .js files, in the same order.
TEST_P(EmbeddedTable, EntriesAndHashesMatchTheirFiles) {
  const auto& param = GetParam();
  const fs::path root = corvane_testkit::source_path(param.root);
  const fs::path manifest = root / "manifest.txt";
  const ui::Assets assets(param.table());
  if (!fs::exists(manifest)) {
    EXPECT_TRUE(assets.entries().empty()) << "a table without a manifest is empty";
    return;
  }
  const auto keys = manifest_keys(manifest);
  ASSERT_EQ(assets.entries().size(), keys.size());
  corvane_testkit::TempDir temp;
  std::vector<std::string> expected_hashes;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto& entry = assets.entries()[i];
    SCOPED_TRACE(keys[i]);
    EXPECT_EQ(entry.key, keys[i]);
    const fs::path file = root / keys[i].substr(1);
    const auto original = file_bytes(file);
    EXPECT_EQ(assets.get(entry.key), original);
    const fs::path packed = temp.path() / "entry.br";
    std::ofstream(packed, std::ios::binary)
        .write(reinterpret_cast<const char*>(entry.brotli.data()), static_cast<std::streamsize>(entry.brotli.size()));
    const std::string unpacked = run_ok({"/usr/bin/brotli", "-d", "-c", packed.string()});
    EXPECT_EQ(unpacked, std::string(original.begin(), original.end()));
    if (keys[i].ends_with(".js")) {
      const std::string digest = run_ok({"/usr/bin/openssl", "dgst", "-sha256", "-binary", file.string()});
      std::string b64 = run_ok({"/usr/bin/base64", "-w0"}, digest);
      expected_hashes.push_back("'sha256-" + b64 + "'");
    }
  }
  EXPECT_EQ(assets.hashes_for("/index.html"), expected_hashes);
  EXPECT_EQ(assets.hashes_for("/transfer.html"), expected_hashes);
}

INSTANTIATE_TEST_SUITE_P(Tables, EmbeddedTable,
                         ::testing::Values(TableCase{"fixture", &ui::fixture_table, "desktop/tests/ui_fixture"},
                                           TableCase{"product", &ui::product_table, "frontend"}),
                         [](const ::testing::TestParamInfo<TableCase>& table_case) { return std::string(table_case.param.name); });

// Request paths to the entry served and whether it carries the policy.
TEST(UiServe, PathsFindTheirEntryThroughTheFallbacks) {
  struct Case {
    const char* path;
    const char* key;
    const char* type;
  };
  const Case cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/src/main.js", "/src/main.js", "text/javascript"},
      {"/src/main.js/", "/src/main.js", "text/javascript"},  // one trailing "/" dropped
      {"/src/main.js//", "/index.html", "text/html"},        // only one
      {"/src/Main.js", "/index.html", "text/html"},          // keys are case-sensitive
      {"/src%2Fmain.js", "/src/main.js", "text/javascript"}, // decoded before the lookup
      {"/src%2fui%2Fview.js", "/src/ui/view.js", "text/javascript"},
      {"/src/main.j%73", "/src/main.js", "text/javascript"},   // an escape in the last three characters
      {"/src/main.js%2", "/index.html", "text/html"},         // "%" and one digit stay as they are
      {"/%FF", "/index.html", "text/html"},                  // not UTF-8: replacement character, no entry
      {"/nope", "/index.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},            // the "/index.html" fall-back
      {"/docs/", "/docs/index.html", "text/html"},
      {"/transfer", "/transfer.html", "text/html"},
      {"/styles/site.css", "/styles/site.css", "text/css"},
      {"/unlisted.js", "/index.html", "text/html"},          // in the folder, not in the manifest
      {"/../index.html", "/index.html", "text/html"},
  };
  const ui::Assets assets(ui::fixture_table());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto served = assets.serve(c.path);
    ASSERT_TRUE(served.has_value()) << served.error();
    EXPECT_EQ(served->key, c.key);
    EXPECT_EQ(served->content_type, c.type);
    EXPECT_EQ(served->body, assets.get(c.key));
    EXPECT_EQ(served->csp.has_value(), served->key.ends_with(".html"));
  }
}

// The policy of a page: the fixed directives, script-src with one hash per
// script, style-src exactly as configured, connect-src without an HTTP
// origin.
TEST(UiServe, PagePolicyListsEveryScriptHash) {
  const ui::Assets assets(ui::fixture_table());
  const auto served = assets.serve("/");
  ASSERT_TRUE(served.has_value());
  const auto hashes = assets.hashes_for("/index.html");
  ASSERT_EQ(hashes.size(), 2u);
  EXPECT_EQ(*served->csp, "default-src 'self'; script-src 'self' " + hashes[0] + " " + hashes[1] +
                              "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self' ipc:");
  for (const auto& h : hashes) EXPECT_EQ(h.size(), std::string("'sha256-'").size() + 44u) << h;
}

// An entry whose bytes do not decompress is missing: its key falls back, and
// a table whose index page is corrupt serves nothing.
TEST(UiServe, CorruptEntriesCountAsMissing) {
  const auto& fixture = ui::fixture_table();
  const auto good = ui::Assets(fixture).get("/index.html");
  ASSERT_TRUE(good.has_value());
  const auto index = ui::find_entry(fixture, "/index.html");
  ASSERT_TRUE(index.has_value());
  const auto whole = fixture.entries[*index].brotli;
  const std::vector<std::uint8_t> garbage(64, 0xA5);
  const std::vector<std::uint8_t> truncated(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2));
  std::vector<std::uint8_t> trailing(whole.begin(), whole.end());
  trailing.push_back(0);
  const std::vector<const std::vector<std::uint8_t>*> corrupt = {&garbage, &truncated, &trailing};
  for (const auto* bytes : corrupt) {
    const ui::Entry entries[] = {{"/index.html", *bytes}};
    const std::uint32_t seeds[] = {1};
    const std::uint32_t slots[] = {0};
    const ui::Table table{entries, seeds, slots, {}, {}};
    const ui::Assets assets(table);
    EXPECT_FALSE(assets.get("/index.html").has_value());
    EXPECT_FALSE(assets.serve("/").has_value());
  }
}

}  // namespace
