/*
 * Builds connection profiles from user input and converts them to and from JSON. Form input enters
 * through from_sheet, which splits the address with parse_address and the sign-in name with
 * resolve_identity before filling a profile. Stored profiles enter through read_profile, which
 * hands nested values to the other readers and passes their errors up as text. The to_json
 * overloads write the same field names that the readers look up, so a renamed field has to change
 * on both sides. Failures are returned as values holding a message, and a reader that fails
 * returns no partly filled record.
 */
#include "corvane_desktop/rdp/profile.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <set>

#include "corvane_core/text.h"

namespace corvane_desktop::rdp::profile {

namespace json = corvane_core::json;
using corvane_core::text::trim_unicode_whitespace;

namespace {

const std::string kAddressError = "That does not look like an address Corvane can reach.";

std::unexpected<std::string> address_error() { return std::unexpected(kAddressError); }

// Parses a decimal port with one optional leading plus, so "+3390" gives 3390. The digit loop
// refuses signs and spaces, and from_chars reports numbers too big for 32 bits. Zero passes here
// and is refused later by validated.
std::optional<std::uint16_t> port_text(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

}  // namespace

// Core's reader names the value in its type errors ("invalid type: null,
// expected a string"); the name is taken from there.
std::string json_type_name(const Json& v) {
  // Strings must leave early: the read below would succeed for them, and there would be no error
  // text to take the name from.
  if (v.is_string()) return "a string";
  std::string text;
  auto r = json::read_into(v, text);
  const std::string& e = r.error();
  // For "invalid type: null, expected a string" the name starts at 14 and the last ", expected" is
  // at 18, which leaves "null". Searching from the end keeps a value that itself contains that
  // phrase whole.
  const auto from = std::string_view("invalid type: ").size();
  const auto to = e.rfind(", expected");
  return to == std::string::npos || to < from ? std::string("a value") : e.substr(from, to - from);
}

namespace {

// Reads through 32 bits so that 70000 gets the range message rather than being cut down to 16
// bits. The output is untouched on failure.
json::Expected<void> read_u16(const Json& v, std::uint16_t& out) {
  std::uint32_t wide = 0;
  if (auto r = json::read_into(v, wide); !r) return r;
  if (wide > 65535) return std::unexpected(std::string("number out of range"));
  out = static_cast<std::uint16_t>(wide);
  return {};
}

// Null clears the option and counts as success, which matches the null that to_json writes for an
// unset value. A failed read leaves the old value in place.
json::Expected<void> read_opt_u8(const Json& v, std::optional<std::uint8_t>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  std::uint8_t b = 0;
  if (auto r = json::read_into(v, b); !r) return r;
  out = b;
  return {};
}

json::Expected<void> read_opt_bool(const Json& v, std::optional<bool>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  bool b = false;
  if (auto r = json::read_into(v, b); !r) return r;
  out = b;
  return {};
}

// Applies the null rule of the readers above to a whole nested record: null clears it, anything
// else goes to the given reader, and its error is passed on unchanged.
template <class T, class F>
json::Expected<void> read_nested(const Json& v, std::optional<T>& out, F read) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  auto r = read(v);
  if (!r) return std::unexpected(r.error());
  out = std::move(*r);
  return {};
}

}  // namespace

Result<void> DisplayOptions::validate() const {
  if (screen_mode && *screen_mode != 1 && *screen_mode != 2) {
    return std::unexpected(std::string("Choose windowed or full screen mode."));
  }
  // Zero is exempt from the range check, and both ends of the range, 100 and 500, are accepted.
  if (desktop_scale_factor != 0 && (desktop_scale_factor < 100 || desktop_scale_factor > 500)) {
    return std::unexpected(std::string("Desktop scale must be between 100% and 500%."));
  }
  // Duplicates show up as a size difference: monitors 1, 1, 2 make a set of two against a list of
  // three. An empty list passes.
  const std::set<std::uint64_t> distinct(selected_monitors.begin(), selected_monitors.end());
  if (selected_monitors.size() > 16 || distinct.size() != selected_monitors.size()) {
    return std::unexpected(std::string("Choose up to 16 different monitors."));
  }
  return {};
}

// Last gate for every address form. It trims the outer whitespace, then refuses port 0, an empty
// host and whitespace left inside the host, so "my host" fails while " host " becomes "host".
Result<std::pair<std::string, std::uint16_t>> validated(std::string_view host, std::uint16_t port) {
  host = trim_unicode_whitespace(host);
  if (port == 0 || host.empty() || corvane_core::text::contains_unicode_whitespace(host)) return address_error();
  return std::pair{std::string(host), port};
}

// Accepts a bracketed host with an optional port, a host with one colon and a port, or a bare
// host. Without a port the result gets 3389, and each form ends in validated.
Result<std::pair<std::string, std::uint16_t>> parse_address(std::string_view text) {
  text = trim_unicode_whitespace(text);
  if (text.empty()) return address_error();
  // Brackets separate the colons of an IPv6 literal from the port colon: "[fe80::1]:3390" gives
  // host "fe80::1" and port 3390. Text after the bracket that does not start with a colon is
  // refused, and "[]" fails in validated as an empty host.
  if (text.front() == '[') {
    const auto close = text.find(']', 1);
    if (close == std::string_view::npos) return address_error();
    const auto host = text.substr(1, close - 1);
    const auto rest = text.substr(close + 1);
    if (rest.empty()) return validated(host, 3389);
    if (rest.front() != ':') return address_error();
    const auto port = port_text(rest.substr(1));
    if (!port) return address_error();
    return validated(host, *port);
  }
  const auto colons = std::count(text.begin(), text.end(), ':');
  // Exactly one colon means host and port, so "host:" fails on its empty port. With two or more
  // colons the text is kept whole as the host, which lets a bare "fe80::1" through with the
  // default port.
  if (colons == 1) {
    const auto at = text.find(':');
    const auto port = port_text(text.substr(at + 1));
    if (!port) return address_error();
    return validated(text.substr(0, at), *port);
  }
  return validated(text, 3389);
}

// Picks user and domain by precedence: a domain typed before a separator wins, then a user name
// with an at sign stands without a domain, and the separate domain field comes last. Whitespace is
// trimmed from each part, and a blank domain counts as none.
std::pair<std::string, std::optional<std::string>> resolve_identity(std::string_view username,
                                                                    const std::optional<std::string>& domain) {
  const std::string_view trimmed = trim_unicode_whitespace(username);
  std::string_view user = trimmed;
  std::string_view candidate;
  auto split = trimmed.find('\\');
  // The slash is tried when there is no backslash, so a name holding both splits at the first
  // backslash.
  if (split == std::string_view::npos) split = trimmed.find('/');
  if (split != std::string_view::npos) {
    user = trim_unicode_whitespace(trimmed.substr(split + 1));
    candidate = trim_unicode_whitespace(trimmed.substr(0, split));
  }
  if (!candidate.empty()) return {std::string(user), std::string(candidate)};
  // This test comes before the domain field, so that field is dropped for names such as
  // "user@realm".
  if (user.find('@') != std::string_view::npos) return {std::string(user), std::nullopt};
  if (domain) {
    const auto d = trim_unicode_whitespace(*domain);
    if (!d.empty()) return {std::string(user), std::string(d)};
  }
  return {std::string(user), std::nullopt};
}

// Stops at the first problem, with the address checked before the user name. Members not assigned
// here, such as the display options and the pinned fingerprint, stay as RdpProfile initialises
// them.
Result<RdpProfile> RdpProfile::from_sheet(std::string id, const Sheet& sheet) {
  auto address = parse_address(sheet.address);
  if (!address) return std::unexpected(address.error());
  auto [user, domain] = resolve_identity(sheet.username, sheet.domain);
  // Tested after the split, so input that holds a domain and a separator but no name is refused
  // too.
  if (user.empty()) return std::unexpected(std::string("Enter the user name to sign in with."));
  RdpProfile p;
  p.id = std::move(id);
  const auto name = trim_unicode_whitespace(sheet.name);
  // A blank name falls back to the host. This has to run before the next line moves the host
  // string out of the address.
  p.name = name.empty() ? address->first : std::string(name);
  p.host = std::move(address->first);
  p.port = address->second;
  p.username = std::move(user);
  p.domain = std::move(domain);
  p.security = sheet.security;
  p.desktop_size = sheet.desktop_size;
  p.remember_password = sheet.remember_password;
  return p;
}

// Puts a colon between pairs of characters and upper-cases them: "ab12" becomes "AB:12". An odd
// last character forms a group of its own, empty input gives an empty string, and nothing checks
// that the characters are hex digits.
std::string colonise_fingerprint(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (i > 0) out += ':';
    for (std::size_t j = i; j < std::min(i + 2, hex.size()); ++j) {
      // The cast to unsigned char is needed because toupper is undefined for negative char values.
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[j])));
    }
  }
  return out;
}

