# Rewrites Connector/C's libmariadb/ma_charset.c so that its table of
# character sets holds no pointers: names are offsets into one string array,
# the two functions an index into a small table.
import re, sys
path = sys.argv[1]
s = open(path).read()
head = 'const MARIADB_CHARSET_INFO mariadb_compiled_charsets[] =\n{\n'
start = s.index(head)
end = s.index('};', start) + 2
body = s[start + len(head):end - 2]
body = re.sub(r'#ifdef USED_TO_BE_SO_BEFORE_MYSQL_5_5\n.*?#endif\n', '', body, flags=re.S)
string = r'(?:(?:UTF8_MB[34]|"[^"]*")\s*)+|NULL'
field = rf'\s*({string})\s*'
pat = re.compile(r'^\s*\{\s*(\d+),\s*(\d+),' + field + ',' + field + ',' + field +
                 r',\s*(\d+),' + field + r',\s*(\d+),\s*(\d+),\s*(NULL|\w+),\s*(NULL|\w+)\s*\},?\s*(?:/\*.*?\*/)?\s*$')
def value(text):
    text = text.strip()
    if text == 'NULL':
        return None
    text = text.replace('UTF8_MB3', '"utf8mb3"').replace('UTF8_MB4', '"utf8mb4"')
    return ''.join(re.findall(r'"([^"]*)"', text))
pool, offsets, size = [], {}, 0
def place(text):
    global size
    if text is None:
        return 'kNoCharsetName'
    if text not in offsets:
        offsets[text] = size
        pool.append(f'  "{text}" "\\0" /* {size} */')
        size += len(text) + 1
    return str(offsets[text])
functions, rows = ['NULL, NULL'], []
for line in body.split('\n'):
    if not line.strip():
        continue
    m = pat.match(line)
    assert m, line
    nr, state, csname, name, cs_dir, codepage, encoding, minlen, maxlen, charlen, valid = m.groups()
    if nr == '0':
        continue  # the end mark: the expanded table ends with zeros
    pair = f'{charlen}, {valid}'
    if pair not in functions:
        functions.append(pair)
    rows.append(f'  {{{nr:>4}, {state}, {place(value(csname))}, {place(value(name))}, '
                f'{place(value(cs_dir))}, {codepage}, {place(value(encoding))}, {minlen}, {maxlen}, '
                f'{functions.index(pair)}}},')
assert size < 0xffff and len(functions) < 256
out = ('/*\n  Relocation-free: a static PIE writes every pointer of a constant table at\n'
       '  start, so the names are offsets into compiled_charset_names and the two\n'
       '  functions an index into compiled_charset_functions; the table of\n'
       '  MARIADB_CHARSET_INFO is expanded from it once, by ma_expand_compiled_charsets().\n*/\n'
       '#define kNoCharsetName 0xffff\n\n'
       'static const char compiled_charset_names[] =\n' + '\n'.join(pool) + ';\n\n'
       'static const struct {\n'
       '  unsigned int (*mb_charlen)(unsigned int c);\n'
       '  unsigned int (*mb_valid)(const char *start, const char *end);\n'
       '} compiled_charset_functions[] = {\n' +
       '\n'.join(f'  {{{p}}},' for p in functions) + '\n};\n\n'
       'static const struct {\n'
       '  unsigned short nr, state;\n'
       '  unsigned short csname, name, dir;\n'
       '  unsigned short codepage;\n'
       '  unsigned short encoding;\n'
       '  unsigned char char_minlen, char_maxlen;\n'
       '  unsigned char functions;\n'
       '} compiled_charsets[] =\n{\n' + '\n'.join(rows) + '\n};\n\n'
       '/* One more for the end mark, all zeros. */\n'
       f'MARIADB_CHARSET_INFO mariadb_compiled_charsets[{len(rows) + 1}];\n\n'
       'static const char *compiled_charset_name(unsigned short offset)\n{\n'
       '  return offset == kNoCharsetName ? NULL : compiled_charset_names + offset;\n}\n\n'
       'static void expand_compiled_charsets(void)\n{\n'
       '  size_t i;\n'
       '  for (i= 0; i < sizeof(compiled_charsets) / sizeof(compiled_charsets[0]); i++)\n  {\n'
       '    MARIADB_CHARSET_INFO *to= &mariadb_compiled_charsets[i];\n'
       '    to->nr= compiled_charsets[i].nr;\n'
       '    to->state= compiled_charsets[i].state;\n'
       '    to->csname= compiled_charset_name(compiled_charsets[i].csname);\n'
       '    to->name= compiled_charset_name(compiled_charsets[i].name);\n'
       '    to->dir= compiled_charset_name(compiled_charsets[i].dir);\n'
       '    to->codepage= compiled_charsets[i].codepage;\n'
       '    to->encoding= compiled_charset_name(compiled_charsets[i].encoding);\n'
       '    to->char_minlen= compiled_charsets[i].char_minlen;\n'
       '    to->char_maxlen= compiled_charsets[i].char_maxlen;\n'
       '    to->mb_charlen= compiled_charset_functions[compiled_charsets[i].functions].mb_charlen;\n'
       '    to->mb_valid= compiled_charset_functions[compiled_charsets[i].functions].mb_valid;\n'
       '  }\n}\n\n'
       'static pthread_once_t compiled_charsets_once= PTHREAD_ONCE_INIT;\n\n'
       'void ma_expand_compiled_charsets(void)\n{\n'
       '  pthread_once(&compiled_charsets_once, expand_compiled_charsets);\n}')
open(path, 'w').write(s[:start] + out + s[end:])
print(len(rows), size, len(functions), max(int(r.split(',')[5]) for r in rows))
