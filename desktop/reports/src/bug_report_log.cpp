// The redacted log tail of a problem report: the window pass over the log
// file's lines and the redaction of each kept line.
#include <arpa/inet.h>

#include <array>
#include <cstring>

#include "corvane_core/env.h"
#include "corvane_core/files.h"
#include "corvane_core/text.h"
#include "corvane_desktop/bug_report.h"
#include "corvane_desktop/startup.h"

namespace corvane_desktop::bug_report {

namespace {

namespace text = corvane_core::text;

bool is_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(char c) { return is_digit(c) || is_alpha(c); }
bool is_lower_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

// Splits at "\n" (a "\r" before it dropped too); a last line without "\n" counts.
template <class F>
void each_line(std::string_view all, F&& f) {
  while (!all.empty()) {
    const auto nl = all.find('\n');
    std::string_view line = all.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    if (nl == std::string_view::npos) return;
    all.remove_prefix(nl + 1);
  }
}

// A signed decimal as an ordinary integer parse reads it: one optional sign, then digits only.
std::optional<std::int64_t> signed_slot(std::string_view slot) {
  bool negative = false;
  if (!slot.empty() && (slot[0] == '+' || slot[0] == '-')) {
    negative = slot[0] == '-';
    slot.remove_prefix(1);
  }
  if (slot.empty()) return std::nullopt;
  std::int64_t n = 0;
  for (char c : slot) {
    if (!is_digit(c)) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return negative ? -n : n;
}

std::optional<std::int64_t> line_time(std::string_view line) {
  if (line.size() < 20 || line[4] != '-' || line[7] != '-' || line[10] != 'T' || line[13] != ':' || line[16] != ':') {
    return std::nullopt;
  }
  const auto year = signed_slot(line.substr(0, 4));
  const auto month = signed_slot(line.substr(5, 2));
  const auto day = signed_slot(line.substr(8, 2));
  const auto hour = signed_slot(line.substr(11, 2));
  const auto minute = signed_slot(line.substr(14, 2));
  const auto second = signed_slot(line.substr(17, 2));
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour < 0 || *hour > 23 || *minute < 0 || *minute > 59 ||
      *second < 0 || *second > 60) {
    return std::nullopt;
  }
  return days_from_civil(*year, *month, *day) * 86'400 + *hour * 3600 + *minute * 60 + *second;
}

// ------------------------------------------------------------------ the rules

bool drop_clipboard_line(std::string_view line) {
  const std::string lower = text::lower_ascii(line);
  if (lower.find("clipboard") == std::string::npos) return false;
  for (std::string_view marker : {"text=", "content=", "payload=", "value=", "data=", "preview="}) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

std::string redact_sas(std::string_view line) {
  std::string out;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line.substr(i).starts_with("sas=") && i + 4 < line.size() && is_digit(line[i + 4])) {
      out += "sas=";
      out += REDACTED;
      i += 4;
      while (i < line.size() && is_digit(line[i])) ++i;
      continue;
    }
    out += line[i++];
  }
  return out;
}

// `"key":"value"` (white space allowed around the colon): the value, quoted
// (escapes honoured) or bare up to a comma, a closing bracket or white
// space, becomes "<redacted>".
std::string redact_json_kv(std::string_view line, std::string_view name) {
  const std::string quoted = "\"" + std::string(name) + "\"";
  std::string out;
  std::size_t i = 0;
  while (i < line.size()) {
    if (!line.substr(i).starts_with(quoted)) {
      out += line[i++];
      continue;
    }
    std::size_t j = i + quoted.size();
    while (j < line.size() && (line[j] == ' ' || line[j] == '\t')) ++j;
    if (j >= line.size() || line[j] != ':') {
      out.append(line.substr(i, quoted.size()));
      i += quoted.size();
      continue;
    }
    ++j;
    while (j < line.size() && (line[j] == ' ' || line[j] == '\t')) ++j;
    out.append(line.substr(i, j - i));
    if (j < line.size() && line[j] == '"') {
      std::size_t k = j + 1;
      while (k < line.size() && line[k] != '"') k += line[k] == '\\' ? 2 : 1;
      out += '"';
      out += REDACTED;
      out += '"';
      i = k < line.size() ? k + 1 : line.size();
    } else {
      std::size_t k = j;
      while (k < line.size() && line[k] != ',' && line[k] != '}' && line[k] != ']' && !is_space(line[k])) ++k;
      if (k > j) out += REDACTED;
      i = k;
    }
  }
  return out;
}

// Both forms of a key: "key=value" and the JSON member "key":value.
std::string redact_key(std::string_view line, std::string_view key) {
  std::string out = redact_kv(line, key);
  if (key.ends_with('=')) out = redact_json_kv(out, key.substr(0, key.size() - 1));
  return out;
}

// After "bearer " (any case) the credential up to white space; also after
// "basic " on a line that names an Authorization header before it.
std::string redact_scheme(std::string_view line, std::string_view scheme, bool only_after_authorization) {
  const std::string lower = text::lower_ascii(line);
  std::string out;
  std::size_t i = 0;
  for (;;) {
    const auto at = lower.find(scheme, i);
    if (at == std::string::npos) break;
    if (only_after_authorization && lower.rfind("authorization", at) == std::string::npos) {
      out.append(line.substr(i, at + scheme.size() - i));
      i = at + scheme.size();
      continue;
    }
    out.append(line.substr(i, at + scheme.size() - i));
    std::size_t j = at + scheme.size();
    while (j < line.size() && !is_space(line[j])) ++j;
    out += REDACTED;
    i = j;
  }
  out.append(line.substr(i));
  return out;
}

// "://user:password@host" -> "://<redacted>@host".
std::string redact_userinfo(std::string_view line) {
  std::string out;
  std::size_t i = 0;
  for (;;) {
    const auto at = line.find("://", i);
    if (at == std::string_view::npos) break;
    const std::size_t start = at + 3;
    std::size_t end = start;
    while (end < line.size() && !is_space(line[end]) && line[end] != '/' && line[end] != '"' && line[end] != '\'' &&
           line[end] != '>' && line[end] != '<') {
      ++end;
    }
    out.append(line.substr(i, start - i));
    const auto authority = line.substr(start, end - start);
    const auto last_at = authority.rfind('@');
    if (last_at != std::string_view::npos && authority.substr(0, last_at) != REDACTED) {
      out += REDACTED;
      out.append(authority.substr(last_at));
    } else {
      out.append(authority);
    }
    i = end;
  }
  out.append(line.substr(i));
  return out;
}

bool is_base64_char(char c) { return is_alnum(c) || c == '+' || c == '/' || c == '_' || c == '-' || c == '='; }

// Runs of 40 or more base64 characters holding an upper-case and a
// lower-case letter and one of "/", "-", "=": keys and token parts that the
// opaque-string rule would split at those characters and leave in pieces.
std::string redact_base64_runs(std::string_view line) {
  std::string out;
  std::size_t i = 0;
  while (i < line.size()) {
    if (!is_base64_char(line[i])) {
      out += line[i++];
      continue;
    }
    std::size_t j = i;
    bool upper = false, lower = false, splitter = false;
    while (j < line.size() && is_base64_char(line[j])) {
      const char c = line[j];
      upper |= c >= 'A' && c <= 'Z';
      lower |= c >= 'a' && c <= 'z';
      splitter |= c == '/' || c == '-' || c == '=';
      ++j;
    }
    if (j - i >= 40 && upper && lower && splitter) {
      out += REDACTED;
    } else {
      out.append(line.substr(i, j - i));
    }
    i = j;
  }
  return out;
}

bool is_token_char(char c) { return is_alnum(c) || c == '_' || c == '+'; }

// The tail of a version text with a commit id: the run is D3 "+" H and the
// line so far ends with D1 "." D2 ".", D1 at the line's start or after a
// character that is neither a letter nor one of "+", ".", "_".
bool is_version_tail(std::string_view run, std::string_view written) {
  const auto plus = run.find('+');
  if (plus == std::string_view::npos || plus == 0 || run.find('+', plus + 1) != std::string_view::npos) return false;
  for (std::size_t k = 0; k < plus; ++k) {
    if (!is_digit(run[k])) return false;
  }
  const auto h = run.substr(plus + 1);
  if (h.size() < 7 || h.size() > 40) return false;
  for (char c : h) {
    if (!is_lower_hex(c)) return false;
  }
  // written ends with D1 "." D2 "."
  std::size_t p = written.size();
  if (p == 0 || written[p - 1] != '.') return false;
  --p;
  std::size_t d2 = p;
  while (p > 0 && is_digit(written[p - 1])) --p;
  if (p == d2 || p == 0 || written[p - 1] != '.') return false;
  --p;
  std::size_t d1 = p;
  while (p > 0 && is_digit(written[p - 1])) --p;
  if (p == d1) return false;
  if (p == 0) return true;
  const char before = written[p - 1];
  return !(is_alpha(before) || before == '+' || before == '.' || before == '_');
}

std::string redact_opaque_runs(std::string_view line) {
  std::string out;
  std::size_t i = 0;
  while (i < line.size()) {
    if (!is_token_char(line[i])) {
      out += line[i++];
      continue;
    }
    std::size_t j = i;
    while (j < line.size() && is_token_char(line[j])) ++j;
    const auto run = line.substr(i, j - i);
    bool keep = run.size() < 40;
    if (!keep) {
      keep = true;
      for (char c : run) keep = keep && is_digit(c);
    }
    if (!keep) keep = is_version_tail(run, out);
    if (keep) {
      out.append(run);
    } else {
      out += REDACTED;
    }
    i = j;
  }
  return out;
}

bool is_path_char(char c) { return is_alnum(c) || c == '.' || c == '_' || c == '-'; }

// The home folder as a whole path component sequence -> "~".
std::string rewrite_home_path(std::string_view line, std::string_view home) {
  while (home.size() > 1 && home.back() == '/') home.remove_suffix(1);
  if (home.size() < 2 || home.front() != '/') return std::string(line);
  std::string out;
  std::size_t i = 0;
  for (;;) {
    const auto at = line.find(home, i);
    if (at == std::string_view::npos) break;
    const std::size_t end = at + home.size();
    const bool starts = at == 0 || (!is_path_char(line[at - 1]) && line[at - 1] != '/');
    const bool ends = end == line.size() || !is_path_char(line[end]);
    out.append(line.substr(i, at - i));
    if (starts && ends) {
      out += '~';
    } else {
      out.append(home);
    }
    i = end;
  }
  out.append(line.substr(i));
  return out;
}

bool home_under_known_prefix(std::string_view home) {
  for (std::string_view prefix : {"/Users/", "/home/"}) {
    if (home.starts_with(prefix)) return true;
  }
  return false;
}

bool keeps_ipv4(unsigned a, unsigned b) {
  return a == 0 || a == 10 || a == 127 || a >= 224 || (a == 100 && b >= 64 && b <= 127) || (a == 169 && b == 254) ||
         (a == 192 && b == 168) || (a == 172 && b >= 16 && b <= 31);
}

// An address a.b.c.d (parts of 1 to 3 digits, at most 255): its masked form
// or the run itself.
std::string masked_ipv4(std::string_view run) {
  std::array<unsigned, 4> parts{};
  std::size_t count = 0;
  std::size_t start = 0;
  for (;;) {
    const auto dot = run.find('.', start);
    const auto part = run.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (count == 4 || part.empty() || part.size() > 3) return std::string(run);
    unsigned value = 0;
    for (char c : part) value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return std::string(run);
    parts[count++] = value;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (count != 4 || keeps_ipv4(parts[0], parts[1])) return std::string(run);
  return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]) + ".x";
}

