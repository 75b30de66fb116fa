#!/usr/bin/env python3
"""The generators of scripts/relocation_free/ on the vendored releases' own
files and on small inputs.

Each generated table is read back here by a reader of its own (C string
literals joined as the compiler joins them, offsets looked up in the result)
and compared with the release's table, read as Python literals: every entry,
every name, number and function, in order. The text outside the table must
come out unchanged, and a table of another shape must stop the generator.

usage: tests/relocation_free/generators_test.py [SOURCE_DIR]
"""
import ast
import os
import re
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.path.realpath(sys.argv.pop(1) if len(sys.argv) > 1 else
                              os.path.join(os.path.dirname(__file__), '..', '..'))
GENERATORS = os.path.join(SOURCE_DIR, 'scripts', 'relocation_free')
OBJECTS_SOURCE = os.path.join(SOURCE_DIR, 'third_party/aws-lc/crypto/obj/obj_dat.h')
CHARSETS_SOURCE = os.path.join(SOURCE_DIR, 'third_party/mariadb-connector-c/libmariadb/ma_charset.c')
NO_NAME = 0xFFFF


def generate(script, text):
    """The generator's output for TEXT, or its exit status and message."""
    with tempfile.TemporaryDirectory() as scratch:
        source, output = os.path.join(scratch, 'in'), os.path.join(scratch, 'out')
        with open(source, 'w') as file:
            file.write(text)
        run = subprocess.run([sys.executable, '-B', os.path.join(GENERATORS, script), source, output],
                             capture_output=True, text=True)
        if run.returncode != 0:
            return None, run.stderr
        with open(output) as file:
            return file.read(), ''


def c_block(text, head):
    """The text from HEAD to the end of its definition (the next "};" line)."""
    start = text.index(head)
    return text[start:text.index('\n};', start) + 3]


def joined_literals(text):
    """The bytes of C string literals side by side, as the compiler joins them."""
    return b''.join(ast.literal_eval('b' + literal) for literal in re.findall(r'"(?:[^"\\]|\\.)*"', text))


def names_at(pool, offset_text, no_name):
    if offset_text == no_name:
        return None
    offset = int(offset_text)
    return pool[offset:pool.index(b'\0', offset)].decode('ascii')


def initializers_as_python(block, replacements):
    """A C array's initializer list read as a Python list of tuples, after
    REPLACEMENTS (pattern, replacement) turn its C into Python literals."""
    body = block[block.index('{') + 1:block.rindex('}')]
    body = re.sub(r'/\*.*?\*/', '', body)
    for pattern, replacement in replacements:
        body = re.sub(pattern, replacement, body)
    return ast.literal_eval('[' + body.replace('{', '(').replace('}', ')') + ']')


class GeneratorTest(unittest.TestCase):
    def assert_refused(self, generated, error):
        """No output, and a message naming the input rather than a traceback."""
        self.assertIsNone(generated)
        self.assertRegex(error, r'^\S+/in: ')
        self.assertNotIn('Traceback', error)


class AwsLcObjects(GeneratorTest):
    HEAD = 'static const ASN1_OBJECT kObjects[NUM_NID] = {'
    REPLACEMENTS = [(r'&kObjectData\[(\d+)\]', r'\1'), (r'\bNULL\b', 'None'), (r'\b(NID_\w+)', r'"\1"')]

    def release_objects(self, text):
        return [(sn, ln, nid, length, data or 0, flags) for sn, ln, nid, length, data, flags in
                initializers_as_python(c_block(text, self.HEAD), self.REPLACEMENTS)]

    def generated_objects(self, text):
        pool = joined_literals(c_block(text, 'static const char kObjectNames[] ='))
        rows = re.findall(r'\{(\w+), (\w+), (NID_\w+), (\d+), (\d+)\}',
                          c_block(text, 'static const struct builtin_object kObjects[NUM_NID - 1] = {'))
        return [(names_at(pool, sn, 'kNoObjectName'), names_at(pool, ln, 'kNoObjectName'), nid,
                 int(length), int(data), 0) for sn, ln, nid, length, data in rows]

    def check_same_table(self, source):
        generated, error = generate('aws_lc_objects.py', source)
        self.assertIsNotNone(generated, error)
        self.assertEqual(self.generated_objects(generated), self.release_objects(source))
        # Everything but the table as it was.
        table = 'static const struct builtin_object kObjects[NUM_NID - 1] = {'
        old = c_block(source, self.HEAD)
        new = generated[generated.index('// Relocation-free'):generated.index(table)] + c_block(generated, table)
        self.assertEqual(generated.replace(new, ''), source.replace(old, ''))
        return generated

    def test_the_release_table(self):
        with open(OBJECTS_SOURCE) as file:
            source = file.read()
        generated = self.check_same_table(source)
        self.assertGreater(len(self.release_objects(source)), 900)
        self.assertNotIn('ASN1_OBJECT kObjects', generated)

    def test_names_shared_missing_and_no_encoding(self):
        source = ('#define NUM_NID 4\nstatic const uint8_t kObjectData[] = {0x2a, 0x86};\n\n' + self.HEAD +
                  '\n    {"A", "same", NID_a, 1, &kObjectData[0], 0},\n'
                  '    {NULL, "same", NID_b, 0, NULL, 0},\n'
                  '    {"C", NULL, NID_c, 1,\n     &kObjectData[1], 0},\n};\n\nint after;\n')
        generated = self.check_same_table(source)
        self.assertEqual(generated.count('"same"'), 1)

    def test_another_shape_stops_it(self):
        for entry in ['{"A", "a", NID_a, 1, &kObjectData[0], 1},',   # flags set
                      '{"A", "a", NID_a, 0, &kObjectData[0], 0},',   # an encoding of length 0
                      '{"A\\"", "a", NID_a, 0, NULL, 0},',           # an escape in a name
                      '{"A", "a", NID_a, 1, other, 0},']:
            with self.subTest(entry=entry):
                generated, error = generate('aws_lc_objects.py', self.HEAD + '\n    ' + entry + '\n};\n')
                self.assert_refused(generated, error)
        self.assert_refused(*generate('aws_lc_objects.py', 'static const ASN1_OBJECT kObjects[] = {\n};\n'))


