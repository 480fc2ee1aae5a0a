// One end of a real session over loopback TCP, for the two-process test.
//
//   noise_peer identity --state-dir D --role host|viewer
//       ensures the role's identity and prints "public <Base64 key>"
//   noise_peer listen  --state-dir D --role host   --pin <Base64>
//       prints "port <n>", accepts one viewer and answers as responder
//   noise_peer connect --state-dir D --role viewer --pin <Base64> --port <n>
//
// After the XX handshake each side checks the peer's key against its pin
// (exit 3 with the check's text on stderr when it fails), prints
// "sas <digits>" and "hash <hex>", sends a 1 MiB payload as sealed fragments
// and reports what it received, then runs a sequence with dropped and
// replayed messages. Frames on the socket: [u32 big-endian length][bytes].
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "corvane_core/base64.h"
#include "corvane_core/crypto.h"
#include "corvane_core/hash.h"
#include "corvane_core/identity.h"
#include "corvane_core/storage.h"
#include "corvane_testkit/hex.h"

namespace {
namespace crypto = corvane_core::crypto;
namespace st = corvane_core::storage;
using Bytes = std::vector<std::uint8_t>;

// Exit codes tell the calling test which stage failed: 1 for identity or socket setup, 2 for the
// handshake, 4 for framing, 5 for sealing or opening a payload and 64 for bad arguments. The
// reason goes to stderr, so stdout holds only result lines.
[[noreturn]] void die(int code, const std::string& why) {
  std::cerr << why << std::endl;
  std::exit(code);
}

using corvane_testkit::to_hex;

std::string sha256_hex(std::span<const std::uint8_t> b) { return to_hex(corvane_core::hash::sha256(b)); }

// Header and body share one buffer, so a single loop deals with partial writes. A body of 300
// bytes gets the header 00 00 01 2C. The size isn't checked here, but recv_frame refuses a body
// above 70000 bytes.
void send_frame(int fd, std::span<const std::uint8_t> data) {
  Bytes buf(4 + data.size());
  const auto n = static_cast<std::uint32_t>(data.size());
  buf[0] = static_cast<std::uint8_t>(n >> 24);
  buf[1] = static_cast<std::uint8_t>(n >> 16);
  buf[2] = static_cast<std::uint8_t>(n >> 8);
  buf[3] = static_cast<std::uint8_t>(n);
  std::memcpy(buf.data() + 4, data.data(), data.size());
  std::size_t off = 0;
  while (off < buf.size()) {
    // Without MSG_NOSIGNAL a peer that has gone away would raise SIGPIPE and kill the process
    // before die could report code 4.
    ssize_t w = ::send(fd, buf.data() + off, buf.size() - off, MSG_NOSIGNAL);
    if (w <= 0) die(4, "connection lost while sending");
    off += static_cast<std::size_t>(w);
  }
}

// recv may return fewer bytes than asked, hence the loop. False covers both an orderly close and a
// socket error. With n = 0 it returns true without touching the socket, so an empty frame is
// valid.
bool read_exact(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

Bytes recv_frame(int fd) {
  std::uint8_t h[4];
  if (!read_exact(fd, h, 4)) die(4, "connection closed by the peer");
  // Widening to 32 bits before the shift keeps a high first byte from overflowing a signed int.
  // The bytes 00 01 00 00 give 65536.
  const std::uint32_t n = (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) | (std::uint32_t{h[2]} << 8) | h[3];
  // Checked before the allocation, so a bad header can't ask for gigabytes. 70000 itself still
  // passes.
  if (n > 70000) die(4, "frame too long");
  Bytes b(n);
  if (!read_exact(fd, b.data(), n)) die(4, "connection closed by the peer");
  return b;
}

// Deterministic test data. i * 31 alone would repeat every 256 bytes; the shifted term changes
// every 512, so swapped pieces are likely to alter the digest. With seed 0x48, byte 0 is 0x48 and
// byte 512 is 0x49.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 31 + seed) ^ (i >> 9));
  return b;
}

// Sends a payload as a count frame followed by its sealed pieces.
void send_payload(int fd, crypto::NoiseSession& s, const Bytes& payload, std::uint32_t message_id) {
  auto sealed = s.encrypt_v2_single_or_fragment(payload, message_id, 0x00);
  if (!sealed) die(5, "seal failed: " + sealed.error());
  // The count goes out unsealed as decimal text, so 17 pieces are announced by a two-byte frame
  // "17". receive_payload needs it to know how many frames to open.
  const std::string count = std::to_string(sealed->pieces.size());
  send_frame(fd, std::span(reinterpret_cast<const std::uint8_t*>(count.data()), count.size()));
  for (const auto& p : sealed->pieces) send_frame(fd, p);
  std::cout << "sent " << payload.size() << " sha256 " << sha256_hex(payload) << std::endl;
}

void receive_payload(int fd, crypto::NoiseSession& s) {
  const Bytes c = recv_frame(fd);
  const std::size_t count = std::stoul(std::string(c.begin(), c.end()));
  Bytes joined;
  for (std::size_t i = 0; i < count; ++i) {
    auto plain = s.decrypt_v2(recv_frame(fd));
    if (!plain) die(5, "open failed: " + plain.error());
    // A payload that fits in one piece carries no fragment header, so the plaintext is used whole.
    if (count == 1) {
      joined = std::move(*plain);
      break;
    }
    // Has to come before the header bytes are read and skipped below.
    if (plain->size() < crypto::FRAGMENT_HEADER_LEN) die(5, "fragment too short");
    // Index and total are 16-bit big-endian values at offsets 4 and 6; 01 02 reads as 258.
    const std::size_t index = (std::size_t{(*plain)[4]} << 8) | (*plain)[5];
    const std::size_t total = (std::size_t{(*plain)[6]} << 8) | (*plain)[7];
    // Pieces must arrive as 0, 1, 2 and so on, with a total equal to the announced count. That is
    // why joined can simply be appended to.
    if (index != i || total != count) die(5, "fragment out of order");
    joined.insert(joined.end(), plain->begin() + crypto::FRAGMENT_HEADER_LEN, plain->end());
  }
  std::cout << "received " << joined.size() << " sha256 " << sha256_hex(joined) << std::endl;
}

// The viewer seals ten messages, sends 0, 1, 4, 5, 9 and then 2 again late.
void send_sequence(int fd, crypto::NoiseSession& s) {
  std::vector<Bytes> sealed;
  // All ten are sealed in order before any is sent, so leaving some out creates real gaps for the
  // receiver.
  for (int i = 0; i < 10; ++i) {
    const std::string m = "seq-" + std::to_string(i);
    sealed.push_back(s.encrypt_v2(std::span(reinterpret_cast<const std::uint8_t*>(m.data()), m.size())).value());
  }
  // Message 4 arrives with 2 and 3 missing, and 9 with 6, 7 and 8 missing; 2 then arrives behind
  // newer messages. The list length must match the six reads in receive_sequence.
  for (int i : {0, 1, 4, 5, 9, 2}) send_frame(fd, sealed[static_cast<std::size_t>(i)]);
}

// A refusal is printed instead of ending the program, because the calling test reads it as one of
// the results.
void receive_sequence(int fd, crypto::NoiseSession& s) {
  for (int k = 0; k < 6; ++k) {
    auto r = s.decrypt_v2_with_skip(recv_frame(fd));
    if (r) {
      std::cout << "open " << std::string(r->plaintext.begin(), r->plaintext.end()) << " skipped " << r->skipped
                << std::endl;
    } else {
      std::cout << "refused " << r.error() << std::endl;
    }
  }
}

// The host flag picks both the handshake side and the payload order, so the two ends need opposite
// roles. The viewer writes messages 1 and 3, the host message 2.
int run_session(int fd, bool host, const crypto::KeyPair& keys, const Bytes& pin) {
  std::optional<crypto::NoiseSession> session;
  if (host) {
    auto resp = crypto::NoiseSession::new_responder(keys.private_key);
    if (!resp) die(2, resp.error());
    auto& [s, hs] = *resp;
    Bytes buf(crypto::HANDSHAKE_BUFFER_LEN);
    if (auto r = hs.read_message(recv_frame(fd), buf); !r) die(2, "message 1: " + r.error());
    auto n = hs.write_message({}, buf);
    if (!n) die(2, "message 2: " + n.error());
    // buf is sized for the largest handshake message; only the n bytes just written belong to
    // message 2.
    send_frame(fd, std::span(buf).first(*n));
    if (auto r = hs.read_message(recv_frame(fd), buf); !r) die(2, "message 3: " + r.error());
    // Possible only once message 3 has been read. It consumes hs, after which s can be moved out
    // as the session.
    if (auto r = s.complete_handshake(std::move(hs)); !r) die(2, r.error());
    session.emplace(std::move(s));
  } else {
    auto init = crypto::NoiseInitiator::create(keys.private_key);
    if (!init) die(2, init.error());
    send_frame(fd, init->write_message().value());
    if (auto r = init->read_message(recv_frame(fd)); !r) die(2, "message 2: " + r.error());
    // The same call as for message 1; the initiator keeps track of its step and now produces
    // message 3.
    send_frame(fd, init->write_message().value());
    auto s = init->into_transport();
    if (!s) die(2, s.error());
    session.emplace(std::move(*s));
  }
  // XX delivers the peer's static key during the handshake, so this is the first point where it
  // can be compared. It stands before the first payload is sent.
  if (auto v = crypto::verify_remote_key(*session, pin); !v) die(3, v.error());
  std::cout << "sas " << crypto::pairing_sas(keys.public_key, *session->remote_static()) << std::endl;
  std::cout << "hash " << to_hex(*session->handshake_hash()) << std::endl;

  // The seed differs by role, so an end that got its own data back would show the wrong digest.
  const Bytes payload = pattern(1 << 20, host ? 0x48 : 0x56);
  // One side receives while the other sends. If both began by sending 1 MiB on blocking sockets,
  // both could stall on full buffers.
  if (host) {
    receive_payload(fd, *session);
    send_payload(fd, *session, payload, 2);
    receive_sequence(fd, *session);
  } else {
    send_payload(fd, *session, payload, 1);
    receive_payload(fd, *session);
    send_sequence(fd, *session);
  }
  return 0;
}

// Reads name and value pairs after the command. A last name without a value is dropped, and a
// repeated name keeps its last value.
std::map<std::string, std::string> parse_options(int argc, char** argv) {
  std::map<std::string, std::string> o;
  for (int i = 2; i + 1 < argc; i += 2) o[argv[i]] = argv[i + 1];
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die(64, "usage: noise_peer identity|listen|connect --state-dir D --role host|viewer ...");
  const std::string command = argv[1];
  auto opt = parse_options(argc, argv);
  if (!opt.count("--state-dir") || !opt.count("--role")) die(64, "--state-dir and --role are required");
  // Set before the keys are loaded, so that the identity comes from the given directory.
  st::set_state_dir(opt["--state-dir"]);
  const bool host = opt["--role"] == "host";

  std::optional<crypto::KeyPair> keys;
  if (host) {
    if (auto id = st::get_or_create_device_id(); !id) die(1, id.error().to_string());
    auto k = crypto::load_or_generate_keypair();
    if (!k) die(1, k.error().to_string());
    keys = *k;
  } else {
    auto k = crypto::load_or_generate_client_keypair();
    if (!k) die(1, k.error().to_string());
    keys = *k;
  }
  // Returns before --pin is looked at, since this command is what supplies the key the other end
  // will pin.
  if (command == "identity") {
    std::cout << "public " << corvane_core::base64::encode(keys->public_key) << std::endl;
    return 0;
  }
  auto pin = corvane_core::base64::decode(opt["--pin"]);
  if (!pin) die(64, "--pin is not Base64: " + pin.error());

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die(1, "socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (command == "listen") {
    // The port is still zero from the initialiser, so the system picks a free one and getsockname
    // reads it back.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) die(1, "bind failed");
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // Printed only after listen has succeeded, and flushed by endl before accept blocks, so the
    // caller can connect as soon as it sees the line.
    std::cout << "port " << ntohs(addr.sin_port) << std::endl;
    const int conn = ::accept(fd, nullptr, nullptr);
    if (conn < 0) die(1, "accept failed");
    return run_session(conn, host, *keys, *pin);
  }
  if (command == "connect") {
    addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(opt["--port"])));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die(1, "connect failed");
    return run_session(fd, host, *keys, *pin);
  }
  die(64, "unknown command " + command);
}
