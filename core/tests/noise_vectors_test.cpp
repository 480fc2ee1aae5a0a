// Runs every XX and IK vector of a cacophony-format file through our Noise
// framework in both roles: every handshake and transport ciphertext and the
// handshake hash must match byte for byte. The file is the repository's copy
// (testkit/data/noise); CORVANE_NOISE_VECTORS names another file of the same
// format. Vectors of other protocols, with pre-shared keys or expected to
// fail are skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "corvane_core/noise.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/hex.h"
#include "corvane_testkit/temp_dir.h"

namespace noise_vectors_test {
namespace {
namespace noise = corvane_core::noise;
using Bytes = std::vector<std::uint8_t>;

using corvane_testkit::to_hex;

// A variable that is set but empty counts as unset, so the repository's copy is used then as well.
std::string vectors_path() {
  if (const char* p = std::getenv("CORVANE_NOISE_VECTORS"); p != nullptr && p[0] != '\0') return p;
  return corvane_testkit::testdata_path("noise/cacophony-xx-ik.json").string();
}

// An absent field gives empty bytes, the same as an empty hex string, so a vector may leave out a
// prologue, a payload or a static key. Where absence has to stay visible, as with
// init_remote_static, the caller checks contains() itself.
Bytes field(const nlohmann::json& v, const char* name) {
  return v.contains(name) ? corvane_testkit::from_hex(v.at(name).get<std::string>()) : Bytes{};
}

// Runs one vector; returns false (with test failures recorded) on mismatch.
void run_vector(const nlohmann::json& v, noise::Pattern pattern, const std::string& label) {
  SCOPED_TRACE(label);
  // init_rs owns the bytes that the span rs points into, so it has to stay alive and unchanged
  // until create() has been called. Without the field rs stays nullopt, which tells create() that
  // the initiator does not know the responder's key beforehand.
  std::optional<Bytes> init_rs;
  if (v.contains("init_remote_static")) init_rs = field(v, "init_remote_static");
  std::optional<std::span<const std::uint8_t>> rs;
  if (init_rs) rs = std::span<const std::uint8_t>(*init_rs);

  // The ephemeral keys are fixed to those of the vector; with random ones no ciphertext could
  // match the file.
  auto init = noise::HandshakeState::create(pattern, noise::Role::Initiator, field(v, "init_prologue"),
                                            field(v, "init_static"), rs,
                                            noise::fixed_ephemeral_key(field(v, "init_ephemeral")));
  // A failed ASSERT leaves only this function: run_vector_file goes on with the next vector and
  // still counts this one.
  ASSERT_TRUE(init) << init.error();
  auto resp = noise::HandshakeState::create(pattern, noise::Role::Responder, field(v, "resp_prologue"),
                                            field(v, "resp_static"), std::nullopt,
                                            noise::fixed_ephemeral_key(field(v, "resp_ephemeral")));
  ASSERT_TRUE(resp) << resp.error();

  // Both stay empty during the handshake and are filled together when it ends, so init_t also
  // tells the loop which phase it is in.
  std::optional<noise::TransportState> init_t;
  std::optional<noise::TransportState> resp_t;
  const auto& messages = v.at("messages");
  ASSERT_FALSE(messages.empty());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE("message " + std::to_string(i));
    const Bytes payload = field(messages[i], "payload");
    const Bytes expected = field(messages[i], "ciphertext");
    // The sides take turns through both phases, by index in the whole list. XX has three handshake
    // messages (0 to 2), so its first transport message, 3, comes from the responder; IK has two,
    // so its first, 2, comes from the initiator.
    const bool from_initiator = i % 2 == 0;
    Bytes out(noise::MAX_MESSAGE_LEN);
    Bytes got(noise::MAX_MESSAGE_LEN);

    if (!init_t) {
      auto& sender = from_initiator ? *init : *resp;
      auto& receiver = from_initiator ? *resp : *init;
      auto n = sender.write_message(payload, out);
      ASSERT_TRUE(n) << n.error();
      EXPECT_EQ(to_hex(std::span(out).first(*n)), to_hex(expected));
      // The receiver reads the file's ciphertext, not the one just written, so reading is checked
      // on its own even when the EXPECT above has failed.
      auto m = receiver.read_message(expected, got);
      ASSERT_TRUE(m) << m.error();
      EXPECT_EQ(to_hex(std::span(got).first(*m)), to_hex(payload));
      // Both sides must finish on the same message. The hash and the static keys are compared here
      // because into_transport() below consumes the handshake states.
      if (init->is_handshake_finished()) {
        ASSERT_TRUE(resp->is_handshake_finished());
        if (v.contains("handshake_hash")) {
          EXPECT_EQ(to_hex(init->handshake_hash()), v.at("handshake_hash").get<std::string>());
          EXPECT_EQ(to_hex(resp->handshake_hash()), v.at("handshake_hash").get<std::string>());
        }
        ASSERT_TRUE(init->remote_static());
        ASSERT_TRUE(resp->remote_static());
        EXPECT_EQ(to_hex(*init->remote_static()), to_hex(resp->local_static_public()));
        EXPECT_EQ(to_hex(*resp->remote_static()), to_hex(init->local_static_public()));
        auto it = std::move(*init).into_transport();
        auto rt = std::move(*resp).into_transport();
        ASSERT_TRUE(it) << it.error();
        ASSERT_TRUE(rt) << rt.error();
        init_t.emplace(std::move(*it));
        resp_t.emplace(std::move(*rt));
      }
      // The message that completes the handshake ends here; the next index is the first to use the
      // transport states.
      continue;
    }
    auto& sender = from_initiator ? *init_t : *resp_t;
    auto& receiver = from_initiator ? *resp_t : *init_t;
    auto n = sender.write_message(payload, out);
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(to_hex(std::span(out).first(*n)), to_hex(expected));
    auto m = receiver.read_message(expected, got);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(to_hex(std::span(got).first(*m)), to_hex(payload));
  }
  EXPECT_TRUE(init_t) << "the vector never finished its handshake";
}

// Some vector files write "init_psks": [] and "resp_psks": [] on vectors
// without pre-shared keys; only a non-empty list makes a PSK vector.
bool has_psks(const nlohmann::json& v) {
  // A value that is not an array, even null, also counts as a key and leaves the vector out.
  for (const char* key : {"init_psks", "resp_psks"}) {
    if (v.contains(key) && !(v.at(key).is_array() && v.at(key).empty())) return true;
  }
  return false;
}

struct Counts {
  int xx = 0;
  int ik = 0;
};

Counts run_vector_file(const std::string& path) {
  Counts counts;
  std::ifstream in(path);
  // EXPECT and a plain return, since ASSERT macros work only in functions returning void.
  EXPECT_TRUE(in) << "cannot open " << path;
  if (!in) return counts;
  const auto doc = nlohmann::json::parse(in);
  // The list is either the whole document or its "vectors" member.
  const auto& vectors = doc.is_array() ? doc : doc.at("vectors");
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    const auto& v = vectors[i];
    const std::string name = v.value("protocol_name", "");
    auto pattern = noise::parse_protocol_name(name);
    // PSK variants and fallback vectors need features this framework lacks.
    if (!pattern || has_psks(v) || v.contains("fail")) continue;
    // The number is the position in the file, skipped vectors included, so a failure can be looked
    // up there.
    run_vector(v, *pattern, name + " #" + std::to_string(i));
    (*pattern == noise::Pattern::XX ? counts.xx : counts.ik) += 1;
  }
  return counts;
}

