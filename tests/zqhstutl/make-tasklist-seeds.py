#!/usr/bin/env python3
# Writes the starting inputs of tasklist_walk_fuzz: SystemProcessInformation
# answers as the kernel lays them out (entries of 256 bytes, each name
# after its entry, links to the next entry), and the shapes a broken one can
# take: the idle process without a name, names of 300 and 900 characters,
# characters past ASCII, a block with room for fewer entries than there
# are, a link past the end or not aligned, names outside the answer.
#   python3 make-tasklist-seeds.py OUTDIR
# The fuzz target makes the name buffer a pointer from bytes 64 to 68 (an
# offset from the answer's start) and byte 68 (0: into the answer, 1: null,
# 2: before it).
import os, struct, sys

def entry(next_off, pid, name_off, name_bytes, how=0, size=256):
    e = bytearray(size)
    struct.pack_into('<I', e, 0, next_off)
    struct.pack_into('<HH', e, 56, name_bytes, name_bytes)
    struct.pack_into('<I', e, 64, name_off)
    e[68] = how
    struct.pack_into('<Q', e, 80, pid)
    return e

# The room byte, then the entries one after another, 8-byte aligned.
def answer(room, processes):
    body = bytearray()
    for i, (pid, name) in enumerate(processes):
        wide = name.encode('utf-16-le')
        size = 256 + len(wide)
        size += (-size) % 8
        last = i == len(processes) - 1
        e = entry(0 if last else size, pid, len(body) + 256 if wide else 0, len(wide), 0 if wide else 1, size)
        e[256:256 + len(wide)] = wide
        body += e
    return bytes([room]) + bytes(body)

seeds = {
    'plain': answer(8, [(0, ''), (4, 'System'), (300, 'smss.exe'), (512, 'explorer.exe'), (600, 'NOTEPAD.EXE')]),
    'long-names': answer(4, [(8, 'a' * 300), (9, 'b' * 900), (10, 'x.exe')]),
    'wide-chars': answer(4, [(20, 'caf\u00e9\u4e2d\u6587.exe'), (21, '\u4e2d' * 140), (22, 'a' * 258 + '\u00e9')]),
    'short-room': answer(2, [(1, 'one.exe'), (2, 'two.exe'), (3, 'three.exe'), (4, 'four.exe')]),
    'broken-chain': bytes([6]) + bytes(entry(260, 5, 2000, 10) + bytearray(4) + entry(301, 6, 16, 20, 2) +
                                       bytearray(45) + entry(4096, 7, 0, 8)),
    'idle-only': bytes([1]) + bytes(entry(0, 0, 0, 0, 1)),
    'name-past-end': bytes([1]) + bytes(entry(0, 77, 250, 12)),
}

os.makedirs(sys.argv[1], exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(sys.argv[1], name), 'wb') as f:
        f.write(data)