std::string redact_ipv4(std::string_view line) {
  std::string out;
  std::size_t i = 0;
  while (i < line.size()) {
    if (!is_digit(line[i])) {
      out += line[i++];
      continue;
    }
    std::size_t j = i;
    while (j < line.size() && (is_digit(line[j]) || line[j] == '.')) ++j;
    std::string_view run = line.substr(i, j - i);
    // An address that ends a sentence: the full stops after it are not part of it.
    std::size_t dots = 0;
    while (dots < run.size() && run[run.size() - 1 - dots] == '.') ++dots;
    out += masked_ipv4(run.substr(0, run.size() - dots));
    out.append(run.substr(run.size() - dots));
    i = j;
  }
  return out;
}

bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_word(char c) { return is_alnum(c) || c == '_'; }

// A global IPv6 address (2000::/3) keeps its first 32 bits: "2001:db8::x".
std::string redact_ipv6(std::string_view line) {
  std::string out;
  std::size_t i = 0;
  while (i < line.size()) {
    if (!(is_hex(line[i]) || line[i] == ':') || (i > 0 && is_word(line[i - 1]))) {
      out += line[i++];
      continue;
    }
    std::size_t j = i;
    std::size_t colons = 0;
    while (j < line.size() && (is_hex(line[j]) || line[j] == ':' || line[j] == '.')) colons += line[j++] == ':';
    std::string_view run = line.substr(i, j - i);
    while (!run.empty() && run.back() == '.') run.remove_suffix(1);
    const std::size_t end = i + run.size();
    in6_addr addr{};
    const bool word_after = end < line.size() && is_word(line[end]);
    if (colons >= 2 && !word_after && run.size() < 64 && ::inet_pton(AF_INET6, std::string(run).c_str(), &addr) == 1 &&
        (addr.s6_addr[0] & 0xE0) == 0x20) {
      const unsigned g1 = (addr.s6_addr[0] << 8) | addr.s6_addr[1];
      const unsigned g2 = (addr.s6_addr[2] << 8) | addr.s6_addr[3];
      char buf[32];
      std::snprintf(buf, sizeof buf, "%x:%x::x", g1, g2);
      out += buf;
    } else {
      out.append(run);
    }
    i = end;
  }
  return out;
}

