// Drives testkit/scripts/dissononce_peer.py (python3-dissononce) as the other
// end of a Noise handshake, one command line at a time.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "corvane_testkit/child_process.h"
#include "corvane_testkit/hex.h"
#include "corvane_testkit/python.h"

namespace corvane_testkit {

class DissononcePeer {
 public:
  // pattern "XX" or "IK"; role "initiator" or "responder"; its static key
  // pair from `static_private` when given, else a fresh one.
  DissononcePeer(const std::string& pattern, const std::string& role, std::span<const std::uint8_t> prologue = {},
                 std::span<const std::uint8_t> remote_static = {}, std::span<const std::uint8_t> static_private = {}) {
    std::vector<std::string> argv = {python(), script().string()};
    if (!static_private.empty()) argv.insert(argv.end(), {"--static", to_hex(static_private)});
    argv.insert(argv.end(), {pattern, role, to_hex(prologue)});
    if (!remote_static.empty()) argv.push_back(to_hex(remote_static));
    child_ = std::make_unique<BackgroundChild>(argv);
    static_key_ = expect("static", child_->read_line());
  }
  ~DissononcePeer() {
    child_->write_stdin("quit\n");
    child_->wait();
  }

  const std::vector<std::uint8_t>& static_key() const { return static_key_; }

  // Sends a command and returns the bytes of its answer, which must carry
  // `answer` as its first word (test failure otherwise).
  std::vector<std::uint8_t> call(const std::string& command, const std::string& answer) {
    child_->write_stdin(command + "\n");
    return expect(answer, child_->read_line());
  }
  // The raw answer line, for commands that are meant to fail.
  std::string call_raw(const std::string& command) {
    child_->write_stdin(command + "\n");
    return child_->read_line().value_or("<no answer>");
  }

  std::vector<std::uint8_t> write(std::span<const std::uint8_t> payload = {}) {
    return call("write " + to_hex(payload), "msg");
  }
  std::vector<std::uint8_t> read(std::span<const std::uint8_t> message) { return call("read " + to_hex(message), "payload"); }
  std::vector<std::uint8_t> hash() { return call("hash", "hash"); }
  std::vector<std::uint8_t> remote_static() { return call("rs", "rs"); }
  std::vector<std::uint8_t> encrypt(std::span<const std::uint8_t> p) { return call("encrypt " + to_hex(p), "msg"); }
  std::vector<std::uint8_t> encrypt_at(std::uint64_t n, std::span<const std::uint8_t> p) {
    return call("encrypt_at " + std::to_string(n) + " " + to_hex(p), "msg");
  }
  std::vector<std::uint8_t> decrypt(std::span<const std::uint8_t> m) { return call("decrypt " + to_hex(m), "payload"); }

 private:
  static std::filesystem::path script() { return source_path("testkit/scripts/dissononce_peer.py"); }

  static std::vector<std::uint8_t> expect(const std::string& word, const std::optional<std::string>& line) {
    if (!line) {
      ADD_FAILURE() << "the dissononce peer did not answer";
      return {};
    }
    if (line->rfind(word + " ", 0) != 0 && *line != word) {
      ADD_FAILURE() << "dissononce peer answered: " << *line;
      return {};
    }
    return line->size() > word.size() + 1 ? from_hex(line->substr(word.size() + 1)) : std::vector<std::uint8_t>{};
  }

  std::unique_ptr<BackgroundChild> child_;
  std::vector<std::uint8_t> static_key_;
};

}  // namespace corvane_testkit