TEST(NoiseVectors, EveryXxAndIkVectorMatchesInBothRoles) {
  const std::string path = vectors_path();
  const Counts counts = run_vector_file(path);
  // Without these two checks a file whose vectors are all skipped would pass.
  EXPECT_GT(counts.xx, 0) << "no XX vector in " << path;
  EXPECT_GT(counts.ik, 0) << "no IK vector in " << path;
  RecordProperty("vectors_run", counts.xx + counts.ik);
}

// The same vectors written with empty PSK lists all run; a copy of one with a
// key in its lists is left out.
TEST(NoiseVectors, EmptyPskListsCountAsVectorsWithoutKeys) {
  const auto original = corvane_testkit::testdata_path("noise/cacophony-xx-ik.json");
  std::ifstream in(original);
  ASSERT_TRUE(in) << "cannot open " << original;
  auto doc = nlohmann::json::parse(in);
  auto& vectors = doc.at("vectors");
  ASSERT_FALSE(vectors.empty());
  // A copy, not a reference: the loop below changes the first vector, and push_back may move the
  // elements.
  auto keyed = vectors.at(0);
  for (auto& v : vectors) {
    v["init_psks"] = nlohmann::json::array();
    v["resp_psks"] = nlohmann::json::array();
  }
  keyed["init_psks"] = {std::string(64, '1')};
  keyed["resp_psks"] = {std::string(64, '1')};
  vectors.push_back(keyed);

  corvane_testkit::TempDir dir;
  const auto path = (dir.path() / "vectors.json").string();
  // The temporary stream is closed at the end of this statement, so the file is complete before it
  // is read back.
  std::ofstream(path) << doc.dump();
  const Counts plain = run_vector_file(original.string());
  const Counts written = run_vector_file(path);
  // Had the keyed copy run, one of the two counts would be higher by one; had empty lists been
  // taken for keys, both would be 0.
  EXPECT_EQ(written.xx, plain.xx);
  EXPECT_EQ(written.ik, plain.ik);
  EXPECT_GT(written.xx + written.ik, 0);
}

}  // namespace
}  // namespace noise_vectors_test
