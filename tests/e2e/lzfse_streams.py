"""LZFSE and LZVN streams for the tests, written as Apple's encoder lays them out.

    lzvn(data) -> bytes                   a bare LZVN instruction stream (HFS+ compression types 7 and 8)
    lzfse(data, kinds=("fse2",)) -> bytes an LZFSE stream: `data` cut into one part per entry of `kinds`,
                                          each part as "stored" (bvx-), "lzvn" (bvxn), "fse1" (bvx1)
                                          or "fse2" (bvx2) blocks, then the end marker

Matches reach back into the earlier parts, as they may in one stream. The FSE blocks have
frequency tables normalized from the counts, every state spread in symbol order.
"""

import struct

MAX_LZVN_DISTANCE = 65535
MAX_FSE_DISTANCE = 262139
MAX_L, MAX_M = 315, 2359
MAX_MATCHES, MAX_LITERALS = 10000, 40000


def _matches(data, start, end, max_distance):
    """Greedy (literal count, match length, distance) triples for data[start:end], matches
    reaching back at most `max_distance` bytes (into data[:start] too); the last triple holds
    the trailing literals and no match."""
    recent = {}
    for p in range(max(0, start - max_distance), start):
        recent[data[p:p + 3]] = p
    out, i, literals_from = [], start, start
    while i < end:
        best_length = best_from = 0
        for source in (recent.get(data[i:i + 3]), i - 1):
            if source is None or source < 0 or source >= i or i - source > max_distance:
                continue
            n = 0
            while i + n < end and n < 3000 and data[source + n] == data[i + n]:
                n += 1
            if n > best_length:
                best_length, best_from = n, source
        if best_length >= 3:
            for p in range(i, i + best_length):
                recent[data[p:p + 3]] = p
            out.append((i - literals_from, best_length, i - best_from))
            i += best_length
            literals_from = i
        else:
            recent[data[i:i + 3]] = i
            i += 1
    out.append((end - literals_from, 0, 0))
    return out


# ---- LZVN

# The longest first match of an instruction carrying 0..3 literals (small and large distance,
# previous distance).
_FIRST_MATCH = (10, 8, 6, 4)


def _lzvn_literals(out, data):
    for at in range(0, len(data), 271):
        run = data[at:at + 271]
        out += bytes([0xE0, len(run) - 16]) if len(run) >= 16 else bytes([0xE0 | len(run)])
        out += run


def _lzvn_code(data, start, end):
    out = bytearray(b"\x0e")  # a nop first: decoders skip it
    at, previous = start, 0
    for literals, length, distance in _matches(data, start, end, MAX_LZVN_DISTANCE):
        if length == 0:
            _lzvn_literals(out, data[at:at + literals])
            break
        carried = min(literals, 3)
        _lzvn_literals(out, data[at:at + literals - carried])
        lit = data[at + literals - carried:at + literals]
        if distance == previous and carried == 0:
            first = 0
        elif distance == previous:
            first = min(length, _FIRST_MATCH[carried])
            out += bytes([carried << 6 | (first - 3) << 3 | 6]) + lit
        elif distance < 1536:
            first = min(length, _FIRST_MATCH[carried])
            out += bytes([carried << 6 | (first - 3) << 3 | distance >> 8, distance & 0xFF]) + lit
        elif distance < 16384:
            first = min(length, 34)
            out += bytes([0xA0 | carried << 3 | (first - 3) >> 2, ((first - 3) & 3) | (distance << 2) & 0xFC,
                          distance >> 6]) + lit
        else:
            first = min(length, _FIRST_MATCH[carried])
            out += bytes([carried << 6 | (first - 3) << 3 | 7]) + struct.pack("<H", distance) + lit
        rest = length - first
        while rest:
            n = min(rest, 271)
            out += bytes([0xF0, n - 16]) if n >= 16 else bytes([0xF0 | n])
            rest -= n
        previous = distance
        at += literals + length
    return bytes(out) + b"\x06" + bytes(7)


def lzvn(data):
    return _lzvn_code(data, 0, len(data))


# ---- FSE

def _bases(extra):
    base = [0]
    for e in extra[:-1]:
        base.append(base[-1] + (1 << e))
    return base


L_EXTRA = [0] * 16 + [2, 3, 5, 8]
M_EXTRA = [0] * 16 + [3, 5, 8, 11]
D_EXTRA = [s >> 2 for s in range(64)]
L_BASE, M_BASE, D_BASE = _bases(L_EXTRA), _bases(M_EXTRA), _bases(D_EXTRA)


def _symbol(value, base):
    s = len(base) - 1
    while base[s] > value:
        s -= 1
    return s


