// The one redaction of a problem report: every text a report carries (the
// log tail, the evidence section, the elevation summary, the user's words,
// the diagnostics text and the JSON values the page sends) passes
// redact_text. Its rules are fixed: the log's own key rules, and shapes that
// are secrets or name the user wherever they stand (credentials in URLs and
// headers, tokens, keys in PEM, hex or base64, codes, e-mail addresses, the
// user's and the machines' names, home folders, public addresses).
#include <arpa/inet.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>

#include "corvane_core/env.h"
#include "corvane_core/rosters.h"
#include "corvane_core/text.h"
#include "corvane_desktop/bug_report.h"

namespace corvane_desktop::bug_report {

namespace {

namespace text = corvane_core::text;

bool is_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(char c) { return is_digit(c) || is_alpha(c); }
bool is_lower_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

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


// ------------------------------------------------------------------ secrets by key, in every form

bool is_key_char(char c) { return is_alnum(c) || c == '_' || c == '-' || c == '.'; }

// A key as the rules compare it: lower-case, without "_", "-" and ".".
std::string normal_key(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '_' || c == '-' || c == '.') continue;
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return out;
}

// Keys whose values are secrets: these names, and names that end in one of
// the second list ("db_password", "github_token").
bool names_a_secret(std::string_view key) {
  static const std::set<std::string, std::less<>> exact{
      "password", "passwd", "pwd", "pass", "passphrase", "passcode", "secret", "clientsecret", "token",
      "accesstoken", "refreshtoken", "idtoken", "authtoken", "agenttoken", "bearertoken", "sessiontoken", "apikey",
      "accesskey", "secretkey", "privatekey", "statickey", "masterkey", "sshpassword", "pin", "otp", "staticotp",
      "totp", "psk", "cookie", "setcookie", "credential", "credentials", "authorization", "proxyauthorization",
      "xapikey", "xauthtoken", "signature", "sig", "recoverycode", "recoverykey"};
  static constexpr std::array<std::string_view, 9> endings{"password", "passwd", "passphrase", "secret", "token",
                                                           "apikey", "privatekey", "secretkey", "accesskey"};
  const std::string k = normal_key(key);
  if (k.empty()) return false;
  if (exact.count(k) != 0) return true;
  return std::any_of(endings.begin(), endings.end(), [&](std::string_view e) { return k.ends_with(e); });
}

// Keys whose values may be several words: a log field of theirs runs to the
// next field. Other values (tokens, keys, codes) end at white space.
bool takes_words(std::string_view key) {
  const std::string k = normal_key(key);
  for (std::string_view w : {"password", "passwd", "passphrase", "pass", "pwd", "secret", "credential"}) {
    if (k.ends_with(w) || k == std::string(w) + "s") return true;
  }
  return false;
}

// Where a log field's value ends: at " <field>=" (a space, a field name and
// "=", the way the log writes its next field) or at the end of the line.
std::size_t field_value_end(std::string_view line, std::size_t from) {
  for (std::size_t i = from; i < line.size(); ++i) {
    if (line[i] != ' ') continue;
    std::size_t j = i + 1;
    while (j < line.size() && (is_alnum(line[j]) || line[j] == '_')) ++j;
    if (j > i + 1 && j < line.size() && line[j] == '=') return i;
  }
  return line.size();
}

// The values of keys that name secrets, in the forms texts write them:
// key=value (a log field: its value runs to the next field, spaces and
// all; in a URL's query to the next "&"), key: value (a header or a
// sentence: to the end of the line), "key": value and 'key': value (JSON and
// its relatives: a quoted value, or a bare one up to "," "}" "]"). Quoted
// values keep their quotes around the placeholder.
std::string redact_named_values(std::string_view line) {
  std::string out;
  std::size_t i = 0;   // the next character of `line` to copy
  std::size_t at = 0;  // where to look for the next separator
  for (;;) {
    std::size_t sep = line.find_first_of("=:", at);
    if (sep == std::string_view::npos) break;
    at = sep + 1;
    // The key before the separator: quoted, or a run of key characters.
    std::size_t key_end = sep;
    while (key_end > i && line[key_end - 1] == ' ') --key_end;
    std::size_t key_start = key_end;
    bool quoted_key = false;
    if (key_start > i && (line[key_start - 1] == '"' || line[key_start - 1] == '\'')) {
      const char q = line[key_start - 1];
      const auto open = line.rfind(q, key_start - 2 < key_start ? key_start - 2 : 0);
      if (key_start >= 2 && open != std::string_view::npos && open >= i) {
        quoted_key = true;
        key_end = key_start - 1;
        key_start = open + 1;
      }
    }
    if (!quoted_key) {
      while (key_start > i && is_key_char(line[key_start - 1])) --key_start;
    }
    if (key_start == key_end || !names_a_secret(line.substr(key_start, key_end - key_start))) continue;
    // "::" is a path of names, not a key.
    if (line[sep] == ':' && sep + 1 < line.size() && line[sep + 1] == ':') {
      at = sep + 2;
      continue;
    }
    // A log field writes its value right after "="; after ":" and in JSON
    // white space may come first.
    std::size_t v = sep + 1;
    if (line[sep] == ':' || quoted_key) {
      while (v < line.size() && line[v] == ' ') ++v;
    }
    const auto key = line.substr(key_start, key_end - key_start);
    const std::string normal = normal_key(key);
    // An authorization header keeps its scheme word: "Bearer <redacted>".
    if ((normal == "authorization" || normal == "proxyauthorization") && !quoted_key) {
      std::size_t w = v;
      while (w < line.size() && is_alpha(line[w])) ++w;
      if (w > v && w < line.size() && line[w] == ' ') v = w + 1;
    }
    const bool in_query = key_start > 0 && (line[key_start - 1] == '?' || line[key_start - 1] == '&');
    std::size_t end = v;
    bool quoted = false;
    if (v < line.size() && (line[v] == '"' || line[v] == '\'')) {
      quoted = true;
      const char q = line[v];
      end = v + 1;
      while (end < line.size() && line[end] != q) end += line[end] == '\\' ? 2 : 1;
      end = std::min(end, line.size());
    } else if (in_query) {
      while (end < line.size() && line[end] != '&' && line[end] != '#' && !is_space(line[end]) && line[end] != '"' &&
             line[end] != '\'') {
        ++end;
      }
    } else if (quoted_key) {
      while (end < line.size() && line[end] != ',' && line[end] != '}' && line[end] != ']' && !is_space(line[end])) {
        ++end;
      }
    } else if (line[sep] == '=') {
      if (takes_words(key)) {
        end = field_value_end(line, v);
      } else {
        while (end < line.size() && !is_space(line[end])) ++end;
      }
    } else {
      end = line.size();
    }
    const std::size_t value_start = quoted ? v + 1 : v;
    const auto value = line.substr(value_start, end - value_start);
    if (value.empty() || value == REDACTED) {
      at = std::max(at, end);
      continue;
    }
    out.append(line.substr(i, value_start - i));
    out += REDACTED;
    i = end;
    at = end;
  }
  out.append(line.substr(i));
  return out;
}

// ------------------------------------------------------------------ secrets by their shape

bool word_start(std::string_view line, std::size_t at) { return at == 0 || !is_key_char(line[at - 1]); }
bool is_token_part(char c) { return is_alnum(c) || c == '_' || c == '-'; }

// A JSON web token: "eyJ" + base64url, ".", base64url, and a signature part.
std::string redact_jwts(std::string_view line) {
  std::string out;
  std::size_t i = 0;
  for (;;) {
    const auto at = line.find("eyJ", i);
    if (at == std::string_view::npos) break;
    std::size_t j = at;
    int dots = 0;
    while (j < line.size() && (is_token_part(line[j]) || (line[j] == '.' && dots < 2))) dots += line[j++] == '.';
    out.append(line.substr(i, at - i));
    if (word_start(line, at) && dots >= 1 && j - at >= 16) {
      out += REDACTED;
    } else {
      out.append(line.substr(at, j - at));
    }
    i = j > at ? j : at + 3;
  }
  out.append(line.substr(i));
  return out;
}

// Tokens by the prefixes their issuers give them (an access key, a chat or
// code host's token), with at least 16 more characters.
std::string redact_prefixed_tokens(std::string_view line) {
  static constexpr std::array<std::string_view, 16> prefixes{"github_pat_", "ghp_", "gho_",  "ghu_",  "ghs_", "ghr_",
                                                             "glpat-",      "xoxb-", "xoxp-", "xoxa-", "xoxs-",
                                                             "xoxr-",       "AKIA", "ASIA",  "AIza",  "sk-"};
  std::string out;
  std::size_t i = 0;
  while (i < line.size()) {
    bool done = false;
    if (word_start(line, i)) {
      for (auto p : prefixes) {
        if (!line.substr(i).starts_with(p)) continue;
        std::size_t j = i + p.size();
        while (j < line.size() && is_token_part(line[j])) ++j;
        if (j - i - p.size() >= 16) {
          out += REDACTED;
          i = j;
          done = true;
        }
        break;
      }
    }
    if (!done) out += line[i++];
  }
  return out;
}

// Key material in hex: 32 or more hex digits in a row, digits and letters
// both (a version's commit id after "+" stays, as the opaque-string rule
// keeps it).
std::string redact_hex_runs(std::string_view line) {
  std::string out;
  std::size_t i = 0;
  while (i < line.size()) {
    if (!is_hex(line[i]) || (i > 0 && is_word(line[i - 1]))) {
      out += line[i++];
      continue;
    }
    std::size_t j = i;
    bool digit = false, letter = false;
    while (j < line.size() && is_hex(line[j])) {
      digit |= is_digit(line[j]);
      letter |= !is_digit(line[j]);
      ++j;
    }
    const bool bounded = j == line.size() || !is_word(line[j]);
    const bool commit = i > 0 && line[i - 1] == '+';
    if (j - i >= 32 && digit && letter && bounded && !commit) {
      out += REDACTED;
    } else {
      out.append(line.substr(i, j - i));
    }
    i = j;
  }
  return out;
}

// Key material in base64 that the 40-character rules leave: a padded run of
// 20 or more, or an unpadded one of 32 or more, with upper- and lower-case
// letters and digits (a path, which starts with "/" and holds few capitals,
// stays).
std::string redact_short_base64(std::string_view line) {
  std::string out;
  std::size_t i = 0;
  while (i < line.size()) {
    if (!is_base64_char(line[i]) || (i > 0 && is_base64_char(line[i - 1]))) {
      out += line[i++];
      continue;
    }
    std::size_t j = i;
    std::size_t upper = 0, lower = 0, digits = 0, pad = 0;
    while (j < line.size() && is_base64_char(line[j])) {
      const char c = line[j++];
      upper += c >= 'A' && c <= 'Z';
      lower += c >= 'a' && c <= 'z';
      digits += is_digit(c);
      pad = c == '=' ? pad + 1 : 0;
    }
    const auto run = line.substr(i, j - i);
    const bool mixed = upper > 0 && lower > 0 && digits > 0;
    const bool padded = pad >= 1 && pad <= 2 && run.size() >= 20;
    const bool dense = run.size() >= 32 && (upper + digits) * 10 >= run.size() * 3 && run.front() != '/';
    if (mixed && (padded || dense) && run.find("//") == std::string_view::npos) {
      out += REDACTED;
    } else {
      out.append(run);
    }
    i = j;
  }
  return out;
}

bool is_email_local(char c) { return is_alnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-'; }

std::string redact_emails(std::string_view line) {
  std::string out;
  std::size_t i = 0;
  for (;;) {
    const auto at = line.find('@', i);
    if (at == std::string_view::npos) break;
    std::size_t start = at;
    while (start > i && is_email_local(line[start - 1])) --start;
    std::size_t end = at + 1;
    std::size_t last_dot = std::string_view::npos;
    while (end < line.size() && (is_alnum(line[end]) || line[end] == '-' || line[end] == '.')) {
      if (line[end] == '.') last_dot = end;
      ++end;
    }
    while (end > at + 1 && line[end - 1] == '.') --end;
    bool tld = last_dot != std::string_view::npos && last_dot + 2 < end;
    for (std::size_t k = last_dot + 1; tld && k < end; ++k) tld = is_alpha(line[k]);
    out.append(line.substr(i, start - i));
    if (start < at && tld) {
      out += REDACTED;
      i = end;
    } else {
      out.append(line.substr(start, at + 1 - start));
      i = at + 1;
    }
  }
  out.append(line.substr(i));
  return out;
}

// A MAC address keeps its maker's half: "aa:bb:cc:xx:xx:xx".
std::string redact_macs(std::string_view line) {
  std::string out;
  std::size_t i = 0;
  while (i < line.size()) {
    const auto rest = line.substr(i);
    bool mac = rest.size() >= 17 && (i == 0 || !is_hex(line[i - 1]) || false);
    const char sep = mac ? rest[2] : 0;
    for (std::size_t k = 0; mac && k < 17; ++k) mac = k % 3 == 2 ? rest[k] == sep : is_hex(rest[k]);
    mac = mac && (sep == ':' || sep == '-') && (rest.size() == 17 || !is_hex(rest[17]));
    if (mac && (i == 0 || line[i - 1] != ':')) {
      out.append(rest.substr(0, 9));
      out += sep == ':' ? "xx:xx:xx" : "xx-xx-xx";
      i += 17;
    } else {
      out += line[i++];
    }
  }
  return out;
}

bool is_word_at(std::string_view lower, std::size_t at, std::string_view w) {
  return lower.substr(at).starts_with(w) && (at == 0 || !is_alnum(lower[at - 1])) &&
         (at + w.size() == lower.size() || !is_alnum(lower[at + w.size()]));
}

// Codes and passwords written in words: "pairing code 482913", "SAS: 739
// 104", "the password is hunter2". After one of the words, a few filler
// words ("is", "was", ":", "=") may stand before the value; a code is a run
// of 4 to 8 digits, a space or "-" allowed once inside; a password is the
// next word.
std::string redact_phrases(std::string_view line) {
  static constexpr std::array<std::string_view, 6> code_words{"code", "sas", "pin", "otp", "passcode", "pairing"};
  static constexpr std::array<std::string_view, 3> password_words{"password", "passwd", "passphrase"};
  const std::string lower = text::lower_ascii(line);
  std::string out;
  std::size_t i = 0;
  std::size_t w = 0;
  while (w < line.size()) {
    bool code = false, password = false;
    std::size_t after = 0;
    for (auto word : code_words) {
      if (is_word_at(lower, w, word)) {
        code = true;
        after = w + word.size();
      }
    }
    for (auto word : password_words) {
      if (is_word_at(lower, w, word)) {
        password = true;
        after = w + word.size();
      }
    }
    // "word=value" is a key's, left to the key rules.
    if ((!code && !password) || after >= line.size() || (line[after] != ' ' && line[after] != ':')) {
      w = (code || password) ? after : w + 1;
      continue;
    }
    // Filler: spaces, ":", "=", "is", "was", "for it".
    std::size_t v = after;
    for (int round = 0; round < 4; ++round) {
      while (v < line.size() && (line[v] == ' ' || line[v] == ':' || line[v] == '=')) ++v;
      bool filler = false;
      for (std::string_view f : {"is", "was", "of"}) {
        if (is_word_at(lower, v, f)) {
          v += f.size();
          filler = true;
        }
      }
      if (!filler) break;
    }
    std::size_t end = v;
    if (code) {
      std::size_t digits = 0;
      bool split = false;
      while (end < line.size()) {
        if (is_digit(line[end])) {
          ++digits;
          ++end;
        } else if (!split && digits > 0 && (line[end] == ' ' || line[end] == '-') && end + 1 < line.size() &&
                   is_digit(line[end + 1])) {
          split = true;
          ++end;
        } else {
          break;
        }
      }
      const bool bounded = end == line.size() || !is_alnum(line[end]);
      if (digits < 4 || digits > 8 || !bounded || v == after) end = v;
    } else if (v > after && v < line.size() && line.substr(v).starts_with(REDACTED) == false) {
      while (end < line.size() && !is_space(line[end])) ++end;
    }
    if (end > v) {
      out.append(line.substr(i, v - i));
      out += REDACTED;
      i = end;
      w = end;
    } else {
      w = after;
    }
  }
  out.append(line.substr(i));
  return out;
}

// Occurrences of `names` as whole words (any letter case) become
// "<redacted>". Names shorter than three characters are left alone.
std::string redact_names(std::string_view line, const std::vector<std::string>& names) {
  std::string s(line);
  for (const auto& name : names) {
    if (name.size() < 3) continue;
    const std::string lname = text::lower_ascii(name);
    std::string out;
    const std::string lower = text::lower_ascii(s);
    std::size_t i = 0;
    for (;;) {
      const auto at = lower.find(lname, i);
      if (at == std::string::npos) break;
      const std::size_t end = at + lname.size();
      const bool whole = (at == 0 || !is_alnum(lower[at - 1])) && (end == lower.size() || !is_alnum(lower[end]));
      out.append(s, i, at - i);
      if (whole) {
        out += REDACTED;
      } else {
        out.append(s, at, lname.size());
      }
      i = end;
    }
    out.append(s, i, std::string::npos);
    s = std::move(out);
  }
  return s;
}

// ------------------------------------------------------------------ blocks over several lines

// PEM blocks (private keys, certificates; with real line breaks or the
// log's "\n") and the inline key blocks of a VPN profile become
// "<redacted>".
std::string redact_blocks(std::string_view all) {
  std::string out;
  std::size_t i = 0;
  for (;;) {
    const auto begin = all.find("-----BEGIN ", i);
    if (begin == std::string_view::npos) break;
    const auto end_mark = all.find("-----END ", begin);
    std::size_t end = all.size();
    if (end_mark != std::string_view::npos) {
      const auto close = all.find("-----", end_mark + 9);
      end = close == std::string_view::npos ? all.size() : close + 5;
    }
    out.append(all.substr(i, begin - i));
    out += REDACTED;
    i = end;
  }
  out.append(all.substr(i));
  for (std::string_view tag : {"key", "tls-auth", "tls-crypt", "tls-crypt-v2", "secret", "pkcs12", "auth-user-pass"}) {
    const std::string open = "<" + std::string(tag) + ">";
    const std::string close = "</" + std::string(tag) + ">";
    std::string next;
    std::size_t k = 0;
    for (;;) {
      const auto at = out.find(open, k);
      if (at == std::string::npos) break;
      const auto shut = out.find(close, at + open.size());
      next.append(out, k, at + open.size() - k);
      next += REDACTED;
      k = shut == std::string::npos ? out.size() : shut;
    }
    next.append(out, k, std::string::npos);
    out = std::move(next);
  }
  return out;
}

// Splits at "\n" (a "\r" before it dropped too); a last line without "\n" counts.
template <class F>
void each_text_line(std::string_view all, F&& f) {
  while (!all.empty()) {
    const auto nl = all.find('\n');
    std::string_view line = all.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line, nl != std::string_view::npos);
    if (nl == std::string_view::npos) return;
    all.remove_prefix(nl + 1);
  }
}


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

std::optional<std::string> redact_line(std::string_view line, const RedactionContext& context) {
  if (drop_clipboard_line(line)) return std::nullopt;
  std::string s = redact_sas(line);
  s = redact_phrases(s);
  for (auto key : SECRET_KEYS) s = redact_key(s, key);
  s = redact_named_values(s);
  s = redact_scheme(s, "bearer ", false);
  s = redact_scheme(s, "basic ", true);
  s = redact_userinfo(s);
  s = redact_jwts(s);
  s = redact_prefixed_tokens(s);
  s = redact_emails(s);
  s = redact_base64_runs(s);
  s = redact_short_base64(s);
  s = redact_opaque_runs(s);
  s = redact_hex_runs(s);
  s = rewrite_home(s, "/Users/", '/', "~/");
  s = rewrite_home(s, "/home/", '/', "~/");
  s = rewrite_home(s, "C:\\Users\\", '\\', "~\\");
  s = rewrite_home(s, "c:\\Users\\", '\\', "~\\");
  s = rewrite_home(s, "C:\\users\\", '\\', "~\\");
  if (!context.home.empty() && !home_under_known_prefix(context.home)) s = rewrite_home_path(s, context.home);
  s = redact_names(s, context.user_names);
  s = redact_key(s, "window_title=");
  s = redact_key(s, "title=");
  s = redact_ipv6(s);
  s = redact_ipv4(s);
  s = redact_macs(s);
  if (!context.include_machine_names) {
    s = redact_key(s, "hostname=");
    s = redact_key(s, "device_name=");
    s = redact_key(s, "name=");
    s = redact_names(s, context.machine_names);
  }
  return s;
}

std::optional<std::string> redact_line(std::string_view line, bool include_machine_names, std::string_view home) {
  RedactionContext context;
  context.include_machine_names = include_machine_names;
  context.home = std::string(home);
  return redact_line(line, context);
}

std::string redact_text(std::string_view all, const RedactionContext& context) {
  const std::string blocks = redact_blocks(all);
  std::string out;
  each_text_line(blocks, [&](std::string_view line, bool ended) {
    if (auto kept = redact_line(line, context)) {
      out += *kept;
      if (ended) out += '\n';
    }
  });
  return out;
}

Json redact_json(const Json& value, const RedactionContext& context) {
  if (value.is_string()) return Json(redact_text(value.get_ref<const std::string&>(), context));
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& element : value) out.push_back(redact_json(element, context));
    return out;
  }
  if (!value.is_object()) return value;
  Json out = Json::object();
  for (const auto& [key, member] : value.items()) {
    out[redact_text(key, context)] = names_a_secret(key) ? Json(std::string(REDACTED)) : redact_json(member, context);
  }
  return out;
}

