/*
 * Finds, downloads and verifies signed updates. A Builder turns a Config into an Updater and
 * refuses to do so without a usable public key; check asks the endpoints in turn for a release,
 * and download fetches its package into the cache folder, resuming an earlier partial file where
 * the server allows it. Bytes are hashed as they arrive, and a Package is returned only after its
 * signature has been verified. The Package owns its file and deletes it when destroyed, so a
 * caller has to finish with the file while the object lives. A lock on the partial file keeps two
 * downloads of one URL apart while download runs.
 */
#include "corvane_desktop/updater.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "corvane_core/files.h"
#include "corvane_core/json.h"
#include "corvane_core/logging.h"
#include "corvane_core/storage.h"
#include "corvane_core/text.h"
#include "corvane_host_runtime/host_runtime.h"

namespace corvane_desktop::updater {

namespace fs = std::filesystem;
namespace http = corvane_core::http;
namespace json = corvane_core::json;
namespace logging = corvane_core::logging;
namespace minisign = corvane_core::minisign;
namespace hr = corvane_host_runtime::host_runtime;

namespace {

// An unset value and one of only whitespace both come back empty, so callers need a single test
// before falling back to a default.
std::string stored_setting(std::string_view key) {
  auto value = corvane_core::storage::read_state(key);
  if (!value) return {};
  return std::string(corvane_core::text::trim_unicode_whitespace(*value));
}

// download compares its failure text with this one to decide whether to discard the partial file,
// so the wording must come from here in both places.
std::string cap_text(std::uint64_t cap) { return "the package is larger than " + std::to_string(cap) + " bytes"; }

std::string status_text(long status) { return std::to_string(status) + " " + std::string(http::reason_phrase(status)); }

// Ignores case, so an "accept" header in the config keeps a second "Accept" from being added.
bool has_header(const std::vector<http::Header>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const http::Header& h) { return corvane_core::text::eq_ignore_ascii_case(h.name, name); });
}

// The numbers of a dotted version, a missing number read as 0 when compared.
bool dotted_above(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
  // Compares numbers, not text, so 1.10 is above 1.9. For 2.1 against 2.1.0 the shorter one is
  // padded to 2.1.0, and neither is above the other.
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

// The side record of a partly downloaded package.
struct PartRecord {
  std::string url;
  std::string etag;
};

// A missing file, bad JSON or a missing field all give nullopt, which makes download start from
// byte 0. The size that write_part_record stores is not read back.
std::optional<PartRecord> read_part_record(const fs::path& path) {
  auto text = corvane_core::files::read_whole_file(path);
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value) return std::nullopt;
  PartRecord r;
  json::RecordReader reader(*value, "package record");
  reader.required("url", r.url);
  reader.required("etag", r.etag);
  if (!reader.ok()) return std::nullopt;
  return r;
}

void write_part_record(const fs::path& path, const PartRecord& r, std::optional<std::uint64_t> size) {
  json::Json j;
  j["url"] = r.url;
  j["etag"] = r.etag;
  j["size"] = size ? json::Json(*size) : json::Json(nullptr);
  // A record that cannot be written does not stop the download, as it matters only for resuming
  // later.
  if (auto text = json::dump_compact(j)) {
    (void)corvane_core::files::replace_file(path, *text, "." + path.filename().string() + ".tmp");
  }
}

