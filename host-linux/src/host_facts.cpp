/*
 * Gathers facts about the machine from system text files and returns them as UTF-8 strings. The
 * parse functions work on text alone and walk it with each_line, while the SystemHostFacts methods
 * fetch that text through read(), which looks under root_. A file that cannot be opened reads as
 * empty text, and empty text parses to an empty string, so a missing fact comes out as "" and not
 * as an error.
 */
#include "corvane_host_linux/host_facts.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "corvane_core/text.h"

namespace corvane_host_linux::host_facts {

namespace host_facts_files {
namespace {

std::string trimmed(std::string_view s) { return std::string(corvane_core::text::trim_unicode_whitespace(s)); }

// An os-release value: one pair of quotes around it removed, backslash
// escapes taken literally.
std::string unquote(std::string_view v) {
  v = corvane_core::text::trim_unicode_whitespace(v);
  // The size test keeps a lone quote character from counting as both the opening and the closing
  // one. Mismatched quotes stay in the value.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // The backslash is skipped and the character after it is kept whatever it is, so a\$b gives
    // a$b. A backslash at the very end has nothing to escape and is kept itself.
    if (v[i] == '\\' && i + 1 < v.size()) ++i;
    out += v[i];
  }
  return out;
}

// Calls f once per line, without the newline, until f returns true or the text ends. The views
// point into the caller's text, so f must copy what it wants to keep.
template <class F>
void each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    // On a last line without a newline nl is npos, and substr then takes the rest, so that line is
    // still delivered.
    if (f(text.substr(0, nl))) return;
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace
}  // namespace host_facts_files

std::string parse_os_release_version(std::string_view text) {
  using namespace host_facts_files;
  std::string version_id, version;
  each_line(text, [&](std::string_view line) {
    // The first non-empty value wins; an empty VERSION_ID="" leaves the way open for a later line,
    // or for VERSION in the end.
    if (line.starts_with("VERSION_ID=") && version_id.empty()) version_id = unquote(line.substr(11));
    if (line.starts_with("VERSION=") && version.empty()) version = unquote(line.substr(8));
    return false;
  });
  return corvane_core::text::to_utf8_lossy(!version_id.empty() ? version_id : version);
}

std::string parse_os_release_name(std::string_view text) {
  using namespace host_facts_files;
  std::string name;
  each_line(text, [&](std::string_view line) {
    if (!line.starts_with("NAME=")) return false;
    name = unquote(line.substr(5));
    // The first NAME= line ends the scan even when its value is empty.
    return true;
  });
  return corvane_core::text::to_utf8_lossy(name);
}

std::string parse_cpuinfo_model(std::string_view text) {
  using namespace host_facts_files;
  std::string model, fallback;
  each_line(text, [&](std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string key = trimmed(line.substr(0, colon));
    const std::string value = trimmed(line.substr(colon + 1));
    if (key == "model name" && !value.empty()) {
      model = value;
      return true;
    }
    // Used only when no line has a non-empty "model name". The scan goes on after a fallback is
    // found, because a later "model name" still takes precedence.
    if ((key == "Hardware" || key == "Processor") && fallback.empty()) fallback = value;
    return false;
  });
  return corvane_core::text::to_utf8_lossy(!model.empty() ? model : fallback);
}

std::string SystemHostFacts::read(std::string_view path) const {
  // relative_path() strips the leading slash. Joining an absolute path with operator/ would throw
  // root_ away and read the real file system.
  std::ifstream in(root_ / std::filesystem::path(path).relative_path(), std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string SystemHostFacts::os_version() {
  std::string text = read("/etc/os-release");
  if (text.empty()) text = read("/usr/lib/os-release");
  return parse_os_release_version(text);
}

std::string SystemHostFacts::hardware_model() {
  return host_facts_files::trimmed(corvane_core::text::to_utf8_lossy(read("/sys/class/dmi/id/product_name")));
}

std::string SystemHostFacts::chip() { return parse_cpuinfo_model(read("/proc/cpuinfo")); }

std::string SystemHostFacts::install_path() {
  std::error_code ec;
  // The error_code overload reports a failure through ec instead of throwing. Unlike the other
  // facts, this link is not looked up under root_.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return corvane_core::text::to_utf8_lossy(exe.native());
}

}  // namespace corvane_host_linux::host_facts
