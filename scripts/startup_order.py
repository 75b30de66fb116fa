#!/usr/bin/env python3
"""The linker script that puts the code a request runs first together at the
front of the executable, grouped by who runs it, so that a request faults in
fewer pages of code (each first touch of a 64 KiB window of code is a page
fault), and the report of what in it the link no longer has.

    scripts/startup_order.py write BUILD_DIR PROFILE... > cmake/startup_order.ld
    scripts/startup_order.py report LINKER_SCRIPT LINK_MAP

write: BUILD_DIR holds wiki_query and its linker map (wiki_query.map); each
PROFILE is `valgrind --tool=callgrind --demangle=no` of one run, named for its
group: plain.N (a route that reads no database), sqlite.N, mysql.N (one-shot
runs on each back end) or batch.N (a --batch co-process);
scripts/startup_order.sh makes them. Each function that ran is looked up in
the map, and its input section (a function of its own where it was compiled
with -ffunction-sections, the whole object's code otherwise) is listed once:
what every route runs first, then what both back ends run, then the SQLite
path, then the MySQL path, then what only the co-process runs. Sections over
128 KiB stay where they are.

report: the linker skips a pattern that matches nothing, silently; this
lists every pattern of LINKER_SCRIPT that names no input section of LINK_MAP
(code renamed or removed since the profile) and counts them. The order
tolerates that drift: code it misses is laid out after it, as in an unordered
link, so it is renewed before a release, not after every change.
"""
import bisect
import os
import re
import subprocess
import sys

LARGEST = 128 * 1024
# Profile groups in the order their code is laid out; a section goes to the
# first group (of those below) whose rule it meets.
GROUPS = ('plain', 'sqlite', 'mysql', 'batch')
PATTERN_LINE = re.compile(r'^\s+(\*\S+\(\S+\))\s*$')


def input_sections(map_file):
    """(address, size, section name, input file) of every code section the
    link placed, in address order."""
    sections, pending, in_map = [], None, False
    with open(map_file) as lines:
        for line in lines:
            if line.startswith('Linker script and memory map'):
                in_map = True
                continue
            if not in_map:
                continue
            named = re.match(r'^ (\.text\S*)\s*$', line)
            if named:
                pending = named.group(1)
                continue
            placed = re.match(r'^ (\.text\S*)?\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$', line)
            if placed and (placed.group(1) or pending):
                address, size = int(placed.group(2), 16), int(placed.group(3), 16)
                if address and size:
                    sections.append((address, size, placed.group(1) or pending, placed.group(4).strip()))
            pending = None
    return sorted(sections)


def pattern(name, file):
    """The linker script's pattern for section NAME of FILE (an object, or an
    archive's member written archive(member))."""
    if file.endswith(')') and '(' in file:
        archive, member = file[:-1].split('(', 1)
        return f'*{os.path.basename(archive)}:{member}({name})'
    return f'*{os.path.basename(file)}({name})'


def profile_order(path):
    """Runs sort by group, then by their number: plain.2 before plain.10."""
    group, _, number = os.path.basename(path).partition('.')
    if group not in GROUPS or not number.isdigit():
        sys.exit(f'{path}: a profile is named GROUP.N, GROUP one of {", ".join(GROUPS)}')
    return GROUPS.index(group), int(number)


def function_addresses(executable):
    address_of = {}
    listing = subprocess.run(['nm', executable], capture_output=True, text=True, check=True).stdout
    for line in listing.splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[1] in 'tTiWw':
            address_of.setdefault(fields[2], int(fields[0], 16))
    return address_of


def sections_run(profile, address_of, section_of):
    """The input sections of the functions one profile saw run, in order."""
    with open(profile) as lines:
        for line in lines:
            function = re.match(r'^c?fn=\(\d+\) (.+)$', line)
            if not function:
                continue
            name = function.group(1).strip()
            address = address_of.get(name)
            if address is None and name.startswith('0x'):
                address = int(name, 16)
            section = section_of(address) if address is not None else None
            if section is not None and section[1] <= LARGEST:
                yield section


def write(build, profiles):
    address_of = function_addresses(os.path.join(build, 'wiki_query'))
    sections = input_sections(os.path.join(build, 'wiki_query.map'))
    starts = [s[0] for s in sections]

    def section_of(address):
        index = bisect.bisect_right(starts, address) - 1
        if index >= 0 and starts[index] <= address < starts[index] + sections[index][1]:
            return sections[index]
        return None

    used_by, first_seen = {}, {}
    for run, profile in enumerate(sorted(profiles, key=profile_order)):
        group = GROUPS[profile_order(profile)[0]]
        for section in sections_run(profile, address_of, section_of):
            used_by.setdefault(section, []).append((group, run))
            first_seen.setdefault(section, len(first_seen))

    def layout_group(section):
        groups = {group for group, _ in used_by[section]}
        if 'plain' in groups:
            return 0  # start-up, and what every route runs
        if 'sqlite' in groups and 'mysql' in groups:
            return 1
        if 'sqlite' in groups:
            return 2
        return 3 if 'mysql' in groups else 4  # 4: the co-process only

    def runs(section):
        return len({run for _, run in used_by[section]})

    order = sorted(used_by, key=lambda s: (layout_group(s), -runs(s), first_seen[s]))
    print('/* Generated by scripts/startup_order.py from a profile of the benchmark\n'
          '   requests, one-shot and through --batch (scripts/startup_order.sh): the\n'
          '   code they run, grouped. */')
    print('SECTIONS\n{\n  .text.request_path :\n  {')
    for section in order:
        print(f'    {pattern(section[2], section[3])}')
    print('  }\n}\nINSERT BEFORE .text;')


def report(linker_script, link_map):
    linked = {pattern(name, file) for _, _, name, file in input_sections(link_map)}
    with open(linker_script) as lines:
        patterns = [match.group(1) for match in map(PATTERN_LINE.match, lines) if match]
    if not patterns:
        sys.exit(f'{linker_script}: no pattern found')
    stale = [p for p in patterns if p not in linked]
    for p in stale:
        print(f'not in the link: {p}')
    print(f'{len(stale)} of the {len(patterns)} patterns of {linker_script} name code that '
          f'{link_map} does not have (scripts/startup_order.sh renews the file)')


def main(argv):
    if len(argv) >= 3 and argv[1] == 'write':
        write(argv[2], argv[3:])
    elif len(argv) == 4 and argv[1] == 'report':
        report(argv[2], argv[3])
    else:
        sys.exit(__doc__.split('\n\n')[1])


if __name__ == '__main__':
    main(sys.argv)