// Reads errno, so it has to be called straight after the failing call, before another call changes
// it.
std::string errno_text(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// The package's SHA-256 and, for a prehashed signature, its BLAKE2b-512,
// fed as the bytes arrive.
struct FileDigests {
  corvane_core::hash::Sha256 sha256{};
  minisign::Blake2b512 blake2b{};
};

class PackageHashers {
 public:
  explicit PackageHashers(bool with_blake2b) : with_blake2b_(with_blake2b) { reset(); }
  // emplace puts a fresh hasher in place of the old one, forgetting the bytes fed so far. blake_
  // stays empty unless the signature needs it, and update and finalize test for that.
  void reset() {
    sha_.emplace();
    if (with_blake2b_) blake_.emplace();
  }
  // Pieces have to come in file order, without gaps or repeats, or the digests will not match the
  // file.
  void update(std::span<const std::uint8_t> piece) {
    sha_->update(piece);
    if (blake_) blake_->update(piece);
  }
  // Feeds the first `length` bytes of the file.
  std::expected<void, std::string> update_from(int fd, std::uint64_t length) {
    std::vector<std::uint8_t> buf(1 << 20);
    for (std::uint64_t at = 0; at < length;) {
      // pread leaves the file offset alone, so where download writes is settled by its own lseek.
      // A result of 0, the file ending before length, counts as a failure; otherwise the loop
      // would not end.
      const ssize_t n = ::pread(fd, buf.data(), std::min<std::uint64_t>(buf.size(), length - at), static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::unexpected(errno_text("cannot read the package"));
      update(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
      at += static_cast<std::uint64_t>(n);
    }
    return {};
  }
  FileDigests finalize() {
    FileDigests d;
    d.sha256 = sha_->finalize();
    // Without a BLAKE2b hasher the field keeps its initial value. verify_file reads it only for a
    // prehashed signature, the same flag by which download chose the hashers.
    if (blake_) d.blake2b = blake_->finalize();
    return d;
  }

 private:
  bool with_blake2b_;
  std::optional<corvane_core::hash::Sha256Hasher> sha_;
  std::optional<minisign::Blake2bHasher> blake_;
};

std::expected<void, std::string> verify_file(int fd, std::uint64_t size, const minisign::PublicKey& key,
                                             const minisign::Signature& sig, const FileDigests& digests) {
  if (sig.prehashed) return minisign::verify(key, sig, digests.blake2b);
  // A signature over the data itself needs all of it at once: the file is
  // mapped (at most MAX_PACKAGE_BYTES), not read into memory.
  if (size == 0) return minisign::verify(key, sig, {});
  // mmap fails for a length of 0, hence the separate empty case before it.
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) return std::unexpected(errno_text("cannot read the package"));
  auto result = minisign::verify(key, sig, std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(map), size));
  ::munmap(map, size);
  return result;
}

// Closes the descriptor on whichever path download returns, which also drops the lock taken on it.
// Copying is barred because two owners would close the same number twice.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// write may take fewer bytes than it was given, so the loop goes on with the rest. On false, errno
// is still that of the failed write, for the caller's errno_text.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// "bytes <first>-<last>/<size>": the first offset.
std::optional<std::uint64_t> content_range_start(const std::string* value) {
  if (value == nullptr) return std::nullopt;
  std::string_view v(*value);
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  const auto dash = v.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto n = corvane_core::text::parse_u64(v.substr(0, dash));
  if (!n) return std::nullopt;
  return *n;
}

// A missing or malformed header means an unknown length, not an error; download then uses the size
// from the feed as its total.
std::optional<std::uint64_t> content_length(const http::Head& head) {
  const std::string* v = head.header("Content-Length");
  if (v == nullptr) return std::nullopt;
  auto n = corvane_core::text::parse_u64(corvane_core::text::trim_unicode_whitespace(*v));
  if (!n) return std::nullopt;
  return *n;
}

}  // namespace

// Prefers the build recorded by the host. Otherwise it cuts the host version at the '+':
// "1.4.2+abc" gives "1.4.2", and with no '+' find returns npos, so the whole text stays.
std::string build_version() {
  if (auto build = hr::HOST_BUILD.get()) return build->version;
  std::string v = hr::host_version();
  return v.substr(0, v.find('+'));
}

// Stored settings win over built-in values. With no stored server the default in Config stays; a
// key found in neither place leaves public_key empty, which Builder::build refuses.
Config configured() {
  Config c;
  if (std::string server = stored_setting("update-server"); !server.empty()) c.server = std::move(server);
  std::string key = stored_setting("update-public-key");
  c.public_key = key.empty() ? std::string(compiled_public_key()) : std::move(key);
  return c;
}

