# Rewrites AWS-LC's crypto/obj/obj_dat.h so that kObjects holds no pointers:
# names become offsets into one string array, the encoding an offset into
# kObjectData.
import re, sys
path = sys.argv[1]
s = open(path).read()
head = 'static const ASN1_OBJECT kObjects[NUM_NID] = {'
start = s.index(head)
end = s.index('};', start) + 2
pat = re.compile(r'\{\s*("(?:[^"\\]|\\.)*"|NULL)\s*,\s*("(?:[^"\\]|\\.)*"|NULL)\s*,\s*(NID_\w+)\s*,\s*(\d+)\s*,\s*(NULL|&kObjectData\[(\d+)\])\s*,\s*0\s*\}')
entries = pat.findall(s[start:end])
assert len(entries) == s[start:end].count('{') - 1
pool, offsets, names = [], {}, []
size = 0
def place(literal):
    global size
    if literal == 'NULL':
        return 'kNoObjectName'
    if literal not in offsets:
        offsets[literal] = size
        pool.append(f'    {literal} "\\0"  // {size}')
        size += len(eval(literal)) + 1  # the literals are plain ASCII
    return str(offsets[literal])
rows = []
for sn, ln, nid, length, data, data_offset in entries:
    assert (data == 'NULL') == (length == '0')
    rows.append(f'    {{{place(sn)}, {place(ln)}, {nid}, {length}, {data_offset or 0}}},')
assert size < 0xffff
out = ('// Relocation-free: a static PIE writes every pointer of a constant table\n'
       '// at start, so the names are offsets into kObjectNames and the encoding an\n'
       '// offset into kObjectData; obj.c expands an entry when it is first asked.\n'
       '#define kNoObjectName 0xffff\n\n'
       'static const char kObjectNames[] =\n' + '\n'.join(pool) + '\n    ;\n\n'
       'struct builtin_object {\n  uint16_t sn, ln;\n  int nid;\n  int length;\n  uint16_t data;\n};\n\n'
       'static const struct builtin_object kObjects[NUM_NID - 1] = {\n' + '\n'.join(rows) + '\n};')
open(path, 'w').write(s[:start] + out + s[end:])
