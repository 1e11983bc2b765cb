#!/usr/bin/env python3
"""Independent computation of the app-state key derivation, MACs, LT-hash and value blob rows.

Prints one "name hex" line per row; the C++ test computes the same rows and compares.
"""
import hashlib
import hmac
import struct

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def hkdf(ikm, info, length):
    prk = hmac.new(b"\x00" * 32, ikm, hashlib.sha256).digest()
    out, block, counter = b"", b"", 1
    while len(out) < length:
        block = hmac.new(prk, block + info + bytes([counter]), hashlib.sha256).digest()
        out += block
        counter += 1
    return out[:length]


def keys(key_data):
    okm = hkdf(key_data, b"WhatsApp Mutation Keys", 160)
    return [okm[i * 32:(i + 1) * 32] for i in range(5)]


def value_mac(op, iv_ct, key_id, mac_key):
    data = bytes([op + 1]) + key_id + iv_ct + b"\x00" * 7 + bytes([(len(key_id) + 1) % 256])
    return hmac.new(mac_key, data, hashlib.sha512).digest()[:32]


def term(mac):
    return hkdf(mac, b"WhatsApp Patch Integrity", 128)


def lanes_add(a, b, sign=1):
    la = struct.unpack("<64H", a)
    lb = struct.unpack("<64H", b)
    return struct.pack("<64H", *[(x + sign * y) % 65536 for x, y in zip(la, lb)])


def version_field(v):
    return struct.pack(">Q", v & 0xFFFFFFFF)


rows = []
k1 = bytes(range(32))
for name, data in (("keys_counting", k1), ("keys_empty", b""), ("keys_long", b"\xaa" * 77)):
    for i, k in enumerate(keys(data)):
        rows.append((f"{name}_{i}", k))
ks = keys(k1)
index = b'["archive","123@s.whatsapp.net"]'
rows.append(("index_mac", hmac.new(ks[0], index, hashlib.sha256).digest()))
iv_ct = bytes(range(48))
for op in (0, 1):
    for kid_name, kid in (("short", b"\x00\x01"), ("k254", b"\x07" * 254), ("k255", b"\x07" * 255)):
        rows.append((f"value_mac_{op}_{kid_name}", value_mac(op, iv_ct, kid, ks[2])))
mac_a = b"\x11" * 32
mac_b = b"\x22" * 32
rows.append(("term_a", term(mac_a)))
h = lanes_add(lanes_add(b"\x00" * 128, term(mac_a)), term(mac_b))
rows.append(("hash_ab", h))
rows.append(("hash_ab_minus_a", lanes_add(h, term(mac_a), -1)))
for v in (7, 4294967295, 4294967296):
    rows.append((f"snapshot_mac_{v}", hmac.new(ks[3], h + version_field(v) + b"regular_high", hashlib.sha256).digest()))
snap = b"\x33" * 32
rows.append(("patch_mac", hmac.new(ks[4], snap + mac_a + mac_b + version_field(3) + b"regular", hashlib.sha256).digest()))
rows.append(("patch_mac_no_snapshot", hmac.new(ks[4], mac_a + mac_b + version_field(3) + b"regular", hashlib.sha256).digest()))
# A value blob: SyncActionPayload {index, value = empty, padding = empty, version = 2}, AES-256-CBC, value MAC.
plain = b"\x0a" + bytes([len(index)]) + index + b"\x12\x00" + b"\x1a\x00" + b"\x20\x02"
padder = padding.PKCS7(128).padder()
padded = padder.update(plain) + padder.finalize()
iv = bytes(range(100, 116))
enc = Cipher(algorithms.AES(ks[1]), modes.CBC(iv)).encryptor()
blob = iv + enc.update(padded) + enc.finalize()
blob += value_mac(0, blob, b"\x00\x01", ks[2])
rows.append(("value_blob", blob))

for name, value in rows:
    print(name, value.hex())
