#!/usr/bin/env python3
# Writes hand-made starting inputs of the software fuzz targets:
# "ProcMon" settings with names of 300 and 900 characters (procmon_fuzz)
# and settings followed by timed passes (softmerge_fuzz: a length byte and
# the setting, then per pass a name count, each name as a length byte and a
# letter pick, the allocation that fails and whether the store fails), and
# a task-name order that drives the sort into its heapsort (tasknames_fuzz).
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

# tasknames_fuzz/heapsort-fallback: a task-name order that drives the sort
# of software/tasknames.cpp into its heapsort. The order is found as
# McIlroy's "killer adversary" finds one: the sort below (the same median of
# three, partition and depth limit as SortTaskEntries) runs over items whose
# values are fixed only as the comparisons demand, each fixed so that the
# pivot is as bad as it can be; the values so fixed give names that sort in
# that order. A replay with plain comparisons checks that the heapsort is
# reached.
INSERTION_MAX = 16

def intro_sort(items, less, on_heapsort):
    def sort(lo, count, depth):
        while count > INSERTION_MAX:
            if depth == 0:
                on_heapsort()
                items[lo:lo + count] = sorted(items[lo:lo + count], key=lambda v: v)
                return
            depth -= 1
            f, m, l = lo, lo + count // 2, lo + count - 1
            if less(items[m], items[f]): items[m], items[f] = items[f], items[m]
            if less(items[l], items[m]):
                items[l], items[m] = items[m], items[l]
                if less(items[m], items[f]): items[m], items[f] = items[f], items[m]
            pivot = items[m]
            i, j = 0, count - 1
            while True:
                while less(items[lo + i], pivot): i += 1
                while less(pivot, items[lo + j]): j -= 1
                if i >= j: break
                items[lo + i], items[lo + j] = items[lo + j], items[lo + i]
                i += 1
                j -= 1
            low = j + 1
            high = count - low
            if low < high:
                sort(lo, low, depth)
                lo, count = lo + low, high
            else:
                sort(lo + low, high, depth)
                count = low
        # Insertion sort: its order of comparisons does not matter here.
        items[lo:lo + count] = sorted(items[lo:lo + count])
    depth = 0
    n = len(items)
    while n > 1:
        depth += 2
        n >>= 1
    sort(0, len(items), depth)

def heapsort_order(count):
    gas = count
    value = [gas] * count
    state = {'solid': 0, 'candidate': None}
    def freeze(x):
        value[x] = state['solid']
        state['solid'] += 1
    def less(x, y):
        if value[x] == gas and value[y] == gas:
            freeze(x if x == state['candidate'] else y)
        if value[x] == gas:
            state['candidate'] = x
        elif value[y] == gas:
            state['candidate'] = y
        return value[x] < value[y]
    intro_sort(list(range(count)), less, lambda: None)
    # Items never fixed come after all others, in their own order.
    for x in range(count):
        if value[x] == gas:
            freeze(x)
    return value

def reaches_heapsort(values):
    hit = []
    intro_sort(list(values), lambda a, b: a < b, lambda: hit.append(1))
    return bool(hit)

order = heapsort_order(300)
assert reaches_heapsort(order), 'the adversary order no longer reaches the heapsort'
seeds['tasknames_fuzz/heapsort-fallback'] = '\n'.join('p%03d.exe' % v for v in order).encode()

for name, data in seeds.items():
    path = os.path.join(root, 'corpus', name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        f.write(data)
