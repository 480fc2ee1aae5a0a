// The updater against a real HTTPS server with a test CA (testkit's
// UpdateServer) and packages signed by minisign: signatures, downloads that
// resume, the update check with its retries, the status record and the
// versions list.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "corvane_core/io/runtime.h"

#include "corvane_core/base64.h"
#include "corvane_core/minisign.h"
#include "corvane_core/storage.h"
#include "corvane_desktop/update_commands.h"
#include "corvane_desktop/updater.h"
#include "corvane_host_core/host_inventory.h"
#include "corvane_host_runtime/host_runtime.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/headless_app.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/minisign_signer.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/test_ca.h"
#include "corvane_testkit/update_server.h"

namespace updater_e2e_test {
namespace {

namespace fs = std::filesystem;
namespace updater = corvane_desktop::updater;
namespace uc = corvane_desktop::update_commands;
namespace minisign = corvane_core::minisign;
using corvane_testkit::MinisignSigner;
using corvane_testkit::ScopedEnv;
using corvane_testkit::TempDir;
using corvane_testkit::UpdateServer;
using namespace std::chrono_literals;

constexpr const char* kBuild = "0.0.103";

// A command's coroutine run to its end on the program's runtime.
template <class T>
T on_runtime(boost::asio::awaitable<T> op) {
  // The future's get() holds the test thread until the coroutine is done and passes on an
  // exception it threw.
  return boost::asio::co_spawn(corvane_core::runtime::shared().executor(), std::move(op), boost::asio::use_future).get();
}

// Reads in binary, so bytes compare exactly. A file that cannot be opened reads as empty text.
std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string b64(const std::string& text) {
  return corvane_core::base64::encode(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The bytes depend on the seed and the size alone, so a run can be repeated. With one seed a
// shorter file is the beginning of a longer one; tests that need unrelated contents pass different
// seeds.
void write_random(const fs::path& p, std::size_t size, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::string bytes(size, '\0');
  for (auto& c : bytes) c = static_cast<char>(rng());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A test's world: the server, a signer, the cache and state folders.
struct World {
  // Comes first because the paths below are built from it; being destroyed last, it also outlives
  // the server that serves files from it.
  TempDir temp;
  ScopedEnv cache{"XDG_CACHE_HOME", (temp.path() / "cache").string()};
  ScopedEnv config{"XDG_CONFIG_HOME", (temp.path() / "config").string()};
  UpdateServer server{temp.path()};
  // Needs the CA file of the server above, so it must stay below it. Without it the updater would
  // not accept the server's certificate.
  ScopedEnv trust{"SSL_CERT_FILE", server.ca_file().string()};
  MinisignSigner signer{temp.path()};

  // The build version is process-wide state, so each World sets it again, whatever an earlier test
  // left there.
  World() { corvane_host_runtime::host_runtime::set_host_build({kBuild, "test"}); }

  updater::Config config_for_server() const {
    updater::Config c;
    c.server = server.host();
    c.public_key = signer.public_key_setting();
    return c;
  }
  // Expects a configuration that builds, since the updater is taken out of the result right after
  // the check. Tests of unusable settings call updater::Builder themselves.
  updater::Updater build(updater::Config c) const {
    auto u = updater::Builder(std::move(c)).build();
    EXPECT_TRUE(u.has_value()) << u.error();
    return std::move(*u);
  }
  updater::Updater build() const { return build(config_for_server()); }

  // A package of `size` random bytes served at /pkg/<name> with an ETag.
  updater::Release package(const std::string& name, std::size_t size, const std::string& etag = "\"v1\"",
                           bool legacy = false) {
    const fs::path file = temp.path() / name;
    write_random(file, size);
    UpdateServer::Route r;
    r.file = file;
    r.etag = etag;
    server.set("/pkg/" + name, r);
    updater::Release rel;
    // One step above kBuild, so the release counts as an update unless a test changes the version.
    rel.version = "0.0.104";
    rel.url = server.base_url() + "/pkg/" + name;
    // Signed over the file as it is now. A test that alters the file afterwards gets a package
    // that no longer matches.
    rel.signature = signer.signature(file, legacy);
    rel.size = size;
    return rel;
  }

  // Replaces the route, so each call changes what the next check sees.
  void feed(const std::string& body, int status = 200) {
    UpdateServer::Route r;
    r.status = status;
    r.body = body;
    r.content_type = "application/json";
    server.set("/updates/latest.json", r);
  }

  // `notes_json` goes into the text as raw JSON: a string needs its quotes, and null can be passed
  // as it is. The release must have its size set, because it is read without a check.
  std::string feed_of(const updater::Release& rel, const std::string& notes_json = "\"Fixes.\"") {
    return R"({"version":")" + rel.version + R"(","notes":)" + notes_json +
           R"(,"pub_date":"2026-12-01T00:00:00Z","platforms":{"linux-x86_64":{"url":")" + rel.url +
           R"(","signature":")" + rel.signature + R"(","size":)" + std::to_string(*rel.size) + "}}}";
  }
};

// ---------------------------------------------------------------- signatures