std::string feed_url(std::string_view server) { return "https://" + std::string(server) + "/updates/latest.json"; }

// Has three outcomes: an error for a feed that cannot be read, an empty optional for a readable
// feed without an entry for PLATFORM, and otherwise the Release. Repeated keys refuse the feed,
// whereas parse_versions_manifest keeps them.
std::expected<std::optional<Release>, std::string> parse_feed(std::string_view body) {
  auto value = json::parse(body, json::DuplicateKeys::Refuse);
  if (!value) return std::unexpected("the update feed is not JSON: " + value.error());
  if (!value->is_object()) return std::unexpected(std::string("the update feed is not a JSON object"));
  Release r;
  bool has_platform = false;
  json::RecordReader reader(*value, "update feed");
  reader.required("version", r.version);
  reader.optional("notes", r.notes);
  reader.optional("pub_date", r.pub_date);
  reader.field("platforms", true, [&](const json::Json& platforms) -> json::Expected<void> {
    if (!platforms.is_object()) return std::unexpected(std::string("expected an object"));
    auto entry = platforms.find(std::string(PLATFORM));
    // No entry for this platform is not an error. has_platform carries that out of the lambda, so
    // an absent entry is not mistaken for a release with empty fields.
    if (entry == platforms.end()) return {};
    has_platform = true;
    json::RecordReader e(*entry, std::string(PLATFORM));
    e.required("url", r.url);
    e.required("signature", r.signature);
    e.optional("size", r.size);
    if (!e.ok()) return std::unexpected(*e.error());
    return {};
  });
  if (!reader.ok()) return std::unexpected("the update feed could not be read: " + *reader.error());
  if (r.notes && r.notes->size() > MAX_RELEASE_NOTES_BYTES) {
    return std::unexpected("the update feed could not be read: its notes are longer than " +
                           std::to_string(MAX_RELEASE_NOTES_BYTES) + " bytes");
  }
  if (!has_platform) return std::optional<Release>();
  return std::optional<Release>(std::move(r));
}

// An equal version is not newer, and neither is one when either text fails to parse as a dotted
// version, so by default such a release is not offered.
bool newer_than_current(std::string_view current, const Release& release) {
  auto offered = hr::dotted_version_ordering::parts(release.version);
  auto running = hr::dotted_version_ordering::parts(current);
  if (!offered || !running) return false;
  return dotted_above(*offered, *running);
}

// ---------------------------------------------------------------- Package

Package::Package(fs::path path, std::uint64_t size, corvane_core::hash::Sha256 sha256)
    : path_(std::move(path)), size_(size), sha256_(sha256) {}

// An empty path marks a moved-from object that owns nothing. Errors go into ec and are dropped,
// since a destructor must not throw. Changing ".part" to ".json" gives the record name that
// download uses.
Package::~Package() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove(path_, ec);
  fs::path record = path_;
  fs::remove(record.replace_extension(".json"), ec);
}

// exchange leaves the other path empty, which a plain move of a path does not guarantee; otherwise
// both destructors would remove the same file.
Package::Package(Package&& other) noexcept
    : path_(std::exchange(other.path_, {})), size_(other.size_), sha256_(other.sha256_) {}

Package& Package::operator=(Package&& other) noexcept {
  if (this != &other) {
    // Takes over the path held so far, and its destructor removes that file at the end of the
    // block.
    Package gone(std::move(*this));
    path_ = std::exchange(other.path_, {});
    size_ = other.size_;
    sha256_ = other.sha256_;
  }
  return *this;
}

// ---------------------------------------------------------------- Builder

Builder::Builder(Config config)
    : config_(std::move(config)), endpoints_{feed_url(config_.server)}, current_(build_version()),
      comparison_(newer_than_current) {}

