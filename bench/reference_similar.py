"""Plain NumPy reference for similar-photo grouping: every pair of hashes compared.

Groups are sets of hashes joined by single linkage (a chain of steps, each within the
distance). Hashes are 16 lower-case hex digits; any other text joins only equal texts.
The popcount of each pair's XOR is taken through a 16-bit lookup table, a block of rows
against all later rows at a time.
"""

import numpy as np

_BITS16 = np.array([bin(i).count("1") for i in range(1 << 16)], dtype=np.uint8)


def _canonical(text):
    return len(text) == 16 and all(c in "0123456789abcdef" for c in text)


def _find(parent, x):
    while parent[x] != x:
        parent[x] = parent[parent[x]]
        x = parent[x]
    return x


def _unite(parent, a, b):
    a, b = _find(parent, a), _find(parent, b)
    if a != b:
        parent[max(a, b)] = min(a, b)


def group_similar(hashes, distance, block=64):
    """Lists of positions, each group in ascending order, groups by first position."""
    n = len(hashes)
    parent = list(range(n))
    positions = [i for i, h in enumerate(hashes) if _canonical(h)]
    values = np.array([int(hashes[i], 16) for i in positions], dtype=np.uint64)
    m = len(values)
    for start in range(0, m, block):
        rows = values[start:start + block]
        diff = rows[:, None] ^ values[None, start:]
        bits = _BITS16[(diff & 0xFFFF).astype(np.intp)].astype(np.uint8)
        for shift in (16, 32, 48):
            bits += _BITS16[((diff >> np.uint64(shift)) & 0xFFFF).astype(np.intp)]
        r, c = np.nonzero(bits <= distance)
        for i, j in zip(r.tolist(), c.tolist()):
            a, b = start + i, start + j
            if b > a:
                _unite(parent, positions[a], positions[b])
    first_of_text = {}
    for i, h in enumerate(hashes):
        if not _canonical(h):
            _unite(parent, first_of_text.setdefault(h, i), i)
    groups = {}
    for i in range(n):
        groups.setdefault(_find(parent, i), []).append(i)
    return [g for g in sorted(groups.values()) if len(g) > 1]
