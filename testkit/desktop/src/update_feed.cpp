/*
 * Makes signed update packages and serves them with a JSON feed, and lays out an install root
 * whose program is a small shell script. offer() builds the package, signs it and sets the
 * server's routes; updater_factory() gives updaters the same server's host and the same signer's
 * public key, so the two sides match. Package and installed program share one script generator, so
 * a test can tell which version runs by its output.
 */
#include "corvane_testkit/update_feed.h"

#include <fstream>

#include "corvane_core/process.h"
#include "corvane_testkit/python.h"

namespace corvane_testkit {

namespace fs = std::filesystem;
namespace updater = corvane_desktop::updater;

// The texts are pasted into the script unescaped, so they must hold no single quote or other shell
// syntax. With version 0.0.104 and code 3, --version prints 0.0.104 and exits 3, while any other
// call, even without arguments, logs a start.
std::string program_script(const std::string& version, const std::string& printed, int code) {
  return "#!/bin/sh\nif [ \"$1\" = --version ]; then echo '" + (printed.empty() ? version : printed) + "'; exit " +
         std::to_string(code) + "; fi\necho \"started " + version + " $*\" >> \"$CORVANE_STARTED_LOG\"\n";
}

void make_package(const fs::path& out, const nlohmann::json& members, std::optional<std::size_t> cut) {
  // An absent cut becomes null, which differs from 0: null keeps the whole archive, 0 empties it.
  // The cut is made after the archive is closed, so it leaves a broken gzip stream, not a smaller
  // valid package.
  nlohmann::json job{{"out", out.string()}, {"members", members}, {"cut", cut ? nlohmann::json(*cut) : nlohmann::json()}};
  run_python(R"(
import io, json, sys, tarfile
job = json.load(sys.stdin)
with tarfile.open(job["out"], "w:gz") as t:
    for m in job["members"]:
        info = tarfile.TarInfo(m["name"])
        info.mode = m.get("mode", 0o644)
        kind = m.get("type", "file")
        if kind == "dir":
            info.type = tarfile.DIRTYPE
            t.addfile(info)
        elif kind == "link":
            info.type = tarfile.SYMTYPE
            info.linkname = m["target"]
            t.addfile(info)
        else:
            data = m.get("data", "").encode()
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
if job["cut"] is not None:
    with open(job["out"], "r+b") as f:
        f.truncate(job["cut"])
)",
             job.dump());
}

nlohmann::json good_members(const std::string& version, const std::string& printed, int code) {
  // json::array keeps the outer list an array, while the inner lists of string-keyed pairs become
  // objects. The octal 0755 travels as 493, the same number tarfile expects.
  return nlohmann::json::array(
      {{{"name", "VERSION"}, {"data", version + "\n"}},
       {{"name", "bin"}, {"type", "dir"}, {"mode", 0755}},
       {{"name", "bin/corvane-desktop"}, {"data", program_script(version, printed, code)}, {"mode", 0755}}});
}

TestInstallRoot::TestInstallRoot(const fs::path& dir, const std::string& version) : root{dir} {
  const fs::path bin = root.versions() / (version + "-aaaaaaaaaaaa") / "bin";
  fs::create_directories(bin);
  fs::permissions(root.root, fs::perms::owner_all);
  std::ofstream(bin / "corvane-desktop") << program_script(version);
  std::ofstream(bin.parent_path() / "VERSION") << version << "\n";
  // A file made by ofstream has no execute bit, so without this mode, 0750, the program could not
  // be run.
  fs::permissions(bin / "corvane-desktop", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  // The target is relative and therefore resolves from the folder that holds the link, not from
  // the test's working directory.
  fs::create_directory_symlink("versions/" + version + "-aaaaaaaaaaaa", root.current());
}

std::string TestInstallRoot::current_version() const {
  auto out = corvane_core::process::run({root.current_program().string(), "--version"});
  // Only the first line counts; without a newline, find gives npos and substr keeps the whole
  // output.
  return out && out->exit_code == 0 ? out->out.substr(0, out->out.find('\n')) : "(none)";
}

bool TestInstallRoot::staging_left() const {
  for (const auto& e : fs::directory_iterator(root.versions())) {
    if (e.path().filename().string().starts_with(".staging-")) return true;
  }
  return false;
}

UpdateFeed::UpdateFeed(const fs::path& dir) : dir_(dir), server_(dir), signer_(dir, "feed-signer") {}

void UpdateFeed::offer(const std::string& version, const std::string& feed_path, bool serve_package) {
  const fs::path pkg = dir_ / ("pkg-" + version + ".tar.gz");
  // Made and signed even when serve_package is false, because the feed needs the signature; only
  // the download route is then left unset.
  make_package(pkg, good_members(version));
  UpdateServer::Route p;
  p.file = pkg;
  p.etag = "\"" + version + "\"";
  if (serve_package) server_.set("/pkg/" + version, p);
  UpdateServer::Route f;
  f.content_type = "application/json";
  f.body = nlohmann::json{{"version", version},
                          {"notes", "notes of " + version},
                          {"platforms",
                           {{"linux-x86_64",
                             {{"url", server_.base_url() + "/pkg/" + version}, {"signature", signer_.signature(pkg)}}}}}}
               .dump();
  // Set last, so a client that sees the new feed finds the package route already in place.
  server_.set(feed_path, f);
}

void UpdateFeed::offer_nothing(const std::string& feed_path) {
  UpdateServer::Route none;
  none.status = 204;
  server_.set(feed_path, none);
}

corvane_desktop::update_commands::UpdaterFactory UpdateFeed::updater_factory(std::string current) const {
  updater::Config config;
  config.server = server_.host();
  config.public_key = signer_.public_key_setting();
  // The lambda holds copies of the settings and version, not the feed, and builds a new updater on
  // each call.
  return [config, current] { return updater::Builder(config).current_version(current).build(); };
}

}  // namespace corvane_testkit
