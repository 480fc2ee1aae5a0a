/*
 * Runs the Python script update_server.py as a child process and steers it through files in one
 * shared folder. Each change to the route table rewrites routes.json there in full, and the
 * requests are read back from requests.log on demand. The constructor needs a fixed order: folder,
 * CA files, first routes.json, child, and last the port the child prints. The destructor closes
 * the child's stdin and waits for it for a limited time.
 */
#include "corvane_testkit/update_server.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "corvane_testkit/child_process.h"
#include "corvane_testkit/python.h"

namespace corvane_testkit {

namespace fs = std::filesystem;

namespace {
fs::path make_server_folder(const fs::path& dir) {
  fs::path folder = dir / "update-server";
  fs::create_directories(folder);
  return folder;
}
}  // namespace

// ca_ is built from folder_, so folder_ has to stay declared before ca_ in the class.
UpdateServer::UpdateServer(const fs::path& dir) : folder_(make_server_folder(dir)), ca_(folder_, "Corvane Update Test CA") {
  // Written before the spawn, so routes.json already exists, as an empty object, when the script
  // starts.
  write_routes();
  auto child = corvane_core::process::Child::spawn({python(), source_path("testkit/scripts/update_server.py").string(),
                                                    folder_.string(), ca_.cert_file().string(), ca_.key_file().string()});
  if (!child) throw std::runtime_error("update server: " + child.error().to_string());
  child_ = std::make_unique<corvane_core::process::Child>(std::move(*child));
  // The first line of the child's output is the port in decimal. Other text makes std::stoi throw,
  // and no line within 20 seconds counts as a failed start.
  auto line = child_->read_line(std::chrono::seconds(20));
  if (!line) throw std::runtime_error("update server: no port");
  port_ = static_cast<std::uint16_t>(std::stoi(*line));
}

UpdateServer::~UpdateServer() {
  if (child_) {
    child_->close_stdin();
    (void)child_->wait(std::chrono::seconds(5));
  }
}

void UpdateServer::set(const std::string& path, Route route) {
  routes_[path] = std::move(route);
  write_routes();
}

void UpdateServer::remove(const std::string& path) {
  routes_.erase(path);
  write_routes();
}

std::string UpdateServer::host() const { return "127.0.0.1:" + std::to_string(port_); }

void UpdateServer::write_routes() const {
  nlohmann::json all = nlohmann::json::object();
  for (const auto& [path, r] : routes_) {
    nlohmann::json j;
    j["status"] = r.status;
    // Optional fields get a key only when set, which keeps "unset" apart from zero: a cut_after of
    // 0 is written, an empty one is left out.
    if (r.file) j["file"] = r.file->string();
    j["body"] = r.body;
    if (!r.etag.empty()) j["etag"] = r.etag;
    j["content_type"] = r.content_type;
    j["delay_ms"] = r.delay_ms;
    if (r.cut_after) j["cut_after"] = *r.cut_after;
    j["fail_times"] = r.fail_times;
    j["fail_status"] = r.fail_status;
    j["chunked"] = r.chunked;
    j["silent"] = r.silent;
    if (r.generated_bytes) j["generated_bytes"] = *r.generated_bytes;
    all[path] = j;
  }
  // A rename within one folder replaces the target in one step, so a reader finds either the old
  // table or the whole new one. The temporary stream closes at the end of its statement, before
  // the rename.
  const fs::path tmp = folder_ / "routes.json.tmp";
  std::ofstream(tmp) << all.dump();
  fs::rename(tmp, folder_ / "routes.json");
}

std::vector<UpdateServer::Logged> UpdateServer::requests() const {
  std::vector<Logged> out;
  std::ifstream in(folder_ / "requests.log");
  for (std::string line; std::getline(in, line);) {
    // Parsing without exceptions lets a line that is not valid JSON, such as one still being
    // written, be skipped.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;
    Logged l;
    l.path = j.value("path", "");
    // A missing key and a JSON null both give nothing; a value that is not a string throws.
    auto opt = [&](const char* key) -> std::optional<std::string> {
      if (!j.contains(key) || j[key].is_null()) return std::nullopt;
      return j[key].get<std::string>();
    };
    l.range = opt("range");
    l.if_range = opt("if_range");
    l.accept = opt("accept");
    l.at = j.value("at", 0.0);
    l.status = j.value("status", 0);
    l.sent = j.value("sent", std::uint64_t{0});
    out.push_back(std::move(l));
  }
  return out;
}

std::vector<UpdateServer::Logged> UpdateServer::requests_for(const std::string& path) const {
  std::vector<Logged> out;
  for (auto& l : requests()) {
    if (l.path == path) out.push_back(std::move(l));
  }
  return out;
}

}  // namespace corvane_testkit
