#!/usr/bin/env python3
"""Regenerates the golden vectors in golden/ with tools written elsewhere: xz (raw LZMA1), lzmp (LZMA SDK's
.lzma "alone" format), 7zz (BCJ2, split by split7z.py) and the openssl command line (ECDSA P-384 signature).
Usage: make_golden.py [SPLIT7Z]   (default: split7z.py beside this script)"""
import os, random, struct, subprocess, sys, tempfile

here = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(here, 'golden')
split7z = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, 'split7z.py')
os.makedirs(out, exist_ok=True)

def put(name, data):
    with open(os.path.join(out, name), 'wb') as f:
        f.write(data)

def run(*args, **kw):
    return subprocess.run(args, check=True, capture_output=True, **kw).stdout

# 1. A synthetic x86-like file: filler code with calls, jumps and conditional jumps to targets inside the file,
#    a call whose offset is cut by the end of the file, and a call opcode as the very last byte.
rnd = random.Random(20261212)
size = 6144
code = bytearray()
while len(code) < size - 16:
    r = rnd.random()
    pos = len(code)
    if r < 0.10:
        target = rnd.randrange(0, size)
        code += b'\xe8' + struct.pack('<i', target - (pos + 5))
    elif r < 0.14:
        target = rnd.randrange(0, size)
        code += b'\xe9' + struct.pack('<i', target - (pos + 5))
    elif r < 0.18:
        target = rnd.randrange(0, size)
        code += bytes([0x0f, 0x80 | rnd.randrange(16)]) + struct.pack('<i', target - (pos + 6))
    else:
        code += bytes(rnd.choice([b'\x55', b'\x48\x89\xe5', b'\x8b\x45\xfc', b'\x31\xc0', b'\xc3', b'\x90',
                                  b'\x48\x83\xec\x20', b'\x89\x7d\xec']))
code += b'\x90' * (size - 3 - len(code))
code += b'\xe8\x01\xe8'  # a call with two bytes left, then a call opcode as the last byte
assert len(code) == size
sample = bytes(code)
put('sample.x86', sample)

# 2. The body (tables and data area) of a version 3 package holding one string and two files, written here
#    field by field, then compressed by xz and by lzmp.
def u16le(s):
    return s.encode('utf-16-le')

data = bytearray()
def add(b):
    off = len(data); data.extend(b); return off
key, value = u16le('Title'), u16le('Golden \u00e9')
readme = b'read me\n'
names = [u16le('readme.txt'), u16le('bin\\sample.x86')]
strings = struct.pack('<IHII', add(key), len(key), add(value), len(value))
files = b''
for name, content in zip(names, [readme, sample]):
    noff = add(name); coff = add(content)
    files += struct.pack('<IHIB', noff, len(name), len(content), 1) + struct.pack('<II', coff, len(content)) + b'\0' * 24
tables = strings + files
body = tables + bytes(data)
put('body.bin', body)
with open(os.path.join(out, 'body.meta'), 'w') as f:
    f.write(f'tables {len(tables)}\nstrings 1\nlinks 0\nfiles 2\n')

with tempfile.TemporaryDirectory() as tmp:
    bpath = os.path.join(tmp, 'body.bin')
    with open(bpath, 'wb') as f:
        f.write(body)
    # Raw LZMA1 from xz: lc=3 lp=0 pb=2, 64 KiB dictionary; xz ends a raw stream with an end marker.
    put('body.xz-raw', run('xz', '--format=raw', '--lzma1=lc=3,lp=0,pb=2,dict=64KiB', '-c', bpath))
    # The .lzma format of lzma_alone: 5 property bytes, 64-bit size, then the raw stream.
    put('body.lzma', run('lzmp', '-c', '-z', '-k', bpath))

    # 3. BCJ2 streams from 7-Zip, split out of the archive.
    spath = os.path.join(tmp, 'sample.x86')
    with open(spath, 'wb') as f:
        f.write(sample)
    arc = os.path.join(tmp, 'sample.7z')
    run('7zz', 'a', '-t7z', '-mhc=off', '-m0=BCJ2', '-m1=Copy', '-m2=Copy', '-m3=Copy',
        '-mb0s0:1', '-mb0s1:2', '-mb0s2:3', arc, spath)
    decoded = run(sys.executable, split7z, arc, os.path.join(tmp, 'sample')).decode().strip()
    assert int(decoded) == size, decoded
    for j in range(4):
        with open(os.path.join(tmp, f'sample.s{j}'), 'rb') as f:
            put(f'sample.bcj2.s{j}', f.read())

    # 4. A version 2 package signed by the openssl command line with a throwaway key (only the public key is kept).
    keyfile = os.path.join(tmp, 'key.pem')
    run('openssl', 'genpkey', '-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-384', '-out', keyfile)
    put('openssl-public.der', run('openssl', 'pkey', '-in', keyfile, '-pubout', '-outform', 'DER'))
    v2data = bytearray(); v2files = b''
    for name, content in [(u16le('index.html'), b'<p>signed by openssl</p>')]:
        noff = len(v2data); v2data += name; coff = len(v2data); v2data += content
        v2files += struct.pack('<IHII', noff, len(name), coff, len(content))
    header = struct.pack('<IHI', 0x214D4150, 2, 112 + len(v2files)) + b'\0' * 96 + struct.pack('<HHH', 0, 0, 1)
    unsigned = header + v2files + bytes(v2data)
    upath = os.path.join(tmp, 'unsigned.pam')
    with open(upath, 'wb') as f:
        f.write(unsigned)
    der = run('openssl', 'dgst', '-sha384', '-sign', keyfile, upath)
    # DER SEQUENCE { INTEGER r, INTEGER s } -> r || s, 48 bytes each.
    def der_int(b, p):
        assert b[p] == 2; n = b[p + 1]; v = b[p + 2:p + 2 + n]
        return int.from_bytes(v, 'big'), p + 2 + n
    p = 2 if der[1] < 0x80 else 3
    r, p = der_int(der, p); s, p = der_int(der, p)
    sig = r.to_bytes(48, 'big') + s.to_bytes(48, 'big')
    put('openssl-signed.pam', unsigned[:10] + sig + unsigned[106:])
print('golden vectors written to', out)
