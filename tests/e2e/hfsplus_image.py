"""HFS+ volumes for the tests: what no Debian tool writes.

    make_hfsplus(files, name="Synthetic", hfsx=True, block_size=4096, node_size=4096, blocks=2048) -> bytes
    apple_hfs_partition(disk) -> bytes   the Apple_HFS partition of a disk with an Apple Partition Map
    hfs_wrapper(volume) -> bytes         an HFS volume that embeds `volume`, as older Mac OS formatted disks
    leaf_records(volume, tree) -> int    how many records the "extents", "catalog" or "attributes" B-tree holds

`files` maps paths ("dir/name", decomposed as HFS+ keeps names) to bytes or to
one of the kinds below; folders are made from the paths. Every file's
modification time is MTIME. Each B-tree has a header node, its leaf nodes and
as many levels of index nodes above them as it takes to end in one root.
"""

import struct
import zlib

import lzfse_streams

MTIME = 1600000000
HFS_EPOCH = 2082844800  # 1904-01-01 in Unix time
ROOT_ID = 2
COMPRESSED_FLAG = 0x20  # UF_COMPRESSED in the BSD owner flags
PRIVATE_FOLDER = "\0\0\0\0HFS+ Private Data"


class Fragmented:
    """A data fork in `pieces` extents with a free block between each two;
    past eight, the extents-overflow tree holds the rest."""

    def __init__(self, data, pieces):
        self.data, self.pieces = data, pieces


class Symlink:
    def __init__(self, target):
        self.target = target


class HardLink:
    """A hard link to the private file shared by every link with the same `group`."""

    def __init__(self, group, data):
        self.group, self.data = group, data


# The compression types by method, in the attribute and in the resource fork.
_TYPES = {"zlib": (3, 4), "lzvn": (7, 8), "lzfse": (11, 12)}


class Compressed:
    """HFS+ compression by `method` (zlib, lzvn or lzfse): in the attribute
    (`where` "attribute", types 3, 7, 11) or in the resource fork in 64 KiB
    blocks ("resource", types 4, 8, 12). `stored` keeps the bytes as they are
    behind the marker byte (True for the attribute, or the indexes of the
    blocks), as they are kept anyway where the method would not make them
    smaller. `kind` overrides the type number."""

    def __init__(self, data, where, stored=(), kind=None, method="zlib"):
        self.data, self.where, self.stored, self.method = data, where, stored, method
        self.kind = kind or _TYPES[method][where != "attribute"]


