#!/usr/bin/env python3
"""Rewrites AWS-LC's built-in object table so that it holds no pointers.

    aws_lc_objects.py SOURCE OUTPUT

SOURCE is the release's crypto/obj/obj_dat.h (OUTPUT may be the same file).
Its kObjects array of ASN1_OBJECTs, about a thousand entries of three pointers
each, becomes:
  - kObjectNames: every short and long name once, NUL-terminated;
  - kObjects: per object the offsets of its names in kObjectNames
    (kNoObjectName for NULL), its NID, the length of its encoding and the
    encoding's offset in kObjectData (0 when the length is 0).
Everything else in the file is written out unchanged. obj.c (patch 0100 of
third_party/aws-lc) expands the entries into ASN1_OBJECTs at the first
look-up. The build runs this on the release's file (cmake/apply_patches.cmake);
a release whose table no longer has the expected shape fails here, loudly.
"""
import re
import sys

from c_table import rewrite_file, table_bounds
from string_pool import NO_NAME, StringPool

TABLE_HEAD = 'static const ASN1_OBJECT kObjects[NUM_NID] = {\n'

# {"sn" or NULL, "ln" or NULL, NID_x, length, &kObjectData[offset] or NULL, 0}
NAME = r'"[^"\\]*"|NULL'
ENTRY = re.compile(r'\s*\{\s*(' + NAME + r')\s*,\s*(' + NAME + r')\s*,\s*(NID_\w+)\s*,\s*(\d+)\s*,'
                   r'\s*(?:NULL|&kObjectData\[(\d+)\])\s*,\s*0\s*\}\s*,?\s*')


def read_objects(table_body):
    """(sn, ln, nid, length, data_offset) per entry; a name is None for NULL."""
    objects, position = [], 0
    while position < len(table_body):
        match = ENTRY.match(table_body, position)
        if not match:
            raise ValueError(f'unexpected entry in kObjects: {table_body[position:position + 80]!r}')
        sn, ln, nid, length, data = match.groups()
        if (data is None) != (length == '0'):
            raise ValueError(f'{nid}: an encoding must be there exactly when its length is not 0')
        objects.append((None if sn == 'NULL' else sn[1:-1], None if ln == 'NULL' else ln[1:-1], nid,
                        int(length), int(data or 0)))
        position = match.end()
    return objects


def relocation_free_table(objects):
    """The C text that replaces the kObjects definition."""
    pool = StringPool()

    def name(text):
        offset = pool.offset(text)
        return 'kNoObjectName' if offset is None else str(offset)

    rows = [f'    {{{name(sn)}, {name(ln)}, {nid}, {length}, {data}}},'
            for sn, ln, nid, length, data in objects]
    return '\n'.join([
        '// Relocation-free: a static PIE writes every pointer of a constant table',
        '// at start, so the names are offsets into kObjectNames and the encoding an',
        "// offset into kObjectData; obj.c expands an entry when it is first asked.",
        f'#define kNoObjectName {NO_NAME:#x}',
        '',
        'static const char kObjectNames[] =',
        *pool.lines('    {literal} "\\0"  // {offset}'),
        '    ;',
        '',
        'struct builtin_object {',
        '  uint16_t sn, ln;',
        '  int nid;',
        '  int length;',
        '  uint16_t data;',
        '};',
        '',
        'static const struct builtin_object kObjects[NUM_NID - 1] = {',
        *rows,
        '};',
    ])


def rewrite(text):
    start, entries_end, end = table_bounds(text, TABLE_HEAD)
    objects = read_objects(text[start + len(TABLE_HEAD):entries_end])
    if max(data for *_, data in objects) >= 0x10000:
        raise ValueError('kObjectData no longer fits 16-bit offsets')
    return text[:start] + relocation_free_table(objects) + text[end:]


if __name__ == '__main__':
    rewrite_file(sys.argv, rewrite)