BugReportRequest redact_request(BugReportRequest request, const RedactionContext& context) {
  request.title = redact_text(request.title, context);
  request.body = redact_text(request.body, context);
  request.category = redact_text(request.category, context);
  request.diagnostics_text = redact_text(request.diagnostics_text, context);
  if (request.session) request.session = redact_json(*request.session, context);
  request.readiness = redact_json(request.readiness, context);
  request.permissions = redact_json(request.permissions, context);
  if (request.rdp) request.rdp = redact_json(*request.rdp, context);
  return request;
}

RedactionContext redaction_context(bool include_machine_names) {
  RedactionContext c;
  c.include_machine_names = include_machine_names;
  c.home = corvane_core::env::text("HOME").value_or("");
  auto add = [](std::vector<std::string>& to, std::string name) {
    if (name.size() >= 3 && std::find(to.begin(), to.end(), name) == to.end()) to.push_back(std::move(name));
  };
  for (const char* variable : {"USER", "LOGNAME"}) {
    if (auto v = corvane_core::env::text(variable)) add(c.user_names, std::string(*v));
  }
  std::array<char, 4096> buffer{};
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    if (found->pw_name) add(c.user_names, found->pw_name);
    if (found->pw_gecos) {
      // The real name: the first comma-separated field, whole and word by word.
      std::string gecos(found->pw_gecos);
      gecos = gecos.substr(0, gecos.find(','));
      add(c.user_names, gecos);
      std::size_t i = 0;
      while (i < gecos.size()) {
        const auto space = gecos.find(' ', i);
        add(c.user_names, gecos.substr(i, space == std::string::npos ? std::string::npos : space - i));
        if (space == std::string::npos) break;
        i = space + 1;
      }
    }
  }
  std::array<char, 256> host{};
  if (::gethostname(host.data(), host.size() - 1) == 0) {
    const std::string name(host.data());
    add(c.machine_names, name);
    add(c.machine_names, name.substr(0, name.find('.')));
  }
  for (const auto& roster : {corvane_core::storage::load_paired_hosts(), corvane_core::storage::load_paired_clients()}) {
    for (const auto& peer : roster) {
      add(c.machine_names, peer.name);
      if (peer.nickname) add(c.machine_names, *peer.nickname);
    }
  }
  // Longer names first, so a name that holds another goes whole.
  for (auto* list : {&c.user_names, &c.machine_names}) {
    std::sort(list->begin(), list->end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  }
  return c;
}


}  // namespace corvane_desktop::bug_report