// Replaces the feed URL set by the constructor. The whole list is checked before it is stored, so
// a refusal leaves the earlier endpoints in place.
std::expected<void, std::string> Builder::endpoints(std::vector<std::string> urls) {
  if (urls.empty()) return std::unexpected(std::string("no update endpoint given"));
  for (const auto& url : urls) {
    if (!url.starts_with("https://")) return std::unexpected("bad endpoint " + url + ": not an https URL");
  }
  endpoints_ = std::move(urls);
  return {};
}

Builder& Builder::version_comparator(VersionComparison comparison) {
  comparison_ = std::move(comparison);
  return *this;
}

Builder& Builder::current_version(std::string version) {
  current_ = std::move(version);
  return *this;
}

std::expected<Updater, std::string> Builder::build() const {
  if (config_.public_key.empty()) return std::unexpected(std::string(NO_SIGNING_KEY));
  auto key = minisign::parse_public_key_base64(config_.public_key);
  if (!key) return std::unexpected("the update signing key cannot be used: " + key.error());
  for (const auto& url : endpoints_) {
    if (!url.starts_with("https://")) return std::unexpected("bad endpoint " + url + ": not an https URL");
  }
  Updater u;
  u.config_ = config_;
  u.endpoints_ = endpoints_;
  u.current_ = current_;
  // Calling an empty std::function throws, so a comparator that was cleared is replaced by the
  // default before check can call it.
  u.comparison_ = comparison_ ? comparison_ : VersionComparison(newer_than_current);
  u.key_ = *key;
  return u;
}

// ---------------------------------------------------------------- Updater

fs::path Updater::package_dir() { return corvane_core::storage::cache_dir() / "corvane-desktop" / "updates"; }

// Transport errors, statuses outside 200 to 299 and unreadable feeds move on to the next endpoint.
// A 204 or a readable feed settles the answer, even if it offers nothing, and later endpoints are
// not asked. When none settles it, the last error is returned.
std::expected<std::optional<Release>, std::string> Updater::check() const {
  std::string last_error = "no update endpoint";
  for (const auto& url : endpoints_) {
    http::Request request;
    request.method = "GET";
    request.url = url;
    request.headers = config_.headers;
    if (!has_header(request.headers, "Accept")) request.headers.push_back({"Accept", "application/json"});
    request.timeout = config_.timeout;
    request.proxy = config_.proxy;
    request.body_limit = MAX_FEED_BYTES;
    auto response = http::send(request);
    if (!response) {
      last_error = response.error().kind == http::ErrorKind::TooLarge
                       ? "the update feed is larger than " + std::to_string(MAX_FEED_BYTES) + " bytes"
                       : response.error().message;
      continue;
    }
    if (response->status == 204) return std::optional<Release>();
    if (response->status < 200 || response->status > 299) {
      last_error = "update feed answered HTTP " + status_text(response->status);
      continue;
    }
    auto release = parse_feed(response->body);
    if (!release) {
      last_error = release.error();
      continue;
    }
    if (!*release || !comparison_(current_, **release)) return std::optional<Release>();
    return release;
  }
  return std::unexpected(last_error);
}

