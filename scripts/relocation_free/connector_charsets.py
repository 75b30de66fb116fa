#!/usr/bin/env python3
"""Rewrites Connector/C's compiled character set table so that it holds no
pointers.

    connector_charsets.py SOURCE OUTPUT

SOURCE is the release's libmariadb/ma_charset.c (OUTPUT may be the same
file). Its mariadb_compiled_charsets array of MARIADB_CHARSET_INFO, some 375
entries of four names and two functions each, becomes:
  - compiled_charset_names: every name once, NUL-terminated;
  - compiled_charset_functions: each distinct (mb_charlen, mb_valid) pair,
    {NULL, NULL} first;
  - compiled_charsets: per character set its numbers, the offsets of its
    names (kNoCharsetName for NULL) and the index of its function pair.
The all-zero end mark is left out: the expanded table keeps one more entry,
zeroed. Everything else in the file is written out unchanged. Patch 0100 of
third_party/mariadb-connector-c declares mariadb_compiled_charsets writable
and expands it from these tables once, before the first look-up. The build
runs this on the release's file (cmake/apply_patches.cmake); a release whose
table no longer has the expected shape fails here, loudly.
"""
import re
import sys

from c_table import rewrite_file, table_bounds
from string_pool import NO_NAME, StringPool

TABLE_HEAD = 'const MARIADB_CHARSET_INFO mariadb_compiled_charsets[] =\n{\n'
# Entries the release keeps for history under a macro that nothing defines.
DEAD_BLOCK = re.compile(r'#ifdef USED_TO_BE_SO_BEFORE_MYSQL_5_5\n.*?#endif\n', re.S)
# The file's own macros for two names.
NAME_MACROS = {'UTF8_MB3': 'utf8mb3', 'UTF8_MB4': 'utf8mb4'}

# A name: NULL, or string literals and the macros above side by side.
NAME = r'NULL|(?:(?:UTF8_MB[34]|"[^"\\]*")\s*)+'
NUMBER = r'(\d+)'
FUNCTION = r'(NULL|\w+)'
FIELDS = [NUMBER, NUMBER, f'({NAME})', f'({NAME})', f'({NAME})', NUMBER, f'({NAME})', NUMBER, NUMBER,
          FUNCTION, FUNCTION]
ENTRY = re.compile(r'\s*\{' + ','.join(rf'\s*{field}\s*' for field in FIELDS) +
                   r'\}\s*,?[ \t]*(?:/\*.*?\*/)?[ \t]*(?:\n|$)')


def name_value(text):
    """The text a name's C expression stands for; None for NULL."""
    if text.strip() == 'NULL':
        return None
    pieces = re.findall(r'UTF8_MB[34]|"[^"]*"', text)
    return ''.join(NAME_MACROS.get(piece) or piece[1:-1] for piece in pieces)


def read_charsets(table_body):
    """Per entry: (nr, state, csname, name, dir, codepage, encoding,
    char_minlen, char_maxlen, mb_charlen, mb_valid), numbers as int, names as
    text or None, functions as their C names ('NULL' for none)."""
    table_body = DEAD_BLOCK.sub('', table_body + '\n')
    charsets, position = [], 0
    while table_body[position:].strip():
        match = ENTRY.match(table_body, position)
        if not match:
            raise ValueError('unexpected entry in the character set table: '
                             f'{table_body[position:position + 80]!r}')
        (nr, state, csname, name, directory, codepage, encoding, minlen, maxlen, charlen,
         valid) = match.groups()
        charsets.append((int(nr), int(state), name_value(csname), name_value(name),
                         name_value(directory), int(codepage), name_value(encoding), int(minlen),
                         int(maxlen), charlen, valid))
        position = match.end()
    if not charsets or charsets[-1][0] != 0 or any(charset[0] == 0 for charset in charsets[:-1]):
        raise ValueError('the table must end with its one entry numbered 0')
    return charsets[:-1]


def relocation_free_table(charsets):
    """The C text that replaces the table's definition."""
    pool = StringPool()

    def name(text):
        offset = pool.offset(text)
        return 'kNoCharsetName' if offset is None else str(offset)

    functions, rows = ['NULL, NULL'], []
    for (nr, state, csname, collation, directory, codepage, encoding, minlen, maxlen, charlen,
         valid) in charsets:
        if max(nr, state, codepage) > 0xFFFF or max(minlen, maxlen) > 0xFF:
            raise ValueError(f'character set {nr}: a number no longer fits its field')
        pair = f'{charlen}, {valid}'
        if pair not in functions:
            functions.append(pair)
        rows.append(f'  {{{nr:>4}, {state}, {name(csname)}, {name(collation)}, {name(directory)}, '
                    f'{codepage}, {name(encoding)}, {minlen}, {maxlen}, {functions.index(pair)}}},')
    if len(functions) > 0xFF:
        raise ValueError('the function pairs no longer fit their 8-bit index')
    return '\n'.join([
        '/*',
        '  Relocation-free: a static PIE writes every pointer of a constant table at',
        '  start, so the names are offsets into compiled_charset_names and the two',
        '  functions an index into compiled_charset_functions; the table of',
        '  MARIADB_CHARSET_INFO is expanded from it once, by ma_expand_compiled_charsets().',
        '*/',
        f'#define kNoCharsetName {NO_NAME:#x}',
        '',
        'static const char compiled_charset_names[] =',
        *pool.lines('  {literal} "\\0" /* {offset} */'),
        ';',
        '',
        'static const struct {',
        '  unsigned int (*mb_charlen)(unsigned int c);',
        '  unsigned int (*mb_valid)(const char *start, const char *end);',
        '} compiled_charset_functions[] = {',
        *[f'  {{{pair}}},' for pair in functions],
        '};',
        '',
        'static const struct {',
        '  unsigned short nr, state;',
        '  unsigned short csname, name, dir;',
        '  unsigned short codepage;',
        '  unsigned short encoding;',
        '  unsigned char char_minlen, char_maxlen;',
        '  unsigned char functions;',
        '} compiled_charsets[] =',
        '{',
        *rows,
        '};',
    ])


def rewrite(text):
    start, entries_end, end = table_bounds(text, TABLE_HEAD)
    charsets = read_charsets(text[start + len(TABLE_HEAD):entries_end])
    # The old table's pool separator ";" sat on the last name's line.
    table = relocation_free_table(charsets).replace('\n;\n', ';\n', 1)
    return text[:start] + table + text[end:]


if __name__ == '__main__':
    rewrite_file(sys.argv, rewrite)