constexpr std::array<std::string_view, 14> SECRET_KEYS{
    "pairing_code=", "pair_code=", "code=",     "token=",        "agent_token=", "auth_token=", "secret=",
    "static_key=",   "password=",  "passphrase=", "private_key=", "api_key=",     "otp=",        "psk="};

}  // namespace

std::string redact_kv(std::string_view line, std::string_view key) {
  std::string out;
  std::size_t i = 0;
  while (i < line.size()) {
    if (key.empty() || !line.substr(i).starts_with(key)) {
      out += line[i++];
      continue;
    }
    out.append(key);
    i += key.size();
    if (i < line.size() && line[i] == '"') {
      const auto close = line.find('"', i + 1);
      out += '"';
      out += REDACTED;
      out += '"';
      i = close == std::string_view::npos ? line.size() : close + 1;
      continue;
    }
    std::size_t j = i;
    while (j < line.size() && !is_space(line[j])) ++j;
    if (j > i) out += REDACTED;
    i = j;
  }
  return out;
}

std::string rewrite_home(std::string_view line, std::string_view prefix, char separator, std::string_view replacement) {
  std::string out;
  std::size_t i = 0;
  for (;;) {
    const auto at = line.find(prefix, i);
    if (at == std::string_view::npos) break;
    out.append(line.substr(i, at - i));
    out.append(replacement);
    const auto sep = line.find(separator, at + prefix.size());
    i = sep == std::string_view::npos ? line.size() : sep + 1;
  }
  out.append(line.substr(i));
  return out;
}