TEST(UpdateSignatures, MinisignSignaturesAreCheckedWhole) {
  TempDir temp;
  MinisignSigner signer(temp.path(), "one");
  MinisignSigner other(temp.path(), "two");
  const fs::path pkg = temp.path() / "pkg";
  const fs::path second = temp.path() / "second";
  // Same length but different seeds, so a signature of one file can fail on the other through
  // content and not through size.
  write_random(pkg, 100'000, 1);
  write_random(second, 100'000, 2);
  auto key = minisign::parse_public_key_base64(signer.public_key_setting());
  ASSERT_TRUE(key.has_value()) << key.error();

  // Goes the way the signature asks for: a prehashed one is checked against the Blake2b hash of
  // the data, the older kind against the data itself. A parse error comes back as the result, so
  // one table covers both stages.
  auto verify_text = [&](const std::string& sig_file, const std::string& data) -> std::expected<void, std::string> {
    auto sig = minisign::parse_signature_file(sig_file);
    if (!sig) return std::unexpected(sig.error());
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    if (!sig->prehashed) return minisign::verify(*key, *sig, bytes);
    minisign::Blake2bHasher h;
    h.update(bytes);
    return minisign::verify(*key, *sig, h.finalize());
  };
  const std::string data = file_text(pkg);
  std::string flipped = data;
  // Changes a single bit in the middle and keeps the length.
  flipped[5000] ^= 1;
  const std::string ed = signer.signature_file(pkg, false, "the trusted words");
  std::string changed_comment = ed;
  // The new words have the same 17 characters, so the file keeps its shape and just the signature
  // over the comment can notice.
  changed_comment.replace(changed_comment.find("the trusted words"), 17, "the trusted wordz");
  std::string truncated = ed;
  // Starting at size - 2 skips the final newline, so rfind stops at the one before the last line.
  // Adding 20 keeps 19 characters of that line, too few for a signature.
  truncated.erase(truncated.rfind('\n', truncated.size() - 2) + 20);

  // ED signatures cover a hash of the package, Ed ones the package itself, so both kinds get a
  // flipped byte. The case cut to three lines ends at the newline before the fourth line and loses
  // the global signature altogether.
  struct Case {
    const char* what;
    std::string signature;
    std::string data;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"ED accepted", ed, data, nullptr},
      {"Ed accepted", signer.signature_file(pkg, true), data, nullptr},
      {"ED, a flipped package byte", ed, flipped, "signature verification failed: the package does not match its signature"},
      {"Ed, a flipped package byte", signer.signature_file(pkg, true), flipped,
       "signature verification failed: the package does not match its signature"},
      {"a changed trusted comment", changed_comment, data,
       "signature verification failed: the trusted comment does not match its signature"},
      {"another key", other.signature_file(pkg), data, "signature verification failed: the signature was made by another key"},
      {"another file's signature", signer.signature_file(second), data,
       "signature verification failed: the package does not match its signature"},
      {"a truncated line", truncated, data, "the global signature line does not hold a signature"},
      {"cut to three lines", ed.substr(0, ed.rfind('\n', ed.size() - 2) + 1), data, "the signature is cut short"},
  };
  for (const auto& c : cases) {
    auto r = verify_text(c.signature, c.data);
    if (c.error == nullptr) {
      // The key is the first signer's in every case, which is why the signature by `other` has to
      // fail although it matches the data.
      EXPECT_TRUE(r.has_value()) << c.what << ": " << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
    }
  }
}

TEST(UpdateSignatures, UnusableKeySettingsFailTheBuild) {
  TempDir temp;
  MinisignSigner signer(temp.path());
  // minisign prints the key id in hex without leading zeros, so the key file
  // (and its Base64) is a few characters shorter for some keys.
  const std::string good = signer.public_key_setting();
  // Whole Base64 groups of four. The case below that drops one character relies on this, since its
  // length is then no longer a multiple of four.
  ASSERT_EQ(good.size() % 4, 0u);
  std::string key_file = signer.public_key_file();
  // The key line of another algorithm: its first two bytes changed.
  const auto nl = key_file.find('\n');
  // The key line is 56 Base64 characters for 42 bytes: 2 for the algorithm, 8 for the key id and
  // 32 for the key, and 42 / 3 * 4 = 56.
  auto line = corvane_core::base64::decode(std::string_view(key_file).substr(nl + 1, 56));
  ASSERT_TRUE(line.has_value());
  (*line)[1] = 'x';
  // The comment line stays and the key line is encoded anew with the changed byte, so Base64 and
  // length are right and the algorithm alone is wrong.
  const std::string other_alg = b64(key_file.substr(0, nl + 1) + corvane_core::base64::encode(*line) + "\n");

  struct Case {
    const char* what;
    std::string key;
    // Compared as a beginning, since the decoder's own details may follow.
    std::string error_start;
  } cases[] = {
      {"no key", "", std::string(updater::NO_SIGNING_KEY)},
      {"one character short", good.substr(0, good.size() - 1), "the update signing key cannot be used: the key is not Base64"},
      {"bad Base64", "!" + good.substr(1), "the update signing key cannot be used: the key is not Base64"},
      {"another algorithm", other_alg, "the update signing key cannot be used: the key is not an Ed25519 key"},
      {"one line only", b64(key_file.substr(nl + 1)), "the update signing key cannot be used: the key has no untrusted"},
  };
  // The key is checked when the updater is built, so an unusable one shows before any request is
  // made.
  for (const auto& c : cases) {
    updater::Config config;
    config.public_key = c.key;
    auto built = updater::Builder(config).build();
    ASSERT_FALSE(built.has_value()) << c.what;
    EXPECT_TRUE(built.error().starts_with(c.error_start)) << c.what << ": " << built.error();
  }
  updater::Config config;
  config.public_key = good;
  // The counterpart to the table: the unchanged key builds, so the refusals above come from the
  // changes made to it.
  EXPECT_TRUE(updater::Builder(config).build().has_value());
  updater::Builder plain(config);
  // A plain http endpoint is turned down by the builder itself, although the key is good.
  EXPECT_FALSE(plain.endpoints({"http://example.org/updates/latest.json"}).has_value());
}

TEST(UpdateSignatures, TheSettingsNameServerAndKeyAndBlankOnesFallBack) {
  TempDir temp;
  MinisignSigner signer(temp.path());
  auto dir = corvane_core::storage::state_dir();
  ASSERT_TRUE(dir.has_value());
  // A failing ASSERT returns from the test early; the destructor still removes the stored settings
  // then, so later tests do not read them. Error codes keep a file that is not there from
  // throwing.
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove(dir / "update-server", ec);
      fs::remove(dir / "update-public-key", ec);
    }
  } cleanup{*dir};

  struct Case {
    const char* what;
    // A missing file and a file of blanks are separate cases that must both end in the built-in
    // value.
    std::optional<std::string> server, key;  // nullopt: no file
    std::string want_server, want_key;
  } cases[] = {
      {"nothing stored", std::nullopt, std::nullopt, std::string(updater::DEFAULT_UPDATE_SERVER),
       std::string(updater::compiled_public_key())},
      {"blank values", " \n", "\t \n", std::string(updater::DEFAULT_UPDATE_SERVER),
       std::string(updater::compiled_public_key())},
      {"both set, trimmed", "  updates.example.test:8443\n", " " + signer.public_key_setting() + "\n",
       "updates.example.test:8443", signer.public_key_setting()},
  };
  for (const auto& c : cases) {
    // Each setting is removed before it is written, so a case with nothing stored does not see the
    // file of the case before it.
    for (auto [key, value] : {std::pair{"update-server", c.server}, std::pair{"update-public-key", c.key}}) {
      std::error_code ec;
      fs::remove(*dir / key, ec);
      if (value) {
        ASSERT_TRUE(corvane_core::storage::write_state(key, *value).has_value()) << c.what;
      }
    }
    // Asked for again in each case, after the files have changed.
    const updater::Config got = updater::configured();
    EXPECT_EQ(got.server, c.want_server) << c.what;
    EXPECT_EQ(got.public_key, c.want_key) << c.what;
  }
}

