#!/usr/bin/env python3
# Writes the seeds that hand-made inputs give the software targets:
# "ProcMon" settings with names of 300 and 900 characters (procmon_fuzz)
# and settings followed by timed passes (softmerge_fuzz: a length byte and
# the setting, then per pass a name count, each name as a length byte and a
# letter pick, the allocation that fails and whether the store fails).
#   python3 make-software-seeds.py SOFTWARE_TEST_DIR
import os, sys

def procmon(entries):
    return b''.join(bytes([f]) + n.encode() + b'\0' for f, n in entries) + b'\0'

def merge_seed(setting, passes):
    out = bytes([len(setting)]) + setting
    for names, fail, store_fails in passes:
        out += bytes([len(names)])
        for length, pick in names:
            out += bytes([length, pick])
        out += bytes([fail, 1 if store_fails else 0])
    return out

root = sys.argv[1]
seeds = {
    'procmon_fuzz/long-300': procmon([(ord('1'), 'A' * 300), (ord('3'), 'notepad.exe')]),
    'procmon_fuzz/long-900': procmon([(ord('2'), 'b' * 900), (ord('2'), 'B' * 900), (ord('8'), 'x' * 776)]),
    'procmon_fuzz/alloc-fails': procmon([(ord('1'), 'one'), (ord('2'), 'two'), (ord('3'), 'three')]) + b'\x01',
}
small = procmon([(ord('1'), 'ab'), (ord('2'), 'ba'), (0x80, 'c'), (ord('4'), 'aa')])
seeds['softmerge_fuzz/passes'] = merge_seed(small, [
    ([(2, 0), (2, 1), (3, 7), (1, 2)], 9, False),
    ([(2, 0), (4, 3), (1, 2)], 9, False),
    ([(2, 0)], 9, True),
    ([(2, 1), (2, 0), (5, 9), (6, 33)], 1, False),
    ([], 9, False),
    ([(2, 0), (2, 0), (2, 0x20)], 9, False),
])
seeds['softmerge_fuzz/long-names'] = merge_seed(procmon([(ord('3'), 'a' * 200)]), [
    ([(255, 0), (255, 1), (255, 0x20), (7, 3)], 9, False),
    ([(255, 1)], 0, False),
])
for name, data in seeds.items():
    path = os.path.join(root, 'corpus', name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        f.write(data)
