#!/usr/bin/env python3
"""Writes the MySQL fuzz targets' end-marker regression seeds: recorded
MariaDB sessions of fuzz/mysql_corpus with an end-of-rows marker put in
front of one packet of the first result that has rows, the rest of the
answer behind it, as a lying server sent them (each was once answered short
or empty, with status 0).

  mysql_corpus/regress_end_marker_*    one-shot inputs (mysql_client_fuzz)
  session_corpus/regress_end_marker_*  the damaged request between two clean
                                       ones (mysql_session_fuzz)

usage: fuzz/end_marker_seeds.py   (from the repository's root or anywhere)
"""

import os
import struct
import sys

NEW_TURN = 0x01
NEW_REPLY = 0x04
PLACEMENT = NEW_TURN | NEW_REPLY
LOGIN_TURNS = 3  # greeting, login, the session's set-up (mysql_session_fuzz)
EOF = b"\xfe\x00\x00\x02\x00"
OK_FORM = b"\xfe\x00\x00\x02\x00\x00\x00"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# name, recorded session, place, marker form
SEEDS = (
    ("raw_page", "mariadb_0_api_w_raw", "row", EOF),
    ("raw_page_ok_form", "mariadb_0_api_w_raw", "row", OK_FORM),
    ("revision", "mariadb_1_api_w_raw", "row", EOF),
    ("exist_check", "mariadb_2_api_w_raw", "row", EOF),
    ("random_page", "mariadb_3_api_w_random", "row", EOF),
    ("title_search", "mariadb_4_api_search", "last_row", EOF),
    ("topic_length", "mariadb_7_api_topic", "row", EOF),
    # Where metadata is skipped, the end of the skipped definitions is due
    # right after the column count: a marker there reads as that end.
    ("skipped_definitions", "mariadb_0_api_w_raw", "column", EOF),
)
# Seeds that mysql_client_fuzz keeps too.
CLIENT_SEEDS = ("raw_page", "raw_page_ok_form", "title_search", "skipped_definitions")


def records(data, at):
    """[flags, payload] of the records from `at` on."""
    found = []
    while at + 3 <= len(data):
        length = data[at + 1] | data[at + 2] << 8
        found.append([data[at], data[at + 3:at + 3 + length]])
        at += 3 + length
    return found


def encode(found):
    return b"".join(bytes([flags]) + struct.pack("<H", len(payload)) + payload
                    for flags, payload in found)


def is_eof(payload):
    return len(payload) == 5 and payload[0] == 0xFE


def result_places(found):
    """{place: index} in the first result set whose rows are binary and
    which has some: column (the packet after the column count), row, last_row.
    A column count here is MariaDB's with the metadata flag: two bytes."""
    for index, (_, payload) in enumerate(found):
        if len(payload) != 2 or payload[1] > 1 or not 0 < payload[0] < 251:
            continue
        at = index + 1 + (payload[0] if payload[1] else 0)
        if at >= len(found) or not is_eof(found[at][1]):
            continue
        first_row = at + 1
        end = first_row
        while end < len(found) and not is_eof(found[end][1]):
            end += 1
        if end < len(found) and end > first_row and found[first_row][1][:1] == b"\x00":
            return {"column": index + 1, "row": first_row, "last_row": end - 1, "end": end}
    return None


def with_marker(found, place, marker):
    places = result_places(found)
    if places is None:
        sys.exit("no binary result with rows")
    target = places[place]
    status = found[places["end"]][1][3:5]
    marker = marker[:3] + status + marker[5:]
    flags = found[target][0]
    changed = [list(record) for record in found]
    changed[target][0] = flags & ~PLACEMENT
    return changed[:target] + [[flags & PLACEMENT, marker]] + changed[target:]


def split_login(found):
    """The login's records and the request's, as mysql_session_fuzz splits a
    session; the end of the snapshot is answered as the set-up was."""
    turns = 0
    set_up = None
    for index, (flags, _) in enumerate(found):
        if index > 0 and flags & NEW_TURN:
            turns += 1
            if turns == LOGIN_TURNS - 1:
                set_up = index
            if turns == LOGIN_TURNS:
                return found[:index], found[index:] + found[set_up:index]
    sys.exit("a session without a request after its login")


def main():
    corpus = os.path.join(ROOT, "fuzz", "mysql_corpus")
    sessions = os.path.join(ROOT, "fuzz", "session_corpus")
    for name, recorded, place, marker in SEEDS:
        with open(os.path.join(corpus, recorded), "rb") as seed:
            data = seed.read()
        request = data[0]
        found = records(data, 1)
        out_name = "regress_end_marker_" + name
        if name in CLIENT_SEEDS:
            with open(os.path.join(corpus, out_name), "wb") as out:
                out.write(bytes([request]) + encode(with_marker(found, place, marker)))
        _, script = split_login(found)
        # MariaDB; three requests, the damaged one in the middle.
        header = bytes([0, 1, (request + 3) % 11, request, (request + 7) % 11, 1])
        with open(os.path.join(sessions, out_name), "wb") as out:
            out.write(header + encode(with_marker(script, place, marker)))


if __name__ == "__main__":
    main()