std::optional<std::string> redact_line(std::string_view line, bool include_machine_names, std::string_view home) {
  if (drop_clipboard_line(line)) return std::nullopt;
  std::string s = redact_sas(line);
  for (auto key : SECRET_KEYS) s = redact_key(s, key);
  s = redact_scheme(s, "bearer ", false);
  s = redact_scheme(s, "basic ", true);
  s = redact_userinfo(s);
  s = redact_base64_runs(s);
  s = redact_opaque_runs(s);
  s = rewrite_home(s, "/Users/", '/', "~/");
  s = rewrite_home(s, "/home/", '/', "~/");
  s = rewrite_home(s, "C:\\Users\\", '\\', "~\\");
  s = rewrite_home(s, "c:\\Users\\", '\\', "~\\");
  s = rewrite_home(s, "C:\\users\\", '\\', "~\\");
  if (!home.empty() && !home_under_known_prefix(home)) s = rewrite_home_path(s, home);
  s = redact_key(s, "window_title=");
  s = redact_key(s, "title=");
  s = redact_ipv6(s);
  s = redact_ipv4(s);
  if (!include_machine_names) {
    s = redact_key(s, "hostname=");
    s = redact_key(s, "device_name=");
    s = redact_key(s, "name=");
  }
  return s;
}

LogWindow window_pass(std::string_view all, std::uint64_t now) {
  LogWindow w;
  const std::int64_t from = static_cast<std::int64_t>(now) - 900;
  bool keeping = false;
  each_line(all, [&](std::string_view line) {
    if (const auto t = line_time(line)) {
      keeping = *t >= from;
      if (!keeping) w.cut = true;
    } else if (!keeping) {
      w.cut = true;
    }
    if (keeping) {
      w.text.append(line);
      w.text += '\n';
    }
  });
  return w;
}

std::filesystem::path log_file_path() { return startup::log_dir() / "corvane-desktop.log"; }

std::optional<Attachment> collect_log_tail_from(const std::filesystem::path& path, std::uint64_t now,
                                                bool include_machine_names, std::string_view home) {
  auto bytes = corvane_core::files::read_regular_file_nofollow(path);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  const LogWindow window = window_pass(*bytes, now);
  std::string redacted;
  each_line(window.text, [&](std::string_view line) {
    if (auto kept = redact_line(line, include_machine_names, home)) {
      redacted += *kept;
      redacted += '\n';
    }
  });
  return attachment_from_text(LOG_ATTACHMENT_NAME, "log", redacted, window.cut);
}

std::optional<Attachment> collect_log_tail(std::uint64_t now, bool include_machine_names) {
  return collect_log_tail_from(log_file_path(), now, include_machine_names,
                               corvane_core::env::text("HOME").value_or(""));
}

}  // namespace corvane_desktop::bug_report