// ---------------------------------------------------------------- downloads

TEST(UpdateDownload, VerifiedPackageIsAPrivateFileGoneWithItsHandle) {
  World w;
  const auto rel = w.package("good.tar.gz", 300'000);
  // The last argument asks for the older signature kind, which covers the package bytes directly
  // instead of their hash.
  const auto legacy = w.package("legacy.tar.gz", 200'000, "\"l1\"", true);
  auto u = w.build();
  std::uint64_t chunked = 0;
  bool finished = false;
  // The first callback gets the size of each piece and the total, the second one runs at the end.
  // The pieces must add up to the 300,000 bytes of the package, so none is reported twice or left
  // out.
  auto pkg = u.download(rel, [&](std::size_t n, std::optional<std::uint64_t> total) {
    chunked += n;
    EXPECT_EQ(total, 300'000u);
  }, [&] { finished = true; });
  ASSERT_TRUE(pkg.has_value()) << pkg.error();
  EXPECT_EQ(pkg->size(), 300'000u);
  EXPECT_EQ(chunked, 300'000u);
  EXPECT_TRUE(finished);
  EXPECT_EQ(file_text(pkg->path()), file_text(w.temp.path() / "good.tar.gz"));
  struct stat st {};
  ASSERT_EQ(::stat(pkg->path().c_str(), &st), 0);
  // Readable by its owner alone, and the folder likewise with 0700, so other users of the machine
  // cannot read or swap the package.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(updater::Updater::package_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Follows XDG_CACHE_HOME, which World points into its own folder; so the user's real cache is
  // not touched.
  EXPECT_EQ(pkg->path().parent_path(), w.temp.path() / "cache" / "corvane-desktop" / "updates");
  const auto logged = w.server.requests_for("/pkg/good.tar.gz");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].accept, "application/octet-stream");
  // A first download has no kept part, so it asks for the whole package.
  EXPECT_EQ(logged[0].range, std::nullopt);

  auto legacy_pkg = u.download(legacy);
  EXPECT_TRUE(legacy_pkg.has_value()) << legacy_pkg.error();

  // Copied beforehand, because the handle is moved away and destroyed in the block below, and its
  // file goes with it.
  const fs::path path = pkg->path();
  { auto gone = std::move(*pkg); }
  EXPECT_FALSE(fs::exists(path));
}

TEST(UpdateDownload, CutDownloadResumesWithIfRangeAndVerifies) {
  World w;
  auto rel = w.package("big.tar.gz", 3'000'000);
  UpdateServer::Route cut;
  cut.file = w.temp.path() / "big.tar.gz";
  cut.etag = "\"v1\"";
  // The server stops after 1,000,000 of 3,000,000 bytes, which looks to the client like a lost
  // connection.
  cut.cut_after = 1'000'000;
  w.server.set("/pkg/big.tar.gz", cut);
  auto u = w.build();
  auto first = u.download(rel);
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(first.error().starts_with("the package download failed")) << first.error();
  std::vector<fs::path> parts;
  for (const auto& e : fs::directory_iterator(updater::Updater::package_dir())) {
    if (e.path().extension() == ".part") parts.push_back(e.path());
  }
  ASSERT_EQ(parts.size(), 1u);
  // Everything received before the cut stays on disk, to the byte; the resume builds on that
  // length.
  EXPECT_EQ(fs::file_size(parts[0]), 1'000'000u);

  cut.cut_after.reset();
  w.server.set("/pkg/big.tar.gz", cut);
  auto second = u.download(rel);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(file_text(second->path()), file_text(w.temp.path() / "big.tar.gz"));
  const auto logged = w.server.requests_for("/pkg/big.tar.gz");
  ASSERT_EQ(logged.size(), 2u);
  // Bytes 0 to 999,999 are kept, so the next one wanted is number 1,000,000.
  EXPECT_EQ(logged[1].range, "bytes=1000000-");
  // If-Range carries the ETag of the kept part. The server answers 206 with the rest if it still
  // matches, and otherwise sends the whole package, so parts of two different files are not
  // joined.
  EXPECT_EQ(logged[1].if_range, "\"v1\"");
  EXPECT_EQ(logged[1].status, 206);
  // 1,000,000 and then 2,000,000 bytes: nothing was sent a second time.
  EXPECT_EQ(logged[0].sent + logged[1].sent, 3'000'000u);
}

TEST(UpdateDownload, NewETagOr416StartsOverAndOversizeIsRefused) {
  World w;
  auto rel = w.package("p.tar.gz", 2'000'000);
  UpdateServer::Route r;
  r.file = w.temp.path() / "p.tar.gz";
  r.etag = "\"v1\"";
  r.cut_after = 500'000;
  w.server.set("/pkg/p.tar.gz", r);
  auto u = w.build();
  // Leaves a part of 500,000 bytes with the ETag "v1" for the next download to find.
  ASSERT_FALSE(u.download(rel).has_value());
  // The server's package changed (a new ETag): If-Range gives the whole of it.
  r.cut_after.reset();
  r.etag = "\"v2\"";
  w.server.set("/pkg/p.tar.gz", r);
  auto again = u.download(rel);
  ASSERT_TRUE(again.has_value()) << again.error();
  { auto drop = std::move(*again); }
  auto logged = w.server.requests_for("/pkg/p.tar.gz");
  ASSERT_EQ(logged.size(), 2u);
  // 200 and not 206, so the client has to drop its 500,000 kept bytes. Appending the answer to
  // them would give 2,500,000 bytes and a failed signature.
  EXPECT_EQ(logged[1].status, 200);
  EXPECT_EQ(logged[1].sent, 2'000'000u);

  // A kept part as long as the package: 416, then the whole package.
  auto rel2 = w.package("q.tar.gz", 100'000);
  r.file = w.temp.path() / "q.tar.gz";
  r.etag = "\"q\"";
  // One byte short of the package, so the download fails and leaves a part of 99,999 bytes.
  r.cut_after = 100'000 - 1;
  w.server.set("/pkg/q.tar.gz", r);
  ASSERT_FALSE(u.download(rel2).has_value());
  // Pad the kept part to the full length so the resume asks past the end.
  for (const auto& e : fs::directory_iterator(updater::Updater::package_dir())) {
    // The part grows to 100,000 bytes, padded with a zero byte. The resume then asks from byte
    // 100,000, one past the last, which is 99,999, and the server has nothing to send.
    if (e.path().extension() == ".part") fs::resize_file(e.path(), 100'000);
  }
  r.cut_after.reset();
  w.server.set("/pkg/q.tar.gz", r);
  auto after_416 = u.download(rel2);
  ASSERT_TRUE(after_416.has_value()) << after_416.error();
  { auto drop = std::move(*after_416); }
  logged = w.server.requests_for("/pkg/q.tar.gz");
  ASSERT_EQ(logged.size(), 3u);
  // Requests two and three both belong to the single download call above: the client gets over a
  // 416 by itself, without an error to its caller.
  EXPECT_EQ(logged[1].status, 416);
  // The retry asks without a range, so the padded part plays no role in the new file.
  EXPECT_EQ(logged[2].range, std::nullopt);

  // Over the cap: by Content-Length, by a chunked body, by the feed's size.
  auto capped = w.config_for_server();
  // A cap below the 1,500,000 bytes of the package used next, and low enough to keep the test
  // quick.
  capped.max_package_bytes = 1'000'000;
  auto small = w.build(capped);
  const std::string cap = "the package is larger than 1000000 bytes";
  auto big = w.package("big.tar.gz", 1'500'000);
  auto by_length = small.download(big);
  ASSERT_FALSE(by_length.has_value());
  EXPECT_EQ(by_length.error(), cap);
  UpdateServer::Route chunked;
  chunked.file = w.temp.path() / "big.tar.gz";
  chunked.chunked = true;
  w.server.set("/pkg/big.tar.gz", chunked);
  // With no size in the feed and no Content-Length in a chunked answer, counting the bytes as they
  // arrive is the one way left to notice the cap.
  big.size.reset();
  auto by_body = small.download(big);
  ASSERT_FALSE(by_body.has_value());
  EXPECT_EQ(by_body.error(), cap);
  // The size is back in the release, while the route still sends a chunked body without a length.
  big.size = 1'500'000;
  auto by_feed = small.download(big);
  ASSERT_FALSE(by_feed.has_value());
  EXPECT_EQ(by_feed.error(), cap);
  // Parts are kept for resuming after a lost connection. A package over the cap would be refused
  // again, so keeping its part would just fill the disk.
  for (const auto& e : fs::directory_iterator(updater::Updater::package_dir())) {
    EXPECT_NE(e.path().extension(), ".part") << "a refused package was kept: " << e.path();
  }
}

TEST(UpdateDownload, RefusedPackagesAreDeletedAndNeverResumed) {
  World w;
  auto u = w.build();
  auto rel = w.package("t.tar.gz", 400'000);
  // The served package is changed after signing.
  std::string bytes = file_text(w.temp.path() / "t.tar.gz");
  // Flips one bit and leaves the length alone, so the size still agrees with the feed and the
  // signature has to catch it.
  bytes[1234] ^= 0x40;
  std::ofstream(w.temp.path() / "t.tar.gz", std::ios::binary) << bytes;
  auto tampered = u.download(rel);
  ASSERT_FALSE(tampered.has_value());
  EXPECT_EQ(tampered.error(), "signature verification failed: the package does not match its signature");
  // The folder holds neither a package nor a part, so the refused bytes cannot be picked up later.
  EXPECT_TRUE(fs::is_empty(updater::Updater::package_dir()));
  auto again = u.download(rel);
  ASSERT_FALSE(again.has_value());
  // A resume would start from the refused bytes and could not verify even after the server's file
  // was put right; the second try therefore asks for everything.
  EXPECT_EQ(w.server.requests_for("/pkg/t.tar.gz").back().range, std::nullopt);

  auto missing = rel;
  // No route is set for this path, so the server answers 404.
  missing.url = w.server.base_url() + "/pkg/none.tar.gz";
  auto not_found = u.download(missing);
  ASSERT_FALSE(not_found.has_value());
  EXPECT_EQ(not_found.error(), "Download request failed with status: 404 Not Found");

  auto plain = rel;
  // Nothing needs to listen on this port: the error names the scheme and not a failed connection,
  // so the URL is checked before connecting.
  plain.url = "http://127.0.0.1:1/pkg/t.tar.gz";
  auto refused = u.download(plain);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "the package URL is not https: http://127.0.0.1:1/pkg/t.tar.gz");
}

// ---------------------------------------------------------------- status and notes

TEST(UpdateStatus, StatesPublishTheirInventoryWordsAndJsonHasSixKeys) {
  corvane_host_runtime::host_runtime::set_host_build({kBuild, "test"});
  // A slot of its own, apart from the one behind get_update_status(), which earlier tests may have
  // filled.
  uc::StatusSlot fresh;
  EXPECT_FALSE(fresh.get().has_value());
  const auto idle = uc::status_in("idle");
  // Compared as text, so the order of the keys counts, and so does writing an empty value as null
  // instead of leaving its key out.
  EXPECT_EQ(uc::to_json(idle).dump(),
            R"({"current":"0.0.103","latest":null,"notes":null,"state":"idle","error":null,"package_managed":true})");

  namespace inv = corvane_host_core::host_inventory;
  struct Case {
    const char* state;
    std::optional<std::string> latest;
    std::optional<std::pair<std::string, std::string>> published;  // nullopt: left as it was
  } cases[] = {
      {"up-to-date", std::nullopt, std::pair<std::string, std::string>{"current", ""}},
      {"available", "0.0.104", std::pair<std::string, std::string>{"available", "0.0.104"}},
      {"downloading", std::nullopt, std::pair<std::string, std::string>{"installing", ""}},
      {"checking", "9.9.9", std::nullopt},
      {"error", "9.9.9", std::nullopt},
      {"idle", "9.9.9", std::nullopt},
  };
  for (const auto& c : cases) {
    // A value that no state publishes. If it is still there after set_status(), that state wrote
    // nothing to the inventory.
    inv::set_update_state("marker", "before");
    // Three states carry 9.9.9 without publishing it, so a set_status() that passed on each
    // version it was given would fail here.
    auto s = uc::status_in(c.state);
    s.latest = c.latest;
    uc::set_status(s);
    const auto now = inv::process_state().update_state();
    ASSERT_TRUE(now.has_value());
    // For "available" the pair must read available and 0.0.104; for "checking" value_or falls back
    // to the marker pair, which must be untouched.
    EXPECT_EQ(*now, c.published.value_or(std::pair<std::string, std::string>{"marker", "before"})) << c.state;
    EXPECT_EQ(uc::get_update_status(), s) << c.state;
  }
}

TEST(UpdateStatus, ReleaseNotesAreTrimmedWithAFallback) {
  corvane_host_runtime::host_runtime::set_host_build({kBuild, "test"});
  // The second case mixes ASCII blanks with a no-break space and an em space; all of them are
  // trimmed, so notes that merely look empty get the fallback text too.
  struct Case {
    std::string notes;
    std::string body;
  } cases[] = {
      {"  # Notes\n- one\n\n", "# Notes\n- one"},
      {" \n\t\u00a0\u2003", std::string(uc::NO_RELEASE_NOTES)},
      {"", std::string(uc::NO_RELEASE_NOTES)},
  };
  for (const auto& c : cases) EXPECT_EQ(uc::release_notes_body(c.notes), c.body);
  const auto whats_new = uc::get_whats_new();
  EXPECT_EQ(whats_new.version, kBuild);
  EXPECT_TRUE(whats_new.body.starts_with("# Corvane Desktop")) << whats_new.body;
  // The keys keep the order they are written in. Sorted by name, the body would come before the
  // version.
  EXPECT_EQ(uc::to_json(whats_new).begin().key(), "version");
}

// ---------------------------------------------------------------- check

uc::UpdaterFactory factory_of(const World& w) {
  // Copied into the factory, which then no longer depends on the World, and each call builds a
  // fresh updater from it.
  const auto config = w.config_for_server();
  return [config] { return updater::Builder(config).build(); };
}

// Gives the commands an application without a window, with its data in the folder passed in.
corvane_desktop::app::App test_app(const fs::path& dir) {
  return corvane_desktop::app::App(std::make_shared<corvane_testkit::HeadlessMainThread>(), dir);
}

TEST(UpdateCheck, RetriesTwiceWithGrowingWaitsThenReportsTheThirdAttempt) {
  World w;
  const auto rel = w.package("c.tar.gz", 1000);
  UpdateServer::Route feed;
  feed.body = w.feed_of(rel);
  // The first two requests are answered with 503 and the third with the feed, so success needs
  // exactly the third attempt.
  feed.fail_times = 2;
  feed.fail_status = 503;
  w.server.set("/updates/latest.json", feed);
  // Started before the check, so that it sees the warnings of the first attempts.
  corvane_testkit::LogCapture logs;
  auto app = test_app(w.temp.path() / "data");
  auto status = on_runtime(uc::check_for_updates(app, factory_of(w)));
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(status->state, "available");
  EXPECT_EQ(status->latest, "0.0.104");
  EXPECT_EQ(status->notes, "Fixes.");
  const auto warns = logs.with_message("update check attempt failed");
  // One warning for each failed attempt and none for the third, which succeeded.
  ASSERT_EQ(warns.size(), 2u) << logs.dump();
  EXPECT_EQ(*warns[0].field("attempt"), "1");
  EXPECT_EQ(*warns[1].field("attempt"), "2");
  EXPECT_EQ(*warns[0].field("error"), "update feed answered HTTP 503 Service Unavailable");
  auto available = logs.find("update check: available");
  ASSERT_TRUE(available.has_value());
  EXPECT_EQ(*available->field("attempt"), "3");
  EXPECT_EQ(*available->field("current"), kBuild);
  const auto logged = w.server.requests_for("/updates/latest.json");
  ASSERT_EQ(logged.size(), 3u);
  // 0.75 s, then 1.5 s: each wait shorter than the next one would be.
  EXPECT_GE(logged[1].at - logged[0].at, 0.75);
  // The server notes when each request arrives, so the time for the answer counts in as well. Each
  // upper bound leaves 0.75 s for it: 1.5 after a wait of 0.75, and 2.25 after one of 1.5.
  EXPECT_LT(logged[1].at - logged[0].at, 1.5);
  EXPECT_GE(logged[2].at - logged[1].at, 1.5);
  EXPECT_LT(logged[2].at - logged[1].at, 2.25);
  // The command returns the same record that it stores for later readers.
  EXPECT_EQ(uc::get_update_status(), *status);
}

TEST(UpdateCheck, OutcomesOfTheFeed) {
  World w;
  const auto rel = w.package("o.tar.gz", 1000);
  auto app = test_app(w.temp.path() / "data");
  // Reads the World's settings and builds a new updater on each call, so a changed feed or
  // environment shows in the next check.
  auto check = [&] { return on_runtime(uc::check_for_updates(app, factory_of(w))); };
  namespace inv = corvane_host_core::host_inventory;

  // 204 is the server's way of saying that there is no release, so it is an answer and not a
  // failure to retry.
  w.feed("", 204);
  auto none = check();
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->state, "up-to-date");
  EXPECT_EQ(inv::process_state().update_state(), (std::pair<std::string, std::string>{"current", ""}));

  auto running = rel;
  // The offered version equals the running one, which is not newer.
  running.version = kBuild;
  w.feed(w.feed_of(running));
  EXPECT_EQ(check()->state, "up-to-date");

  // 0.0.200 would be newer, but it has no package for this platform, so to the user there is no
  // update.
  w.feed(R"({"version":"0.0.200","platforms":{"darwin-aarch64":{"url":"https://x/y","signature":"z"}}})");
  EXPECT_EQ(check()->state, "up-to-date");

  w.feed(w.feed_of(rel, "null"));
  auto no_notes = check();
  EXPECT_EQ(no_notes->state, "available");
  // A null becomes no notes at all, which is different from an empty text.
  EXPECT_EQ(no_notes->notes, std::nullopt);
  EXPECT_EQ(inv::process_state().update_state(), (std::pair<std::string, std::string>{"available", "0.0.104"}));

  // A repeated key refuses the feed; three failures make "error" with the
  // third text, and the command still succeeds.
  w.feed(R"({"version":"0.0.104","version":"0.0.105","platforms":{}})");
  corvane_testkit::LogCapture logs;
  auto failed = check();
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->state, "error");
  ASSERT_TRUE(failed->error.has_value());
  EXPECT_NE(failed->error->find("duplicate"), std::string::npos) << *failed->error;
  // Three here, against two in the retry test, because the last attempt failed too.
  EXPECT_EQ(logs.count("update check attempt failed"), 3u);
  auto gave_up = logs.find("update check failed after retries");
  ASSERT_TRUE(gave_up.has_value());
  EXPECT_EQ(*gave_up->field("attempts"), "3");

  // A server whose certificate another CA signed.
  TempDir other_dir;
  corvane_testkit::TestCa other(other_dir.path(), "Another CA");
  // Takes the place of the World's CA file until the end of the test, so the server's certificate
  // no longer has a trusted issuer.
  ScopedEnv distrust("SSL_CERT_FILE", other.ca_file().string());
  // The feed is a good one again, so the error that follows comes from the certificate and not
  // from the repeated key.
  w.feed(w.feed_of(rel));
  auto untrusted = check();
  ASSERT_TRUE(untrusted.has_value());
  EXPECT_EQ(untrusted->state, "error");
}

TEST(UpdateCheck, NoSigningKeyFailsTheCommandAndLeavesError) {
  World w;
  auto app = test_app(w.temp.path() / "data");
  auto config = w.config_for_server();
  // Everything else stays usable, so the missing key is the sole reason to fail.
  config.public_key.clear();
  auto failed = on_runtime(
      uc::check_for_updates(app, [config] { return updater::Builder(config).build(); }));
  // A feed that fails three times still gives a successful command with the state "error". Here
  // the updater itself cannot be built, and the command fails as well as storing that state.
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), updater::NO_SIGNING_KEY);
  const auto status = uc::get_update_status();
  EXPECT_EQ(status.state, "error");
  EXPECT_EQ(status.error, std::string(updater::NO_SIGNING_KEY));
  // No request reached the server: without a key nothing could be verified, so the feed is not
  // even asked for.
  EXPECT_TRUE(w.server.requests().empty());
}

TEST(UpdateCheck, FeedEdgeCases) {
  struct Case {
    const char* what;
    std::string body;
    bool ok;
    // Separates two outcomes that both parse: a release for this platform, or a valid feed that
    // has none. "other platforms only" is the second kind, with ok true and has_release false.
    bool has_release;
  } cases[] = {
      {"full", R"({"version":"1.2.3","notes":"n","pub_date":"d","platforms":{"linux-x86_64":{"url":"https://a/b","signature":"s","size":5}}})", true, true},
      {"no notes or date", R"({"version":"1.2.3","platforms":{"linux-x86_64":{"url":"https://a/b","signature":"s"}}})", true, true},
      {"other platforms only", R"({"version":"1.2.3","platforms":{"linux-aarch64":{"url":"u","signature":"s"}}})", true, false},
      {"no platforms", R"({"version":"1.2.3"})", false, false},
      {"no signature", R"({"version":"1.2.3","platforms":{"linux-x86_64":{"url":"https://a/b"}}})", false, false},
      {"a repeated platform", R"({"version":"1","platforms":{"linux-x86_64":{"url":"a","signature":"s"},"linux-x86_64":{"url":"b","signature":"s"}}})", false, false},
      {"not an object", R"([1,2])", false, false},
      {"trailing text", R"({"version":"1","platforms":{}} x)", false, false},
  };
  for (const auto& c : cases) {
    auto r = updater::parse_feed(c.body);
    EXPECT_EQ(r.has_value(), c.ok) << c.what;
    // The inner optional can be looked at only when parsing succeeded.
    if (r && c.ok) {
      EXPECT_EQ(r->has_value(), c.has_release) << c.what;
    }
  }
  struct Order {
    const char* offered;
    bool newer;
  } order[] = {{"0.0.104", true}, {"0.0.103", false}, {"0.0.102", false}, {"0.1", true},
               {"0.0.103.1", true}, {"0.0.103+build", false}, {"1.0.0", true}, {"x.y", false}};
  for (const auto& o : order) {
    updater::Release rel;
    rel.version = o.offered;
    EXPECT_EQ(updater::newer_than_current("0.0.103", rel), o.newer) << o.offered;
  }
}

// The feed and the versions list are read only up to their caps, however
// much the server would send, and release notes beyond theirs refuse the
// document.
TEST(UpdateBounds, FeedsAndVersionListsBeyondTheirCapsAreRefusedUnread) {
  World w;
  constexpr std::uint64_t kGiB = 1ull << 30;
  // The client gives up before the server is done, so the server may log the request a little
  // later; hence the waiting. The last entry for the path is the one just made. A request that
  // never shows up gives false.
  const auto sent_at_most = [&](const std::string& path, std::uint64_t bytes) {
    std::uint64_t sent = 0;
    const bool logged = corvane_testkit::eventually([&] {
      const auto seen = w.server.requests_for(path);
      if (seen.empty()) return false;
      sent = seen.back().sent;
      return true;
    });
    return logged && sent <= bytes;
  };
  // With a length the client can refuse from the header; a chunked answer gives no warning and has
  // to be counted while it is read.
  for (const bool chunked : {true, false}) {
    SCOPED_TRACE(chunked ? "chunked" : "with its length");
    UpdateServer::Route endless;
    // The notes text is opened and then filled with 1 GiB of generated bytes, so a reader that
    // waited for the end of the document would take in all of it.
    endless.body = R"({"version":"9.9.9","notes":")";
    endless.generated_bytes = kGiB;
    endless.chunked = chunked;
    endless.content_type = "application/json";
    w.server.set("/updates/latest.json", endless);
    auto checked = w.build().check();
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), "the update feed is larger than 4194304 bytes");
    // 64 MiB is far above the 4 MiB cap because the server can hand bytes to the network buffers
    // before it notices that the client has gone. It is still a sixteenth of the 1 GiB on offer.
    EXPECT_TRUE(sent_at_most("/updates/latest.json", 64ull << 20));

    w.server.set("/updates/versions.json", endless);
    auto listed = on_runtime(uc::list_versions_from(uc::versions_url(w.server.host())));
    ASSERT_FALSE(listed.has_value());
    // The versions list has the same cap as the feed, but its error also names the URL.
    EXPECT_EQ(listed.error(), "error decoding response body from " + uc::versions_url(w.server.host()) +
                                  ": the response body is larger than 4194304 bytes");
    EXPECT_TRUE(sent_at_most("/updates/versions.json", 64ull << 20));
  }

  // A feed of exactly the cap is read; notes of exactly theirs are taken.
  const auto feed_of = [](std::size_t notes, std::size_t total) {
    // The "pad" key fills the document with the letter p up to exactly `total` bytes. `total` must
    // be at least the length of head and tail together, or the unsigned subtraction wraps around
    // to a huge count.
    std::string head = R"({"version":"9.9.9","notes":")" + std::string(notes, 'n') +
                       R"(","platforms":{"linux-x86_64":{"url":"https://a/b","signature":"s"}},"pad":")";
    const std::string tail = "\"}";
    return head + std::string(total - head.size() - tail.size(), 'p') + tail;
  };
  w.feed(feed_of(updater::MAX_RELEASE_NOTES_BYTES, updater::MAX_FEED_BYTES));
  auto whole = w.build().check();
  ASSERT_TRUE(whole.has_value()) << whole.error();
  ASSERT_TRUE(whole->has_value());
  EXPECT_EQ((*whole)->notes->size(), updater::MAX_RELEASE_NOTES_BYTES);
  // One byte more than the feed that was just accepted, so the cap itself is still allowed.
  w.feed(feed_of(updater::MAX_RELEASE_NOTES_BYTES, updater::MAX_FEED_BYTES + 1));
  auto over = w.build().check();
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "the update feed is larger than 4194304 bytes");
  // The document has 2,097,152 bytes, under the feed's cap of 4,194,304, while the notes have
  // 1,048,577. So the limit on the notes is the one that refuses it.
  w.feed(feed_of(updater::MAX_RELEASE_NOTES_BYTES + 1, 2 << 20));
  auto long_notes = w.build().check();
  ASSERT_FALSE(long_notes.has_value());
  EXPECT_EQ(long_notes.error(), "the update feed could not be read: its notes are longer than 1048576 bytes");

  UpdateServer::Route versions;
  // Also a single byte over, in a list that is otherwise well formed and far below its own cap.
  // One entry with such notes refuses the whole list.
  versions.body = R"({"versions":[{"version":"1.0.0","pub_date":"d","notes":")" +
                  std::string(updater::MAX_RELEASE_NOTES_BYTES + 1, 'n') + R"(","platforms":{}}]})";
  versions.content_type = "application/json";
  w.server.set("/updates/versions.json", versions);
  auto listed = on_runtime(uc::list_versions_from(uc::versions_url(w.server.host())));
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error(), "error decoding response body from " + uc::versions_url(w.server.host()) +
                                ": the notes of 1.0.0 are longer than 1048576 bytes");
}

