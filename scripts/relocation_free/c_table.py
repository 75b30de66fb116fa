"""A table in a C source file, found by its first line and rewritten in place.

The generators of this folder each read one table of a vendored release's
file and write the file back with that table in another form: the rest of the
file is copied unchanged.
"""
import sys


def table_bounds(text, head):
    """Where the definition opening with HEAD starts, where its entries end,
    and where the definition ends (after its closing "};")."""
    start = text.find(head)
    if start < 0:
        raise ValueError(f'no "{head.strip()}" in the source')
    entries_end = text.find('\n};\n', start)
    if entries_end < 0:
        raise ValueError(f'"{head.strip()}" does not end')
    return start, entries_end, entries_end + len('\n};')


def rewrite_file(argv, rewrite):
    """The command line of a generator: SOURCE OUTPUT (the same file may be
    both). REWRITE takes the source's text and returns the output's; its
    ValueError ends the run with a message naming the source."""
    if len(argv) != 3:
        sys.exit(f'usage: {argv[0]} SOURCE OUTPUT')
    with open(argv[1], encoding='ascii') as source:
        text = source.read()
    try:
        text = rewrite(text)
    except ValueError as error:
        sys.exit(f'{argv[1]}: {error}')
    with open(argv[2], 'w', encoding='ascii') as output:
        output.write(text)
