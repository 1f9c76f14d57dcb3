#!/usr/bin/env python3
"""An independent SipHash-c-d written from the published description, used to compute the artifact ids
that artifact_store_test.cc expects. It checks itself against the SipHash-2-4 vector printed in the
original paper (key 00..0f, message 00..0e), then prints the SipHash-1-3 (key 0, 0) ids of the test's
tool names and output. Run: python3 siphash_reference.py
"""
M = (1 << 64) - 1
def rotl(x, b): return ((x << b) | (x >> (64 - b))) & M
def siphash(c, d, k0, k1, data):
    v0 = k0 ^ 0x736f6d6570736575; v1 = k1 ^ 0x646f72616e646f6d
    v2 = k0 ^ 0x6c7967656e657261; v3 = k1 ^ 0x7465646279746573
    def rnd():
        nonlocal v0, v1, v2, v3
        v0 = (v0 + v1) & M; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32)
        v2 = (v2 + v3) & M; v3 = rotl(v3, 16); v3 ^= v2
        v0 = (v0 + v3) & M; v3 = rotl(v3, 21); v3 ^= v0
        v2 = (v2 + v1) & M; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32)
    n = len(data); end = n - n % 8
    for i in range(0, end, 8):
        m = int.from_bytes(data[i:i+8], 'little'); v3 ^= m
        for _ in range(c): rnd()
        v0 ^= m
    b = ((n & 0xff) << 56) | int.from_bytes(data[end:], 'little')
    v3 ^= b
    for _ in range(c): rnd()
    v0 ^= b; v2 ^= 0xff
    for _ in range(d): rnd()
    return v0 ^ v1 ^ v2 ^ v3
# the SipHash-2-4 vector of the original paper
k = bytes(range(16))
assert siphash(2, 4, int.from_bytes(k[:8], 'little'), int.from_bytes(k[8:], 'little'), bytes(range(15))) == 0xa129ca6149be45e5
out = b'z' * (102400 + 10)
for name in ["read", "mcp__docs__search.page", "t\u00e9st-1", "a b/c"]:
    nb = name.encode()
    data = nb + b'\xff' + len(out).to_bytes(8, 'little') + out + b'\xff'
    print(repr(name), format(siphash(1, 3, 0, 0, data), '016x'))