// Joins the wall time in nanoseconds and a counter, both in hex: time 255 and counter 10 give
// "rdp-ff-a". The counter is shared by all calls in the process and is atomic, so ids differ even
// when two calls read the same time.
std::string new_profile_id(const corvane_core::clock::Clock& clock) {
  static std::atomic<std::uint64_t> sequence{0};
  const std::uint64_t seq = sequence.fetch_add(1);
  const auto since = clock.wall_now().time_since_epoch();
  // A clock set before the epoch counts as 0, since a negative count would wrap to a huge unsigned
  // number.
  const auto ns = since.count() < 0 ? 0
                                    : static_cast<std::uint64_t>(
                                          std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
  char buf[64];
  auto end = std::to_chars(buf, buf + sizeof buf, ns, 16).ptr;
  std::string id = "rdp-" + std::string(buf, end) + "-";
  end = std::to_chars(buf, buf + sizeof buf, seq, 16).ptr;
  id.append(buf, end);
  return id;
}

// ---------------------------------------------------------------- JSON

std::string_view to_string(SecurityMode mode) {
  switch (mode) {
    case SecurityMode::Auto:
      return "auto";
    case SecurityMode::TlsOnly:
      return "tls_only";
    case SecurityMode::NlaRequired:
      return "nla_required";
  }
  // Reached only when the value is none of the three enumerators. Leaving default out of the
  // switch lets compilers warn when a new mode is not handled.
  return "auto";
}

// Width and height are written for a fixed size only; read_desktop_size does not look at them for
// the other kind.
Json to_json(const DesktopSize& size) {
  Json out = Json::object();
  if (size.kind == DesktopSize::Kind::Fixed) {
    out["kind"] = "fixed";
    out["width"] = size.width;
    out["height"] = size.height;
  } else {
    out["kind"] = "match_window";
  }
  return out;
}

Json to_json(const DisplayOptions& d) {
  Json out = Json::object();
  // An unset mode is written as null rather than left out, and read_opt_u8 turns null back into
  // unset.
  out["screen_mode"] = d.screen_mode ? Json(*d.screen_mode) : Json(nullptr);
  out["use_multimon"] = d.use_multimon;
  out["selected_monitors"] = Json::array();
  for (auto m : d.selected_monitors) out["selected_monitors"].push_back(m);
  out["desktop_scale_factor"] = d.desktop_scale_factor;
  out["keyboard_layout"] = d.keyboard_layout;
  return out;
}

Json to_json(const ImportedOptions& o) {
  Json out = Json::object();
  out["gateway_hostname"] = json::optional_text(o.gateway_hostname);
  out["screen_mode"] = o.screen_mode ? Json(*o.screen_mode) : Json(nullptr);
  out["audio_mode"] = o.audio_mode ? Json(*o.audio_mode) : Json(nullptr);
  out["redirect_clipboard"] = o.redirect_clipboard ? Json(*o.redirect_clipboard) : Json(nullptr);
  out["warnings"] = Json::array();
  for (const auto& w : o.warnings) out["warnings"].push_back(w);
  return out;
}

// Unlike the display options, unset optional members are left out of the object here. Nested
// records go through their own to_json, and the SSH record through that of its own module.
Json to_json(const RdpProfile& p) {
  Json out = Json::object();
  out["id"] = p.id;
  out["name"] = p.name;
  out["host"] = p.host;
  out["port"] = p.port;
  out["username"] = p.username;
  if (p.domain) out["domain"] = *p.domain;
  out["security"] = std::string(to_string(p.security));
  out["desktop_size"] = to_json(p.desktop_size);
  out["display"] = to_json(p.display);
  if (p.pinned_cert_sha256) out["pinned_cert_sha256"] = *p.pinned_cert_sha256;
  out["remember_password"] = p.remember_password;
  if (p.reach_via_vpn_profile) out["reach_via_vpn_profile"] = *p.reach_via_vpn_profile;
  if (p.imported_options) out["imported_options"] = to_json(*p.imported_options);
  if (p.reach_via_ssh) out["reach_via_ssh"] = corvane_ssh_tunnel::record::to_json(*p.reach_via_ssh);
  return out;
}

// A failed dump yields an empty string, so callers have to treat empty text as failure.
std::string to_json_text(const RdpProfile& p) { return json::dump_compact(to_json(p)).value_or(std::string()); }

// Accepts a plain string such as "auto" or an object with that name as its single key and null as
// its value. Both forms meet in the name comparison below, and an unknown name is an error, not a
// fallback to auto.
json::Expected<SecurityMode> read_security(const Json& v) {
  std::string name;
  if (v.is_string()) {
    name = v.get<std::string>();
  } else if (v.is_object()) {
    // The size check must come first, because the lines below read the first entry of the object.
    if (v.size() != 1) return std::unexpected(std::string("security: invalid value: a map, expected map with a single key"));
    if (!v.begin().value().is_null()) {
      return std::unexpected("security: invalid type: " + json_type_name(v.begin().value()) + ", expected unit variant");
    }
    name = v.begin().key();
  } else {
    return std::unexpected("security: invalid type: " + json_type_name(v) + ", expected enum SecurityMode");
  }
  if (name == "auto") return SecurityMode::Auto;
  if (name == "tls_only") return SecurityMode::TlsOnly;
  if (name == "nla_required") return SecurityMode::NlaRequired;
  return std::unexpected("security: unknown variant `" + name + "`, expected one of `auto`, `tls_only`, `nla_required`");
}

// An object (the tag anywhere among the fields) or an array (the tag first,
// then width and height).
json::Expected<DesktopSize> read_desktop_size(const Json& v) {
  const std::string what = "desktop_size";
  // Shared by the array and object forms, so both accept the same two kinds and give the same
  // errors.
  auto tagged = [&](const Json& tag) -> json::Expected<DesktopSize::Kind> {
    if (!tag.is_string()) return std::unexpected(what + ": invalid type: " + json_type_name(tag) + ", expected variant identifier");
    const auto& kind = tag.get_ref<const std::string&>();
    if (kind == "match_window") return DesktopSize::Kind::MatchWindow;
    if (kind == "fixed") return DesktopSize::Kind::Fixed;
    return std::unexpected(what + ": unknown variant `" + kind + "`, expected `match_window` or `fixed`");
  };
  if (v.is_array()) {
    if (v.empty()) return std::unexpected(what + ": missing field `kind`");
    auto kind = tagged(v[0]);
    if (!kind) return std::unexpected(kind.error());
    // Returns before the length check, so extra elements after "match_window" are ignored.
    if (*kind == DesktopSize::Kind::MatchWindow) return DesktopSize{};
    if (v.size() != 3) {
      // The reported length leaves out the tag: an array holding "fixed" and 800 is reported as
      // length 1.
      return std::unexpected(what + ": invalid length " + std::to_string(v.size() - 1) +
                             ", expected struct variant DesktopSize::Fixed with 2 elements");
    }
    DesktopSize size;
    size.kind = DesktopSize::Kind::Fixed;
    if (auto r = read_u16(v[1], size.width); !r) return std::unexpected(what + ": field `width`: " + r.error());
    if (auto r = read_u16(v[2], size.height); !r) return std::unexpected(what + ": field `height`: " + r.error());
    return size;
  }
  // The object form is read in two passes, since the kind decides whether width and height are
  // needed at all.
  json::RecordReader r(v, what, json::RepeatedKeys::RefuseRead);
  const Json* tag = nullptr;
  r.field("kind", true, [&](const Json& x) -> json::Expected<void> {
    tag = &x;
    return {};
  });
  // The check has to come before tag is dereferenced, because tag stays null unless the callback
  // has run.
  if (!r.ok()) return std::unexpected(*r.error());
  auto kind = tagged(*tag);
  if (!kind) return std::unexpected(kind.error());
  if (*kind == DesktopSize::Kind::MatchWindow) return DesktopSize{};
  DesktopSize size;
  size.kind = DesktopSize::Kind::Fixed;
  r.field("width", true, [&](const Json& x) { return read_u16(x, size.width); });
  r.field("height", true, [&](const Json& x) { return read_u16(x, size.height); });
  if (!r.ok()) return std::unexpected(*r.error());
  return size;
}

// Checks types but not ranges; limits such as the scale range are the job of
// DisplayOptions::validate. The field names are listed in the order to_json writes them.
json::Expected<DisplayOptions> read_display(const Json& v) {
  static constexpr std::string_view kFields[] = {"screen_mode", "use_multimon", "selected_monitors",
                                                 "desktop_scale_factor", "keyboard_layout"};
  json::RecordReader r(v, "display", kFields);
  DisplayOptions d;
  r.field("screen_mode", false, [&](const Json& x) { return read_opt_u8(x, d.screen_mode); });
  r.optional("use_multimon", d.use_multimon);
  r.optional("selected_monitors", d.selected_monitors);
  r.optional("desktop_scale_factor", d.desktop_scale_factor);
  r.optional("keyboard_layout", d.keyboard_layout);
  if (!r.ok()) return std::unexpected(*r.error());
  return d;
}

json::Expected<ImportedOptions> read_imported(const Json& v) {
  json::RecordReader r(v, "imported_options");
  ImportedOptions o;
  r.optional("gateway_hostname", o.gateway_hostname);
  r.field("screen_mode", false, [&](const Json& x) { return read_opt_u8(x, o.screen_mode); });
  r.field("audio_mode", false, [&](const Json& x) { return read_opt_u8(x, o.audio_mode); });
  r.field("redirect_clipboard", false, [&](const Json& x) { return read_opt_bool(x, o.redirect_clipboard); });
  r.field("warnings", false, [&](const Json& x) -> json::Expected<void> {
    // Null leaves the warnings list empty instead of failing as a wrong type.
    if (x.is_null()) return {};
    return json::read_into(x, o.warnings);
  });
  if (!r.ok()) return std::unexpected(*r.error());
  return o;
}

// Fills a local profile field by field and returns it only if the reader ends without an error.
// The callbacks for security, desktop size and display assign after their own reader succeeds, so
// a bad nested value never reaches the profile.
json::Expected<RdpProfile> read_profile(const Json& v) {
  json::RecordReader r(v, "profile");
  RdpProfile p;
  r.required("id", p.id);
  r.required("name", p.name);
  r.required("host", p.host);
  r.field("port", false, [&](const Json& x) { return read_u16(x, p.port); });
  r.required("username", p.username);
  r.optional("domain", p.domain);
  r.field("security", false, [&](const Json& x) -> json::Expected<void> {
    auto s = read_security(x);
    if (!s) return std::unexpected(s.error());
    p.security = *s;
    return {};
  });
  r.field("desktop_size", false, [&](const Json& x) -> json::Expected<void> {
    auto s = read_desktop_size(x);
    if (!s) return std::unexpected(s.error());
    p.desktop_size = *s;
    return {};
  });
  r.field("display", false, [&](const Json& x) -> json::Expected<void> {
    auto d = read_display(x);
    if (!d) return std::unexpected(d.error());
    p.display = std::move(*d);
    return {};
  });
  r.optional("pinned_cert_sha256", p.pinned_cert_sha256);
  r.optional("remember_password", p.remember_password);
  r.optional("reach_via_vpn_profile", p.reach_via_vpn_profile);
  // Goes through read_nested so that null means no imported options, the same as leaving the field
  // out.
  r.field("imported_options", false, [&](const Json& x) { return read_nested(x, p.imported_options, read_imported); });
  r.field("reach_via_ssh", false, [&](const Json& x) {
    return read_nested(x, p.reach_via_ssh, [](const Json& j) { return corvane_ssh_tunnel::record::from_json(j); });
  });
  if (!r.ok()) return std::unexpected(*r.error());
  return p;
}

}  // namespace corvane_desktop::rdp::profile
