#!/usr/bin/env python3
"""Vectors for mlkem768_test.cpp from an independent ML-KEM-768 (the
Python "cryptography" package, which calls OpenSSL 4.0).

Run once when the vectors must be made again:
    python3 make_vectors.py                 # prints the key, a ciphertext and its keys
    python3 make_vectors.py OUR_CIPHERTEXT  # prints OpenSSL's key for our ciphertext (hex)
"""
import hashlib
import sys

from cryptography.hazmat.primitives.asymmetric import mlkem

d = bytes(range(32))
z = bytes(range(32, 64))
priv = mlkem.MLKEM768PrivateKey.from_seed_bytes(d + z)
ek = priv.public_key().public_bytes_raw()
assert len(ek) == 1184

if len(sys.argv) > 1:
    print("VECTOR_OURS_KEY", priv.decapsulate(bytes.fromhex(sys.argv[1])).hex())
    sys.exit(0)

key, ct = priv.public_key().encapsulate()
bad = bytearray(ct)
bad[100] ^= 0x80
print("VECTOR_EK_SHA256", hashlib.sha256(ek).hexdigest())
print("VECTOR_CT", ct.hex())
print("VECTOR_KEY", key.hex())
print("VECTOR_REJECTED", priv.decapsulate(bytes(bad)).hex())
