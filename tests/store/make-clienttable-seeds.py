#!/usr/bin/env python3
# Writes the starting inputs of clienttable_fuzz: Table keys of the shapes a
# long run meets (rows in order, gaps, values that are no rows, names in
# other cases and digit counts, duplicate indices, a value past a row's
# size, the top indices) followed by store and removal requests.
#   python3 make-clienttable-seeds.py OUTDIR
import os, sys

# InputName kinds: form index (kind >> 1) % 6 over "%03X", "%X", "%08X",
# "%03x", "%09X", "%X!"; 0x10 two index bytes, 0x60 the top indices, 0x80
# the prefix in lower case, bit 0 a raw name.
def row_name(index, form=0, lower=False, wide=False, top=False):
    kind = (form << 1) | (0x10 if wide else 0) | (0x60 if top else 0) | (0x80 if lower else 0)
    out = [kind, index & 0xFF]
    if wide:
        out = [kind, (index >> 8) & 0xFF, index & 0xFF]
    return out

def raw_name(text):
    return [1, 0, len(text)] + list(text.encode())

# A whole row: computer name pick (ALPHA alpha Beta BETA gamma "" 16 chars),
# GUID pick (x % 3 == 0: zero, else all bytes x % 5), tag.
def whole(name, value_type=3, pick=0, guid=1, tag=0):
    return name + [value_type, 0, pick, guid, tag]

def short(name, length, value_type=3):
    return name + [value_type, (length << 2) | 1]

def long_value(name, extra, value_type=3):
    return name + [value_type, (extra << 2) | 2]

def store(pick, guid, tag):
    return [0, pick, guid, tag]

# A removal: the name pick, the step its process ends at (0: none; bit 7
# takes a second byte for a later step) and the step at which the pickup adds
# a row (0: none).
def remove(pick, die=0, append=0):
    return [2, pick, die, append]

def seed(values, ops):
    out = [len(values)]
    for v in values:
        out += v
    for op in ops:
        out += op
    return bytes(out)

seeds = {
    "ordered-rows": seed(
        [whole(row_name(i), pick=p, guid=g, tag=i) for i, (p, g) in
         enumerate([(0, 1), (2, 2), (4, 4), (1, 0), (3, 0)])],
        [store(2, 2, 9), store(5, 0, 10), store(1, 0, 11), remove(0), store(0, 7, 12), remove(3)]),
    "gap-and-no-rows": seed(
        [whole(row_name(0), pick=0, guid=1), short(row_name(1), 40), whole(row_name(2), pick=2, guid=2),
         whole(row_name(3), pick=4, guid=4), long_value(row_name(5), 20), raw_name("ClientTable12345678X"),
         raw_name("SomeOtherValue"), whole(row_name(7, form=1), value_type=1, pick=6, guid=0)],
        [store(4, 0, 1), store(6, 0, 2), store(3, 8, 3), remove(2), store(2, 0, 4), remove(6)]),
    "duplicate-indices": seed(
        [whole(row_name(1, form=1), pick=0, guid=0), whole(row_name(1, form=0), pick=1, guid=0),
         whole(row_name(1, form=2), pick=0, guid=1), whole(row_name(0xFF, form=3, lower=True), pick=2),
         whole(row_name(0x1234, form=2, wide=True), pick=3, guid=2), whole(row_name(2, form=4)),
         whole(row_name(3, form=5))],
        [store(1, 0, 5), store(0, 1, 6), remove(1), store(0, 0, 7), store(0, 0, 8), remove(5)]),
    "top-indices": seed(
        [whole(row_name(0xE, top=True), pick=0, guid=1), whole(row_name(0xF, top=True), pick=1, guid=2),
         short(row_name(0), 0)],
        [store(2, 0, 1), store(3, 4, 2), remove(0), remove(1), store(4, 0, 3)]),
    # Three spellings of row 1 after a row that goes: the second kept row's
    # place holds the third, which is kept aside before it is written over;
    # the process ends half-way, and a row is added meanwhile.
    "three-spellings": seed(
        [whole(row_name(0), pick=2, guid=2), whole(row_name(1, form=1), pick=6, guid=1),
         whole(row_name(1, form=2), pick=0, guid=2), whole(row_name(1, form=0), pick=4, guid=4)],
        [remove(2, die=5), store(0, 7, 1), remove(0, die=9, append=3), remove(5)]),
    "empty-table": seed([], [remove(0), store(0, 1, 1), store(0, 0, 2), store(1, 0, 3), remove(1), remove(6)]),
}

os.makedirs(sys.argv[1], exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(sys.argv[1], name), "wb") as f:
        f.write(data)