// Blocks until the package is complete or has failed. The order matters: parse the signature, lock
// the partial file, hash what is kept of it, stream the rest, then compare the size and verify.
// on_chunk receives the length of each piece, not a running sum, and the count may start over from
// byte 0.
std::expected<Package, std::string> Updater::download(const Release& release, const OnChunk& on_chunk,
                                                      const OnFinish& on_finish) const {
  if (!release.url.starts_with("https://")) return std::unexpected("the package URL is not https: " + release.url);
  const std::uint64_t cap = config_.max_package_bytes;
  if (release.size && *release.size > cap) return std::unexpected(cap_text(cap));
  // Parsed before any transfer because its prehashed flag decides which digests have to be
  // computed while the bytes arrive.
  auto signature = minisign::parse_signature_base64(release.signature);
  if (!signature) return std::unexpected("signature verification failed: " + signature.error());

  const fs::path dir = package_dir();
  if (auto made = corvane_core::files::create_private_dirs(dir); !made) {
    return std::unexpected("cannot make the package folder: " + made.error().to_string());
  }
  if (::chmod(dir.c_str(), corvane_core::files::PRIVATE_DIR_MODE) != 0) return std::unexpected(errno_text("chmod " + dir.string()));
  const auto url_hash = corvane_core::hash::sha256(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(release.url.data()), release.url.size()));
  // Named after the URL's hash, so a later try of the same URL finds its partial file and no
  // character of the URL reaches the file name.
  const std::string name = corvane_core::text::to_hex(url_hash).substr(0, 32);
  const fs::path part = dir / (name + ".part");
  const fs::path record_path = dir / (name + ".json");

  // O_TRUNC is left out because the contents may be resumed and the lock is not yet held.
  // O_NOFOLLOW makes the open fail if the name is a symbolic link.
  FdGuard fd(::open(part.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(errno_text("cannot open " + part.string()));
  // With LOCK_NB a second download of the same URL fails at once instead of waiting. The lock
  // lasts until fd is closed on return.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return std::unexpected(std::string("the package is already being downloaded"));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected("cannot use " + part.string());
  (void)::fchmod(fd.get(), 0600);

  auto discard = [&] {
    std::error_code ec;
    fs::remove(part, ec);
    fs::remove(record_path, ec);
  };

  // What is kept of an earlier try of the same URL, with a strong ETag.
  std::uint64_t have = 0;
  std::string etag;
  // A weak ETag, marked "W/", promises only an equivalent package, not identical bytes, so a tail
  // fetched under it could not be joined to the kept part.
  if (auto rec = read_part_record(record_path); rec && rec->url == release.url && !rec->etag.empty() &&
                                                  !rec->etag.starts_with("W/")) {
    have = static_cast<std::uint64_t>(st.st_size);
    etag = rec->etag;
  }
  if (have == 0 && ::ftruncate(fd.get(), 0) != 0) return std::unexpected(errno_text("cannot write the package"));
  if (have > cap) {
    discard();
    return std::unexpected(cap_text(cap));
  }

  PackageHashers hashers(signature->prehashed);
  // The digests have to cover the whole file: with 600 of 1000 bytes kept, those 600 are hashed
  // here and the other 400 in on_data.
  if (auto fed = hashers.update_from(fd.get(), have); !fed) {
    discard();
    return std::unexpected(fed.error());
  }
  std::optional<std::uint64_t> total;
  auto last_progress = std::chrono::steady_clock::now();
  for (int attempt = 0;; ++attempt) {
    http::Request request;
    request.method = "GET";
    request.url = release.url;
    request.headers = config_.headers;
    if (!has_header(request.headers, "Accept")) request.headers.push_back({"Accept", "application/octet-stream"});
    // With 600 bytes kept this asks for "bytes=600-". If-Range makes the server send the whole
    // package with a 200 when its ETag has changed, instead of the tail of a different file.
    if (have > 0) {
      request.headers.push_back({"Range", "bytes=" + std::to_string(have) + "-"});
      request.headers.push_back({"If-Range", etag});
    }
    request.timeout = DOWNLOAD_STALL_LIMIT;
    request.proxy = config_.proxy;

    std::string failure;
    bool restart = false;
    http::StreamSink sink;
    sink.on_head = [&](const http::Head& head) {
      // Nothing follows the offset asked for, as when the kept file is already complete. The
      // package is then fetched again from byte 0.
      if (head.status == 416 && have > 0) {
        restart = true;
        return false;
      }
      if (head.status < 200 || head.status > 299) {
        failure = "Download request failed with status: " + status_text(head.status);
        return false;
      }
      const auto length = content_length(head);
      if (head.status == 206 && have > 0) {
        // A missing or unreadable Content-Range gives an empty optional, which compares unequal
        // and restarts as well.
        if (content_range_start(head.header("Content-Range")) != have) {
          restart = true;  // resumed elsewhere than asked: start over
          return false;
        }
      } else {
        // The whole package again.
        have = 0;
        // The body begins at byte 0 here, so have, the hashers and the file are set back together;
        // old bytes left in one of them would spoil the digests or the size.
        hashers.reset();
        if (::ftruncate(fd.get(), 0) != 0 || ::lseek(fd.get(), 0, SEEK_SET) != 0) {
          failure = errno_text("cannot write the package");
          return false;
        }
      }
      if (::lseek(fd.get(), static_cast<off_t>(have), SEEK_SET) < 0) {
        failure = errno_text("cannot write the package");
        return false;
      }
      // For a 206 the Content-Length covers only the remainder: 600 kept plus 400 announced gives
      // a total of 1000.
      total = length ? std::optional<std::uint64_t>(have + *length) : release.size;
      if (length && have + *length > cap) {
        failure = cap_text(cap);
        return false;
      }
      const std::string* tag = head.header("ETag");
      // Taken from this answer, so it becomes empty when the server sends none. The record is then
      // removed, as the bytes could not be matched to a package later.
      etag = tag != nullptr ? *tag : std::string();
      if (!etag.empty()) write_part_record(record_path, {release.url, etag}, total);
      else {
        std::error_code ec;
        fs::remove(record_path, ec);
      }
      return true;
    };
    sink.on_data = [&](std::string_view data) {
      // Checked for each piece before it is written, because Content-Length may be missing and the
      // file must not grow past the cap.
      if (have + data.size() > cap) {
        failure = cap_text(cap);
        return false;
      }
      if (!write_all(fd.get(), data)) {
        failure = errno_text("cannot write the package");
        return false;
      }
      have += data.size();
      hashers.update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
      if (on_chunk) on_chunk(data.size(), total);
      const auto now = std::chrono::steady_clock::now();
      if (now - last_progress >= std::chrono::seconds(5)) {
        last_progress = now;
        logging::debug(LOG_TARGET, "package download progress",
                       {{"received", have}, {"total", total ? std::to_string(*total) : std::string("unknown")}});
      }
      return true;
    };
    auto end = http::stream(request, sink);
    // Puts have, hashers, ETag, record and file back to the state of a first download, so the
    // second round sends no Range header.
    if (restart && attempt == 0) {
      have = 0;
      hashers.reset();
      etag.clear();
      std::error_code ec;
      fs::remove(record_path, ec);
      if (::ftruncate(fd.get(), 0) != 0) return std::unexpected(errno_text("cannot write the package"));
      continue;
    }
    if (restart) {
      discard();
      return std::unexpected(std::string("the server does not serve the package from its start"));
    }
    // Looked at before end, since a callback that stopped the stream knows the exact reason. Cap
    // and write failures discard the partial file, while a refused HTTP status keeps it for a
    // later try.
    if (!failure.empty()) {
      if (failure == cap_text(cap) || failure.starts_with("cannot write")) discard();
      return std::unexpected(failure);
    }
    if (!end) {
      // Cut short: what arrived stays for the next download when the server
      // named the package with an ETag.
      if (etag.empty()) discard();
      return std::unexpected("the package download failed: " + end.error().message);
    }
    break;
  }

  // have includes the bytes kept from an earlier try, so this compares the whole file. Without a
  // size in the feed the signature alone decides.
  if (release.size && have != *release.size) {
    discard();
    return std::unexpected("the package holds " + std::to_string(have) + " bytes, the feed announced " +
                           std::to_string(*release.size));
  }
  const FileDigests digests = hashers.finalize();
  // On failure the file and its record go, or the next download would resume from the same bad
  // bytes.
  if (auto verified = verify_file(fd.get(), have, key_, *signature, digests); !verified) {
    discard();
    return std::unexpected(verified.error());
  }
  if (on_finish) on_finish();
  // From here the Package owns the file, still under its ".part" name, along with the record
  // beside it.
  return Package(part, have, digests.sha256);
}

}  // namespace corvane_desktop::updater
