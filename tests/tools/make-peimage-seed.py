#!/usr/bin/env python3
# Writes the PE image seed of storedecode_fuzz (corpus/storedecode_fuzz/
# peimage-shared): a small DLL that the MinGW-w64 linker builds as it builds
# tvxmhost.dll, with a shared data section "hostdata" declared through
# contract/compiler.h and the export SubServiceControl, laid out as the
# loader maps it (each section at its RVA), which is the form the tools'
# PE header walk reads. Its first byte ('M') makes the target decode the
# bytes after it as one of the store's values too.
#   python3 make-peimage-seed.py SOURCE_ROOT TOOLS_TEST_DIR
import os, struct, subprocess, sys, tempfile

root, tests = sys.argv[1], sys.argv[2]
source = r'''
#include "contract/compiler.h"
TVX_SHARED_SECTION("hostdata") volatile unsigned g_sharedCount = 1;
__declspec(dllexport) unsigned SubServiceControl(unsigned code) { return g_sharedCount += code; }
__declspec(dllexport) unsigned SubServiceQuery(void) { return g_sharedCount; }
int DllMainCRTStartup(void* module, unsigned reason, void* reserved) { return 1; }
'''
with tempfile.TemporaryDirectory() as work:
    c = os.path.join(work, 'seed.c')
    dll = os.path.join(work, 'seed.dll')
    with open(c, 'w') as f:
        f.write(source)
    subprocess.run(['x86_64-w64-mingw32-gcc-posix', '-O1', '-shared', '-nostdlib', '-s', '-I', root,
                    '-Wl,--entry,DllMainCRTStartup', '-o', dll, c], check=True)
    with open(dll, 'rb') as f:
        raw = f.read()

nt = struct.unpack_from('<I', raw, 0x3C)[0]
assert raw[nt:nt + 4] == b'PE\0\0'
count, = struct.unpack_from('<H', raw, nt + 6)
opt_size, = struct.unpack_from('<H', raw, nt + 20)
opt = nt + 24
image_size, header_size = struct.unpack_from('<II', raw, opt + 56)
image = bytearray(image_size)
image[:header_size] = raw[:header_size]
shared = False
for i in range(count):
    sec = opt + opt_size + 40 * i
    name = raw[sec:sec + 8].rstrip(b'\0')
    vsize, rva, rsize, rptr = struct.unpack_from('<IIII', raw, sec + 8)
    flags, = struct.unpack_from('<I', raw, sec + 36)
    n = min(rsize, vsize) if vsize else rsize
    image[rva:rva + n] = raw[rptr:rptr + n]
    if name == b'hostdata' and flags & 0x10000000:
        shared = True
assert shared, 'the linker left no shared "hostdata" section'
path = os.path.join(tests, 'corpus', 'storedecode_fuzz', 'peimage-shared')
with open(path, 'wb') as f:
    f.write(bytes(image))