// ---------------------------------------------------------------- versions

TEST(UpdateVersions, ManifestReadingAndTheFirstFive) {
  // Entry 0 is version 0.0.100 with the date d0, entry 6 is 0.0.106 with d6; the numbers show
  // later whether the order was kept.
  auto entry = [](int i) {
    return R"({"version":"0.0.)" + std::to_string(100 + i) + R"(","pub_date":"d)" + std::to_string(i) +
           R"(","notes":"n","platforms":{"linux-x86_64":{"installer_url":"https://x/)" + std::to_string(i) + R"("}}})";
  };
  std::string seven = R"({"versions":[)";
  for (int i = 0; i < 7; ++i) seven += (i ? "," : "") + entry(i);
  seven += "]}";

  struct Case {
    const char* what;
    std::string body;
    // One unusable entry refuses the whole manifest: the case with missing notes has a good first
    // entry and still gives nothing. Unknown keys are passed over, and a record written as an
    // array is read by position.
    std::optional<std::size_t> count;  // nullopt: refused
  } cases[] = {
      {"seven entries", seven, 7},
      {"empty", R"({"versions":[]})", 0},
      {"a missing notes", R"({"versions":[{"version":"1","pub_date":"d","notes":"n","platforms":{}},{"version":"2","pub_date":"d","platforms":{}}]})", std::nullopt},
      {"extra keys", R"({"versions":[{"version":"1","pub_date":"d","notes":"n","platforms":{},"x":1}],"more":true})", 1},
      {"array records", R"({"versions":[["1","d","n",{"linux-x86_64":["https://x"]}]]})", 1},
      {"a repeated key", R"({"versions":[{"version":"1","version":"2","pub_date":"d","notes":"n","platforms":{}}]})", std::nullopt},
      {"null for a string", R"({"versions":[{"version":null,"pub_date":"d","notes":"n","platforms":{}}]})", std::nullopt},
      {"trailing text", R"({"versions":[]} [])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = uc::parse_versions_manifest(c.body);
    // The error is added to the message only when there is one, since reading it from a good
    // result is not allowed.
    ASSERT_EQ(m.has_value(), c.count.has_value()) << c.what << (m ? "" : ": " + m.error());
    if (m) {
      EXPECT_EQ(m->versions.size(), *c.count) << c.what;
    }
  }
  auto repeated_platform = uc::parse_versions_manifest(
      R"({"versions":[{"version":"1","pub_date":"d","notes":"n","platforms":{"a":{"installer_url":"first"},"a":{"installer_url":"later"}}}]})");
  ASSERT_TRUE(repeated_platform.has_value()) << repeated_platform.error();
  // A platform named twice is accepted and the later entry wins, whereas a repeated field such as
  // "version" refuses the manifest.
  EXPECT_EQ(repeated_platform->versions[0].platforms.at("a").installer_url, "later");
  auto arrays = uc::parse_versions_manifest(R"({"versions":[["1","d","n",{"linux-x86_64":["https://x"]}]]})");
  // A record read from an array is written back as an object with its keys, so readers see one
  // form whatever the server used.
  EXPECT_EQ(uc::to_json(arrays->versions[0]).dump(),
            R"({"version":"1","pub_date":"d","notes":"n","platforms":{"linux-x86_64":{"installer_url":"https://x"}}})");

  World w;
  UpdateServer::Route r;
  r.body = seven;
  r.content_type = "application/json";
  w.server.set("/updates/versions.json", r);
  auto listed = on_runtime(uc::list_versions_from(uc::versions_url(w.server.host())));
  ASSERT_TRUE(listed.has_value()) << listed.error();
  // The manifest parser above returned all seven entries; the limit of five is applied by the
  // listing.
  ASSERT_EQ(listed->size(), 5u);
  // 0.0.100 to 0.0.104: the first five in the server's order, with no sorting by version.
  for (int i = 0; i < 5; ++i) EXPECT_EQ((*listed)[i].version, "0.0." + std::to_string(100 + i));
  w.server.remove("/updates/versions.json");
  auto missing = on_runtime(uc::list_versions_from(uc::versions_url(w.server.host())));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "versions.json HTTP 404 Not Found");
}

TEST(UpdateVersions, SilentServerFailsAfterTwentySeconds) {
  World w;
  UpdateServer::Route r;
  // The server accepts the request and never answers, so nothing but the client's own time limit
  // can end the call.
  r.silent = true;
  w.server.set("/updates/versions.json", r);
  const auto start = std::chrono::steady_clock::now();
  auto listed = on_runtime(uc::list_versions_from(uc::versions_url(w.server.host())));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(listed.has_value());
  // The lower bound shows that the call really waited and did not fail at once for another reason.
  // A second of slack allows for the timer.
  EXPECT_GE(took, 19s);
  // Twice the expected wait leaves room for a slow machine, yet a second full attempt after the
  // first would break it.
  EXPECT_LT(took, 40s);
}

}  // namespace
}  // namespace updater_e2e_test
