#!/usr/bin/python3
"""An independent Noise peer (python3-dissononce) driven line by line.

Usage: dissononce_peer.py [--static PRIVATE_HEX] PATTERN ROLE PROLOGUE_HEX [REMOTE_STATIC_HEX]
  PATTERN  XX or IK (25519, ChaChaPoly, SHA256)
  ROLE     initiator or responder
  --static its static private key (else a fresh one)

Prints "static <hex>" (its fresh static public key), then answers one line
per command read from stdin (all byte strings in hex):
  write [PAYLOAD]        next handshake message      -> "msg HEX"
  read MSG               process a handshake message -> "payload HEX"
  hash                   handshake hash              -> "hash HEX"
  rs                     the peer's static key       -> "rs HEX"
  encrypt [PAYLOAD]      transport message           -> "msg HEX"
  encrypt_at N PAYLOAD   transport message at nonce N
  decrypt MSG            open a transport message    -> "payload HEX"
  decrypt_at N MSG       open at nonce N
  answer_receipt D [T]   read the last handshake payload as a JSON snapshot
                         and write the next handshake message with the
                         receipt {"epoch": its epoch + D, "token": T, ...}
  quit
Failures answer "error TEXT".
"""
import json
import sys

from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.x25519.private import PrivateKey
from dissononce.dh.x25519.public import PublicKey
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.sha256 import SHA256Hash
from dissononce.processing.handshakepatterns.interactive.IK import IKHandshakePattern
from dissononce.processing.handshakepatterns.interactive.XX import XXHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState


def main():
    args = sys.argv[1:]
    static_private = None
    if args[:1] == ["--static"]:
        static_private = PrivateKey(bytes.fromhex(args[1]))
        args = args[2:]
    pattern_name, role, prologue_hex = args[0:3]
    remote = bytes.fromhex(args[3]) if len(args) > 3 else None
    initiator = role == "initiator"
    pattern = {"XX": XXHandshakePattern, "IK": IKHandshakePattern}[pattern_name]()
    dh = X25519DH()
    static = dh.generate_keypair(static_private)
    hs = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), SHA256Hash()), dh)
    hs.initialize(pattern, initiator, bytes.fromhex(prologue_hex), s=static,
                  rs=PublicKey(remote) if remote is not None else None)
    send = recv = None
    last_payload = b""

    def out(line):
        sys.stdout.write(line + "\n")
        sys.stdout.flush()

    out("static " + static.public.data.hex())
    for line in sys.stdin:
        parts = line.split()
        if not parts:
            continue
        cmd, args = parts[0], parts[1:]
        try:
            hex_arg = args and not cmd.endswith("_at") and cmd != "answer_receipt"
            arg = bytes.fromhex(args[-1]) if hex_arg else b""
            if cmd == "quit":
                return
            if cmd == "write":
                buf = bytearray()
                split = hs.write_message(arg, buf)
                if split is not None:
                    send, recv = split if initiator else (split[1], split[0])
                out("msg " + bytes(buf).hex())
            elif cmd == "read":
                buf = bytearray()
                split = hs.read_message(arg, buf)
                if split is not None:
                    send, recv = split if initiator else (split[1], split[0])
                last_payload = bytes(buf)
                out("payload " + last_payload.hex())
            elif cmd == "answer_receipt":
                snapshot = json.loads(last_payload)
                receipt = {"epoch": snapshot["epoch"] + int(args[0]),
                           "token": args[1] if len(args) > 1 else "",
                           "issued_to": snapshot["host_id"]}
                buf = bytearray()
                split = hs.write_message(json.dumps(receipt).encode(), buf)
                if split is not None:
                    send, recv = split if initiator else (split[1], split[0])
                out("msg " + bytes(buf).hex())
            elif cmd == "hash":
                out("hash " + hs.symmetricstate.get_handshake_hash().hex())
            elif cmd == "rs":
                out("rs " + hs.rs.data.hex())
            elif cmd in ("encrypt", "encrypt_at"):
                if cmd == "encrypt_at":
                    send.set_nonce(int(args[0]))
                    arg = bytes.fromhex(args[1]) if len(args) > 1 else b""
                out("msg " + send.encrypt_with_ad(b"", arg).hex())
            elif cmd in ("decrypt", "decrypt_at"):
                if cmd == "decrypt_at":
                    recv.set_nonce(int(args[0]))
                    arg = bytes.fromhex(args[1]) if len(args) > 1 else b""
                out("payload " + recv.decrypt_with_ad(b"", arg).hex())
            else:
                out("error unknown command " + cmd)
        except Exception as e:  # reported to the test, which decides
            out("error " + (type(e).__name__ + " " + str(e)).replace("\n", " "))


if __name__ == "__main__":
    main()