class ConnectorCharsets(GeneratorTest):
    HEAD = 'const MARIADB_CHARSET_INFO mariadb_compiled_charsets[] ='
    REPLACEMENTS = [(r'(?s)#ifdef USED_TO_BE_SO_BEFORE_MYSQL_5_5\n.*?#endif\n', ''),
                    (r'\bUTF8_MB3\b', '"utf8mb3"'), (r'\bUTF8_MB4\b', '"utf8mb4"'),
                    (r'\bNULL\b', 'None'), (r'\b(?!None\b)([A-Za-z_]\w*)\b(?=\s*[,}])', r'"\1"')]

    def release_charsets(self, text):
        charsets = initializers_as_python(c_block(text, self.HEAD), self.REPLACEMENTS)
        self.assertEqual(charsets[-1][0], 0)  # the end mark, which the expansion adds back
        return [tuple(None if value is None and i >= 9 else value for i, value in enumerate(charset))
                for charset in charsets[:-1]]

    def generated_charsets(self, text):
        pool = joined_literals(c_block(text, 'static const char compiled_charset_names[] ='))
        functions = re.findall(r'\{(\w+), (\w+)\},', c_block(text, '} compiled_charset_functions[] = {'))
        rows = re.findall(r'\{\s*' + r',\s*'.join([r'(\w+)'] * 10) + r'\}',
                          c_block(text, '} compiled_charsets[] =\n{'))
        charsets = []
        for nr, state, csname, name, directory, codepage, encoding, minlen, maxlen, pair in rows:
            charlen, valid = functions[int(pair)]
            charsets.append((int(nr), int(state), *[names_at(pool, offset, 'kNoCharsetName') for offset in
                                                    (csname, name, directory)], int(codepage),
                             names_at(pool, encoding, 'kNoCharsetName'), int(minlen), int(maxlen),
                             None if charlen == 'NULL' else charlen, None if valid == 'NULL' else valid))
        self.assertEqual(functions[0], ('NULL', 'NULL'))
        return charsets

    def check_same_table(self, source):
        generated, error = generate('connector_charsets.py', source)
        self.assertIsNotNone(generated, error)
        self.assertEqual(self.generated_charsets(generated), self.release_charsets(source))
        old = c_block(source, self.HEAD)
        new = generated[generated.index('/*\n  Relocation-free'):generated.index('\n};', generated.index(
            '} compiled_charsets[] =')) + 3]
        self.assertEqual(generated.replace(new, ''), source.replace(old, ''))
        return generated

    def test_the_release_table(self):
        with open(CHARSETS_SOURCE) as file:
            source = file.read()
        self.check_same_table(source)
        self.assertGreater(len(self.release_charsets(source)), 300)

    def test_macros_joined_names_dead_entries_and_functions_shared(self):
        source = ('#define UTF8_MB3 "utf8mb3"\n\n' + self.HEAD + '\n{\n'
                  '  {  33, 1, UTF8_MB3, UTF8_MB3"_general_ci", "", 65001, "UTF-8", 1, 3, len3, valid3},\n'
                  '#ifdef USED_TO_BE_SO_BEFORE_MYSQL_5_5\n'
                  '  {  60, 1, "armascii8", "armascii8_bin", "", 0, "ARMSCII-8", 1, 1, NULL, NULL},\n'
                  '#endif\n'
                  '  {  83, 1, UTF8_MB3, UTF8_MB3"_bin", NULL, 65001, "UTF-8", 1, 3, len3, valid3}, /* x */\n'
                  '  {   8, 1, "latin1", "latin1_swedish_ci", "", 1252, "LATIN1", 1, 1, NULL, NULL},\n'
                  '  {   0, 0, NULL, NULL, NULL, 0, NULL, 0, 0, NULL, NULL}\n};\n/* }}} */\n')
        generated = self.check_same_table(source)
        self.assertNotIn('armascii8', generated)
        self.assertEqual(generated.count('{len3, valid3}'), 1)

    def test_another_shape_stops_it(self):
        end_mark = '  {   0, 0, NULL, NULL, NULL, 0, NULL, 0, 0, NULL, NULL}\n'
        for entries in ['  {   8, 1, "latin1", "latin1_swedish_ci", "", 1252, "LATIN1", 1, 1, NULL},\n' + end_mark,
                        '#ifdef SOMETHING\n' + end_mark + '#endif\n',
                        '  {   8, 1, "latin1", "latin1_swedish_ci", "", 1252, "LATIN1", 1, 1, NULL, NULL},\n',
                        '  {70000, 1, "x", "x", "", 0, "X", 1, 1, NULL, NULL},\n' + end_mark]:
            with self.subTest(entries=entries):
                generated, error = generate('connector_charsets.py', self.HEAD + '\n{\n' + entries + '};\n')
                self.assert_refused(generated, error)


if __name__ == '__main__':
    unittest.main()