def _unistr(name):
    units = name.encode("utf-16-be")
    return struct.pack(">H", len(units) // 2) + units


def _extents(extents):
    return b"".join(struct.pack(">II", s, c) for s, c in extents).ljust(64, b"\0")


class _Volume:
    """Blocks handed out in order, and the extents that did not fit in a record."""

    def __init__(self, block_size, blocks):
        self.block, self.total = block_size, blocks
        self.image = bytearray(blocks * block_size)
        self.used = [False] * blocks
        self.next = 0
        self.overflow = []  # (file id, fork type, the fork's block they start at, extents)

    def allocate(self, count, pieces=1, gap=1):
        """`count` blocks in `pieces` runs with `gap` free blocks after each."""
        extents = []
        for i in range(pieces):
            size = count // pieces + (1 if i < count % pieces else 0)
            extents.append((self.next, size))
            self.used[self.next:self.next + size] = [True] * size
            self.next += size + gap
        assert self.next <= self.total, "volume too small"
        return extents

    def fork(self, data, file_id, fork_type=0, pieces=1, gap=1):
        """Puts `data` on the volume; returns its 80-byte fork record."""
        blocks = -(-len(data) // self.block)
        assert pieces <= max(blocks, 1), "more pieces than blocks"
        extents = self.allocate(blocks, pieces, gap) if blocks else []
        at = 0
        for start, count in extents:
            chunk = data[at:at + count * self.block]
            self.image[start * self.block:start * self.block + len(chunk)] = chunk
            at += count * self.block
        done = sum(c for _, c in extents[:8])
        for i in range(8, len(extents), 8):
            self.overflow.append((file_id, fork_type, done, extents[i:i + 8]))
            done += sum(c for _, c in extents[i:i + 8])
        return struct.pack(">QII", len(data), self.block, blocks) + _extents(extents[:8])


EMPTY_FORK = bytes(80)


def _node(size, kind, height, records, flink=0, blink=0):
    body = struct.pack(">IIbBHH", flink, blink, kind, height, len(records), 0)
    offsets = []
    for r in records:
        offsets.append(len(body))
        body += r
    offsets.append(len(body))
    table = b"".join(struct.pack(">H", o) for o in reversed(offsets))
    assert len(body) + len(table) <= size, "records do not fit in one node"
    return body + bytes(size - len(body) - len(table)) + table


def _pack(records, node_size):
    """`records` in runs that each fit in one node."""
    runs = []
    for r in records:
        if not runs or 14 + sum(len(x) + 2 for x in runs[-1] + [r]) + 2 > node_size:
            runs.append([])
        runs[-1].append(r)
    return runs


def _btree(records, node_size, max_key, attributes, compare=0):
    """The nodes of a B-tree holding `records` (sorted), with one free node:
    the header node, the leaf nodes, then each level of index nodes up to the root."""
    nodes, level, height = [], [], 1
    runs = _pack(records, node_size)
    while runs:
        first = len(nodes) + 1
        for i, run in enumerate(runs):
            nodes.append(_node(node_size, -1 if height == 1 else 0, height, run,
                               flink=first + i + 1 if i + 1 < len(runs) else 0, blink=first + i - 1 if i else 0))
        # Each node's first key, then its number: a record of the level above.
        level = [run[0][:2 + struct.unpack(">H", run[0][:2])[0]] + struct.pack(">I", first + i)
                 for i, run in enumerate(runs)]
        if height == 1:
            leaves = (first, first + len(runs) - 1)
        runs = _pack(level, node_size) if len(level) > 1 else []
        height += 1
    depth, root = (height - 1, len(nodes)) if nodes else (0, 0)
    first_leaf, last_leaf = leaves if nodes else (0, 0)
    total = len(nodes) + 2
    header = struct.pack(">HIIIIHHIIHIBBI", depth, root, len(records), first_leaf, last_leaf, node_size,
                         max_key, total, 1, 0, node_size, 0, compare, attributes) + bytes(64)
    bitmap = bytearray(node_size - 14 - len(header) - 128 - 8)
    for n in range(total - 1):
        bitmap[n // 8] |= 0x80 >> (n % 8)
    return b"".join([_node(node_size, 1, 0, [header, bytes(128), bytes(bitmap)])] + nodes + [bytes(node_size)])


def _bsd(mode, owner_flags=0, special=0):
    return struct.pack(">IIBBHI", 0, 0, 0, owner_flags, mode, special)


def _dates(hfs_time):
    return struct.pack(">5I", hfs_time, hfs_time, hfs_time, hfs_time, 0)


HFS_TIME = MTIME + HFS_EPOCH


def _folder_record(cnid, valence):
    return struct.pack(">HHII", 1, 0, valence, cnid) + _dates(HFS_TIME) + _bsd(0o40755) + bytes(40)


def _file_record(cnid, data_fork=EMPTY_FORK, rsrc_fork=EMPTY_FORK, mode=0o100644, type_creator=bytes(8),
                 owner_flags=0, special=0):
    return (struct.pack(">HHII", 2, 0x0002, 0, cnid) + _dates(HFS_TIME) + _bsd(mode, owner_flags, special) +
            type_creator + bytes(32) + data_fork + rsrc_fork)


def _key(parent, name):
    body = struct.pack(">I", parent) + _unistr(name)
    return struct.pack(">H", len(body)) + body


def _chunk(data, stored, method, marker=b"\x0f"):
    """Compressed data, or as Apple does where the method would not make it smaller, the bytes
    behind a marker byte (for zlib `marker`, whose low half no zlib stream starts with; for LZVN
    its end-of-stream opcode). LZFSE keeps such bytes in a stored block of its own."""
    if method == "lzfse":
        packed = lzfse_streams.lzfse(data, ("lzvn", "fse1", "fse2"))
        return lzfse_streams.lzfse(data, ("stored",)) if stored or len(packed) >= len(data) else packed
    if method == "lzvn":
        packed, marker = lzfse_streams.lzvn(data), b"\x06"
    else:
        packed = zlib.compress(data, 9)
    return marker + data if stored or len(packed) >= len(data) else packed


def _offset_fork(data, stored, method):
    """A resource fork as LZVN and LZFSE compression write it: the little-endian offsets of
    each 64 KiB block and of the end, then the blocks."""
    packed = [_chunk(data[i:i + 65536], n in stored, method) for n, i in enumerate(range(0, len(data), 65536))]
    at, offsets = 4 * (len(packed) + 1), []
    for p in packed:
        offsets.append(at)
        at += len(p)
    return struct.pack("<%dI" % (len(packed) + 1), *offsets, at) + b"".join(packed)


def _resource_fork(data, stored):
    """A resource fork holding one 'cmpf' resource: the block table and its blocks."""
    chunks = [data[i:i + 65536] for i in range(0, len(data), 65536)]
    packed = [_chunk(c, i in stored, "zlib", b"\xff") for i, c in enumerate(chunks)]
    table, body = struct.pack("<I", len(packed)), b""
    for p in packed:
        table += struct.pack("<II", 4 + 8 * len(packed) + len(body), len(p))
        body += p
    resource = struct.pack(">I", len(table + body)) + table + body
    header = struct.pack(">IIII", 0x100, 0x100 + len(resource), len(resource), 50)
    resource_map = (header + struct.pack(">IHHHH", 0, 0, 0, 28, 50) + struct.pack(">H4sHH", 0, b"cmpf", 0, 10) +
                    struct.pack(">HHBBHI", 1, 0xFFFF, 0, 0, 0, 0))
    return header.ljust(0x100, b"\0") + resource + resource_map


def _decmpfs_record(cnid, kind, size, payload):
    header = b"fpmc" + struct.pack("<IQ", kind, size) + payload
    key = struct.pack(">HII", 0, cnid, 0) + _unistr("com.apple.decmpfs")
    value = struct.pack(">IIII", 0x10, 0, 0, len(header)) + header
    return struct.pack(">H", len(key)) + key + value + bytes(len(value) % 2)


class _Catalog:
    """Folders and files by catalog node ID, each with its thread."""

    def __init__(self, volume_name):
        self.records = [(_key(1, volume_name), None, ROOT_ID), (_key(ROOT_ID, ""), _thread(3, 1, volume_name))]
        self.valence = {ROOT_ID: 0}
        self.folders = {"": ROOT_ID}
        self.next_id = 16

    def new_id(self):
        self.next_id += 1
        return self.next_id - 1

    def folder(self, path):
        """The ID of the folder at `path`, made (with its parents) when new."""
        if path not in self.folders:
            parent, _, name = path.rpartition("/")
            cnid = self.add(self.folder(parent), name, None)
            self.folders[path] = cnid
            self.valence[cnid] = 0
        return self.folders[path]

    def add(self, parent, name, record, cnid=None):
        """A file record (a folder's when `record` is None) and its thread."""
        cnid = cnid or self.new_id()
        self.records.append((_key(parent, name), record, cnid))
        self.records.append((_key(cnid, ""), _thread(3 if record is None else 4, parent, name)))
        self.valence[parent] += 1
        return cnid

    def leaf_records(self):
        out = []
        for key, record, *cnid in self.records:
            if record is None and cnid:
                record = _folder_record(cnid[0], self.valence[cnid[0]])
            out.append(key + record)
        # Parent, then the name's code units: the order of an HFSX catalog.
        return sorted(out, key=lambda r: (r[2:6], r[8:2 + struct.unpack(">H", r[:2])[0]]))


def _thread(kind, parent, name):
    return struct.pack(">HHI", kind, 0, parent) + _unistr(name)


def make_hfsplus(files, name="Synthetic", hfsx=True, block_size=4096, node_size=4096, blocks=2048):
    v = _Volume(block_size, blocks)
    v.allocate(-(-1536 // block_size), gap=0)  # the boot blocks and the volume header
    catalog = _Catalog(name)
    attributes = []
    inodes = {}
    for path, spec in files.items():
        folder_path, _, base = path.rpartition("/")
        parent = catalog.folder(folder_path)
        cnid = catalog.new_id()
        if isinstance(spec, bytes):
            record = _file_record(cnid, v.fork(spec, cnid))
        elif isinstance(spec, Fragmented):
            record = _file_record(cnid, v.fork(spec.data, cnid, pieces=spec.pieces))
        elif isinstance(spec, Symlink):
            record = _file_record(cnid, v.fork(spec.target, cnid), mode=0o120755, type_creator=b"slnkrhap")
        elif isinstance(spec, HardLink):
            if spec.group not in inodes:
                private = catalog.folder(PRIVATE_FOLDER)
                inode = catalog.new_id()
                record = _file_record(inode, v.fork(spec.data, inode))
                inodes[spec.group] = catalog.add(private, "iNode%d" % inode, record, cnid=inode)
            record = _file_record(cnid, type_creator=b"hlnkhfs+", special=inodes[spec.group])
        elif isinstance(spec, Compressed):
            rsrc, payload = EMPTY_FORK, b""
            if spec.where == "attribute":
                payload = _chunk(spec.data, spec.stored, spec.method)
            elif spec.method == "zlib":
                rsrc = v.fork(_resource_fork(spec.data, spec.stored), cnid, fork_type=0xFF)
            else:
                rsrc = v.fork(_offset_fork(spec.data, spec.stored, spec.method), cnid, fork_type=0xFF)
            attributes.append(_decmpfs_record(cnid, spec.kind, len(spec.data), payload))
            record = _file_record(cnid, rsrc_fork=rsrc, owner_flags=COMPRESSED_FLAG)
        else:
            raise TypeError(spec)
        catalog.add(parent, base, record, cnid=cnid)

    overflow = [struct.pack(">HBBII", 10, fork_type, 0, file_id, first) + _extents(extents)
                for file_id, fork_type, first, extents in sorted(v.overflow)]
    trees = [(overflow, 10, 2, 0), (catalog.leaf_records(), 516, 6, 0xBC if hfsx else 0xCF),
             (sorted(attributes, key=lambda r: r[4:]), 266, 6, 0)]
    forks = [v.fork(_btree(records, node_size, max_key, flags, compare), 0, gap=0)
             for records, max_key, flags, compare in trees]
    v.used[-1] = True  # the alternate volume header
    allocation = v.fork(bytes(-(-blocks // 8)), 0, gap=0)
    bitmap = bytearray(-(-blocks // 8))
    for b, used in enumerate(v.used):
        if used:
            bitmap[b // 8] |= 0x80 >> (b % 8)
    start = struct.unpack(">I", allocation[16:20])[0] * block_size
    v.image[start:start + len(bitmap)] = bitmap

    file_count = sum(1 for r in catalog.records if len(r) == 3 and r[1] is not None)
    header = struct.pack(">2sH17IQ", b"HX" if hfsx else b"H+", 5 if hfsx else 4, 1 << 8,
                         struct.unpack(">I", b"10.0")[0], 0, HFS_TIME, HFS_TIME, 0, HFS_TIME, file_count,
                         len(catalog.folders) - 1, block_size, blocks, v.used.count(False), v.next, block_size,
                         block_size, catalog.next_id, 1, 1)
    header += bytes(32) + allocation + b"".join(forks) + EMPTY_FORK
    assert len(header) == 512, len(header)
    v.image[1024:1536] = header
    v.image[-1024:-512] = header
    return bytes(v.image)


def hfs_wrapper(volume, block_size=4096):
    """An HFS master directory block whose only content is the embedded HFS+ `volume`, which starts
    two allocation blocks after the wrapper's first one (at sector 4)."""
    assert volume[1024:1026] == b"H+" and len(volume) % block_size == 0
    wrapper = bytearray(4 * 512 + 2 * block_size)
    mdb = struct.pack(">2s18xI4xH", b"BD", block_size, 4)
    mdb = mdb.ljust(0x7C, b"\0") + struct.pack(">2sHH", b"H+", 2, len(volume) // block_size)
    wrapper[1024:1024 + len(mdb)] = mdb
    return bytes(wrapper) + volume


def apple_hfs_partition(disk):
    """The first Apple_HFS partition of a disk with an Apple Partition Map (as xorriso -hfsplus writes one)."""
    assert disk[:2] == b"ER", "no Apple Partition Map"
    block = struct.unpack(">H", disk[2:4])[0]
    i, count = 1, 1
    while i <= count:
        entry = disk[i * block:(i + 1) * block]
        assert entry[:2] == b"PM", "damaged Apple Partition Map"
        count, start, size = struct.unpack(">III", entry[4:16])
        if entry[48:80].rstrip(b"\0") == b"Apple_HFS":
            return disk[start * block:(start + size) * block]
        i += 1
    raise AssertionError("no Apple_HFS partition")


def leaf_records(volume, tree):
    header = volume[1024:1536]
    block_size = struct.unpack(">I", header[40:44])[0]
    fork = {"extents": 192, "catalog": 272, "attributes": 352}[tree]
    first_block = struct.unpack(">I", header[fork + 16:fork + 20])[0]
    node = volume[first_block * block_size:]
    return struct.unpack(">I", node[14 + 6:14 + 10])[0]