def _normalized(counts, states):
    total = sum(counts)
    if total == 0:
        return [0] * len(counts)
    freq = [max(1, c * states // total) if c else 0 for c in counts]
    while sum(freq) != states:
        largest = max(range(len(freq)), key=lambda s: freq[s])
        freq[largest] += max(states - sum(freq), 1 - freq[largest])
    return freq


def _encoder(freq, states):
    """For each symbol, next state -> (its state, the bits to write, their count)."""
    log = states.bit_length() - 1
    by_next = {}
    state = 0
    for s, f in enumerate(freq):
        if not f:
            continue
        k = log - (f.bit_length() - 1)
        j0 = ((2 * states) >> k) - f
        table = {}
        for j in range(f):
            bits, base = (k, ((f + j) << k) - states) if j < j0 else (k - 1, (j - j0) << (k - 1))
            for x in range(1 << bits):
                table[base + x] = (state, x, bits)
            state += 1
        by_next[s] = table
    return by_next


def _chain(symbols, encoder):
    """The initial state and the (bits, count) each symbol reads, for one state decoding `symbols` in turn."""
    following, fields = 0, [None] * len(symbols)
    for i in range(len(symbols) - 1, -1, -1):
        state, x, bits = encoder[symbols[i]][following]
        fields[i] = (x, bits)
        following = state
    return following, fields


def _backward(fields, zero_bytes=0):
    """A payload whose bits, read from its last byte down, are `fields` in order; and its bits value."""
    value = total = 0
    for x, bits in fields:
        value, total = value << bits | x, total + bits
    size = -(-total // 8)
    return bytes(zero_bytes) + value.to_bytes(size, "little"), total - 8 * size


def _frequency_code(freq):
    acc = pos = 0
    for v in freq:
        if v < 2:
            w, n = v << 1, 2
        elif v < 4:
            w, n = 1 | (v - 2) << 2, 3
        elif v < 8:
            w, n = 3 | (v - 4) << 3, 5
        elif v < 24:
            w, n = 7 | (v - 8) << 4, 8
        else:
            w, n = 15 | (v - 24) << 4, 14
        acc |= w << pos
        pos += n
    return acc.to_bytes(-(-pos // 8), "little")


def _fse_block(data, triples, version):
    """One bvx1/bvx2 block of `triples` ((literal count, match length, distance) within the
    limits), the literals taken from `data` in turn."""
    literals, lmd, at, previous = bytearray(), [], 0, 0
    for l, m, d in triples:
        literals += data[at:at + l]
        at += l + m
        lmd.append((l, m, 0 if d == previous else d))
        previous = d
    literals += bytes(-len(literals) % 4)
    lit_freq = _normalized([literals.count(b) for b in range(256)], 1024)
    lit_encoder = _encoder(lit_freq, 1024)
    starts, chains = [], []
    for k in range(4):
        start, fields = _chain(list(literals[k::4]), lit_encoder)
        starts.append(start)
        chains.append(fields)
    lit_fields = [chains[i % 4][i // 4] for i in range(len(literals))]
    lit_payload, literal_bits = _backward(lit_fields)

    tables = []
    for column, extra, base, symbols, states in ((0, L_EXTRA, L_BASE, 20, 64), (1, M_EXTRA, M_BASE, 20, 64),
                                                 (2, D_EXTRA, D_BASE, 64, 256)):
        values = [t[column] for t in lmd]
        syms = [_symbol(v, base) for v in values]
        freq = _normalized([syms.count(s) for s in range(symbols)], states)
        state, fields = _chain(syms, _encoder(freq, states))
        tables.append((freq, state, [(f, (v - base[s], extra[s])) for f, v, s in zip(fields, values, syms)]))
    lmd_fields = []
    for i in range(len(lmd)):
        for _, _, fields in tables:
            lmd_fields += fields[i]
    lmd_payload, lmd_bits = _backward(lmd_fields, zero_bytes=8)

    (l_freq, l_state, _), (m_freq, m_state, _), (d_freq, d_state, _) = tables
    freq = l_freq + m_freq + d_freq + lit_freq
    if version == 1:
        header = struct.pack("<4sIIIIIIi4HiHHH360H2x", b"bvx1", at, len(lit_payload) + len(lmd_payload),
                             len(literals), len(lmd), len(lit_payload), len(lmd_payload), literal_bits, *starts,
                             lmd_bits, l_state, m_state, d_state, *freq)
    else:
        code = _frequency_code(freq)
        p0 = len(literals) | len(lit_payload) << 20 | len(lmd) << 40 | (literal_bits + 7) << 60
        p1 = (starts[0] | starts[1] << 10 | starts[2] << 20 | starts[3] << 30 | len(lmd_payload) << 40
              | (lmd_bits + 7) << 60)
        p2 = (32 + len(code)) | l_state << 32 | m_state << 42 | d_state << 52
        header = struct.pack("<4sIQQQ", b"bvx2", at, p0, p1, p2) + code
    return header + lit_payload + lmd_payload


def _fse_blocks(data, start, end, version):
    triples = []
    for l, m, d in _matches(data, start, end, MAX_FSE_DISTANCE):
        while l > MAX_L:
            triples.append((MAX_L, 0, 1))
            l -= MAX_L
        if m == 0:
            triples.append((l, 0, 1))
            break
        while m:
            n = min(m, MAX_M)
            triples.append((l, n, d))
            l, m = 0, m - n
    out, block, block_literals, at = b"", [], 0, start
    for t in triples + [None]:
        if t is None or len(block) == MAX_MATCHES or block_literals + t[0] > MAX_LITERALS - 4:
            size = sum(l + m for l, m, _ in block)
            out += _fse_block(data[at:at + size], block, version)
            at += size
            block, block_literals = [], 0
        if t is not None:
            block.append(t)
            block_literals += t[0]
    return out


def lzfse(data, kinds=("fse2",)):
    out, cuts = b"", [len(data) * i // len(kinds) for i in range(len(kinds) + 1)]
    for kind, start, end in zip(kinds, cuts, cuts[1:]):
        part = data[start:end]
        if kind == "stored":
            out += struct.pack("<4sI", b"bvx-", len(part)) + part
        elif kind == "lzvn":
            code = _lzvn_code(data, start, end)
            out += struct.pack("<4sII", b"bvxn", len(part), len(code)) + code
        else:
            out += _fse_blocks(data, start, end, 1 if kind == "fse1" else 2)
    return out + b"bvx$"
