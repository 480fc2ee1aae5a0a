// The test control: commands a test sends on the relay's control channel
// to steer it (relay/README.md lists them). Only a relay started with
// --test-control reads any.
#include <charconv>

#include "corvane_proto/frame.h"
#include "engine_state.h"

namespace corvane_relay {

namespace {

// Splits on blanks and tabs only, so any other character stays part of a word. Runs of separators,
// and those at either end, yield no empty words: "token  a\tb" gives "token", "a", "b".
std::vector<std::string> split_words(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    // When trailing blanks run to the end of the line, j equals i and there is no word left to
    // add.
    if (j > i) out.emplace_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// The words from index `from` on, joined by single blanks.
std::string rest(const std::vector<std::string>& words, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += words[i];
  }
  return out;
}

// Accepts the text only if from_chars consumes all of it. "12x", an empty string, a leading "+"
// and a value too large for T all give nullopt, as does "-1" for an unsigned T.
template <class T>
std::optional<T> number(const std::string& text) {
  T v{};
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

Json ok() { return Json{{"reply", "ok"}}; }
Json fail(std::string why) { return Json{{"reply", "error"}, {"error", std::move(why)}}; }

}  // namespace

// Returns one reply object for the line. Work on connections is appended to effects for the caller
// to carry out, and quit is only ever set to true here, so the caller must initialise it.
Json Engine::command(std::string_view line, Effects& effects, bool& quit) {
  State& s = *s_;
  if (!s.options.test_control) return fail("not under test control");
  const auto words = split_words(line);
  if (words.empty()) return fail("empty command");
  const std::string& cmd = words[0];
  // Here n counts the arguments after the command word, so need(2) wants at least three words. A
  // known command with too few arguments skips its branch and falls through to the error replies
  // further down.
  auto need = [&](std::size_t n) { return words.size() >= n + 1; };
  const Now now{};  // commands change nothing that times out

  if (cmd == "sync") return ok();  // a round trip: every earlier event has been written
  if (cmd == "stats") {
    const Counts c = counts();
    Json r = ok();
    r["connections"] = c.connections;
    r["hosts_online"] = c.hosts_online;
    r["hosts_kept"] = c.hosts_kept;
    r["pairings"] = c.pairings;
    r["sessions"] = c.sessions;
    return r;
  }
  if (cmd == "quit") {
    quit = true;
    return ok();
  }
  if (cmd == "mute-new" && need(1)) {
    // Every word other than "on" switches the setting off.
    s.mute_new = words[1] == "on";
    return ok();
  }
  if (cmd == "refuse-connections" && need(1)) {
    s.refuse_connections = words[1] == "on";
    return ok();
  }
  if (cmd == "refuse-token" && need(1)) {
    // "off" clears the reason only when it stands alone; "refuse-token off duty" sets the reason
    // to "off duty".
    if (words.size() == 2 && words[1] == "off") {
      s.refuse_token_reason.reset();
    } else {
      s.refuse_token_reason = rest(words, 1);
    }
    return ok();
  }
  if (cmd == "token" && need(2)) {
    // The map and the stored row are both keyed by the digest of the second argument, so repeating
    // the command with the same token replaces the value in the map.
    const std::string digest = digest_hex(words[2]);
    s.tokens[digest] = words[1];
    s.pending.push_back(store::PutToken{{digest, words[1]}});
    s.commit(now);
    return ok();
  }
  if (cmd == "upload-token" && need(2)) {
    store::UploadTokenRow row{digest_hex(words[2]), words[1], words.size() > 3 ? words[3] : std::string(),
                              UINT64_MAX};
    s.upload_tokens[row.digest] = row;
    s.pending.push_back(store::PutUploadToken{row});
    s.commit(now);
    return ok();
  }
  if (cmd == "pair" && need(2)) {
    if (!s.add_pair(words[1], words[2])) return fail("pairing limit reached");
    s.commit(now);
    return ok();
  }
  if (cmd == "unpair-notify" && need(2)) {
    // Both orders are removed, so it does not matter which of the two ids the test names first.
    s.remove_pair(words[1], words[2]);
    s.remove_pair(words[2], words[1]);
    s.queue_unpair_notice(effects, words[1], words[2], words.size() > 3 ? rest(words, 3) : "peer removed the pairing",
                          now);
    s.commit(now);
    return ok();
  }
  if (cmd == "reply" && need(2)) {
    auto type = number<unsigned>(words[1]);
    // The range is checked before the cast, which would otherwise turn 256 into 0.
    if (!type || *type > 255) return fail("bad type");
    const auto t = static_cast<std::uint8_t>(*type);
    // An override has three states: no entry for "auto", an entry holding nullopt for "none", and
    // an entry holding bytes. Bad hex returns before the map is touched, so an earlier override
    // survives.
    if (words[2] == "auto") {
      s.reply_override.erase(t);
    } else if (words[2] == "none") {
      s.reply_override[t] = std::nullopt;
    } else {
      auto body = unhex(words[2]);
      if (!body) return fail("bad hex");
      s.reply_override[t] = std::move(*body);
    }
    return ok();
  }
  if (cmd == "recovery-challenge" && need(1)) {
    if (words.size() == 2 && words[1] == "off") {
      s.recovery_challenge.reset();
    } else {
      s.recovery_challenge = rest(words, 1);
    }
    return ok();
  }
  if (cmd == "recovery-answer" && need(2)) {
    auto seq = number<std::uint64_t>(words[1]);
    // Only a request still in held can be answered. The erase below makes a second answer to the
    // same number fail, while a bad status or bad hex returns earlier and leaves the request held.
    if (!seq || !s.held.contains(*seq)) return fail("no such held request");
    HttpReply answer;
    if (words[2] == "status" && need(3)) {
      auto code = number<unsigned>(words[3]);
      if (!code || *code < 100 || *code > 599) return fail("bad status");
      answer.status = *code;
      answer.body = "{\"ok\":false}";
    } else {
      // "-" stands for an empty body, because split_words cannot produce an empty word.
      auto body = unhex(words[2] == "-" ? std::string_view() : std::string_view(words[2]));
      if (!body) return fail("bad hex");
      answer.body.assign(body->begin(), body->end());
      answer.content_type = "application/octet-stream";
    }
    s.held.erase(*seq);
    // The answer is stored before the Release effect is queued, so it is in place when the caller
    // acts on that effect.
    s.answers[*seq] = std::move(answer);
    effects.push_back(Effect{Effect::Release{*seq}});
    return ok();
  }
  if ((cmd == "http-status" || cmd == "http-status-once") && need(1)) {
    // "auto" clears both the lasting and the one-time status, whichever of the two commands
    // carried it.
    if (words[1] == "auto") {
      s.http_status.reset();
      s.http_status_once.reset();
      return ok();
    }
    auto code = number<unsigned>(words[1]);
    if (!code || *code < 100 || *code > 599) return fail("bad status");
    (cmd == "http-status" ? s.http_status : s.http_status_once) = *code;
    return ok();
  }

  // The rest act on connections named by device id or "#<conn>".
  if (!need(1)) return fail("unknown command or missing arguments: " + std::string(line));
  // Stays empty when nothing matches or the number after "#" is malformed; the commands below turn
  // that into an error. A device id can match several connections, and the command then applies to
  // each of them.
  std::vector<ConnId> conns;
  if (words[1].starts_with('#')) {
    if (auto id = number<ConnId>(words[1].substr(1)); id && s.conns.contains(*id)) conns.push_back(*id);
  } else {
    for (const auto& [id, st] : s.conns) {
      if (st.device == words[1]) conns.push_back(id);
    }
  }
  auto done = [&](std::size_t n) {
    Json r = ok();
    r["count"] = n;
    return r;
  };
  if (cmd == "inject" && need(2)) {
    auto frame = unhex(words[2]);
    if (!frame) return fail("bad hex");
    if (conns.empty()) return fail("no such connection");
    // The decoded bytes go out as given, with no header added, so the test must supply the whole
    // frame.
    for (ConnId c : conns) s.send(effects, c, *frame);
    return done(conns.size());
  }
  if (cmd == "inject-size" && need(3)) {
    auto type = number<unsigned>(words[2]);
    auto len = number<std::size_t>(words[3]);
    // The length covers the header too. A smaller value must be refused here, since the unsigned
    // subtraction below would wrap to a huge body size.
    if (!type || !len || *type > 255 || *len < corvane_proto::FRAME_HEADER_LEN) return fail("bad type or length");
    if (conns.empty()) return fail("no such connection");
    const Bytes body(*len - corvane_proto::FRAME_HEADER_LEN, 0);
    const Bytes frame = corvane_proto::build_raw_message(static_cast<std::uint8_t>(*type), 0, 0, body);
    for (ConnId c : conns) s.send(effects, c, frame);
    return done(conns.size());
  }
  if (cmd == "delay" && need(2)) {
    auto ms = number<unsigned>(words[2]);
    if (!ms) return fail("bad delay");
    if (conns.empty()) return fail("no such connection");
    for (ConnId c : conns) effects.push_back(Effect{Effect::SetDelay{c, std::chrono::milliseconds(*ms)}});
    return done(conns.size());
  }
  // Takes a callable that builds one effect from a connection id. It is generic because each
  // command below returns a different effect type.
  auto each = [&](auto make) {
    if (conns.empty()) return fail("no such connection");
    for (ConnId c : conns) effects.push_back(Effect{make(c)});
    return done(conns.size());
  };
  if (cmd == "drop") return each([](ConnId c) { return Effect::Drop{c}; });
  if (cmd == "close") return each([](ConnId c) { return Effect::Close{c}; });
  if (cmd == "pause") return each([](ConnId c) { return Effect::SetPaused{c, true}; });
  if (cmd == "resume") return each([](ConnId c) { return Effect::SetPaused{c, false}; });
  if (cmd == "mute") return each([](ConnId c) { return Effect::SetMuted{c, true}; });
  if (cmd == "unmute") return each([](ConnId c) { return Effect::SetMuted{c, false}; });
  // Also reached by a known command that names a target but lacks a later argument, such as
  // "inject #5".
  return fail("unknown command or missing arguments: " + std::string(line));
}

}  // namespace corvane_relay
