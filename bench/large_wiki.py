#!/usr/bin/env python3
"""A large wiki for the benchmarks, the same rows on every run for a given
number of pages, as an SQLite file or loaded into a MariaDB database.

  large_wiki.py sqlite PAGES FILE          writes the file (replaced)
  large_wiki.py mariadb PAGES DATABASE     loads the test server's database
                                           (dropped and made anew) through
                                           LOAD DATA, reading WIKI_TEST_MYSQL_*
  large_wiki.py indexes add|drop sqlite FILE | mysql DATABASE
                                           the indexes of
                                           src/route/tool/wiki_indexes.h
  large_wiki.py requests PAGES             the benchmark's requests, as JSON

The shapes, for PAGES pages:
- data: the pages, 80 % ordinary, 10 % user pages, 5 % categories, 5 % files;
  texts of 2-20 KB of wiki markup (some of it not ASCII), with no word
  "zqxjv"; every 97th page number left out, so rowids have gaps;
- history: 1-3 revisions a page, and PAGES / 20,000 (at least 2) hot pages
  with 2,000-5,000 revisions each; rc: every revision, of five kinds (edit,
  new, move, delete, revert), dates spread over a year;
- topic: PAGES / 1,000 topics (at least 1) of 1,000 posts each, the posts of
  all topics interleaved as they were written;
- user_set: PAGES / 10 users with about ten settings each (every setting the
  routes read, for most), and the administrator "Boss"; other: the masking
  switches on, the language, and 100 other settings;
- contributors: a user drawn evenly, or one time in five an address.
"""
import os
import random
import re
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCHEMA = os.path.join(SOURCE_DIR, "db", "schema.sql")
INDEX_HEADER = os.path.join(SOURCE_DIR, "src", "route", "tool", "wiki_indexes.h")
ABSENT_WORD = "zqxjv"
KINDS = ["move", "delete", "revert"]  # besides "" (edit) and "new"
SEED = 36
# Bumped whenever the rows change, so that kept wikis are made anew.
VERSION = "1"
BASE_TIME = 1767225600  # 2026-01-01 00:00:00 UTC
YEAR = 365 * 24 * 3600


def users(pages):
    return max(10, pages // 10)


def hot_pages(pages):
    return max(2, pages // 20000)


def hot_page_numbers(pages):
    count = hot_pages(pages)
    return sorted({ordinary_page(pages, (pages * (i + 1)) // (count + 1)) for i in range(count)})


def topics(pages):
    return max(1, pages // 1000)


def page_exists(number):
    return number % 97 != 13


def title_of(number, pages):
    kind = number % 20
    if kind < 2:
        return f"user:User {(number // 20 * 2 + kind) % users(pages)} {number}"
    if kind == 2:
        return f"category:Category {number}"
    if kind == 3:
        return f"file:File {number}.png"
    return f"Page {number}"


def ordinary_page(pages, near):
    number = near
    while number % 20 < 4 or not page_exists(number):
        number += 1
    return number


WORDS = ("the wiki page text of a garden and its soil compost water light seed leaf root "
         "tree flower fruit river stone hill road town house market season winter summer "
         "spring autumn morning evening history people language music table window door "
         "한국어 위키 문서 정원 흙 café naïve über straße 日本語 ").split()


def corpus(rng, size):
    """Wiki markup made of WORDS, with headings, links, lists and newlines."""
    parts = []
    length = 0
    while length < size:
        roll = rng.random()
        if roll < 0.02:
            piece = f"\n== {rng.choice(WORDS)} {rng.choice(WORDS)} ==\n"
        elif roll < 0.06:
            piece = f"[[{rng.choice(WORDS)} {rng.choice(WORDS)}]] "
        elif roll < 0.08:
            piece = f"\n* '''{rng.choice(WORDS)}''' "
        elif roll < 0.10:
            piece = ".\n"
        else:
            piece = rng.choice(WORDS) + " "
        parts.append(piece)
        length += len(piece)
    text = "".join(parts)
    assert ABSENT_WORD not in text
    return text


def date_text(seconds):
    return time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(BASE_TIME + seconds))


class Wiki:
    """The rows of each table, generated anew, in the same order, on every
    pass (a table at a time, so that a loader can stream them)."""

    def __init__(self, pages):
        self.pages = pages
        self.users = users(pages)
        rng = random.Random(SEED)
        self.text = corpus(rng, 1 << 22)
        self.hot = set(hot_page_numbers(pages))

    def contributor(self, rng):
        if rng.random() < 0.2:
            return f"10.{rng.randrange(256)}.{rng.randrange(256)}.{rng.randrange(256)}"
        return f"User {rng.randrange(self.users)}"

    def slice(self, rng, low, high):
        length = rng.randrange(low, high + 1)
        start = rng.randrange(len(self.text) - length)
        return self.text[start:start + length]

    def data(self):
        rng = random.Random(SEED + 1)
        for number in range(self.pages):
            if page_exists(number):
                yield (number + 1, title_of(number, self.pages), self.slice(rng, 2048, 20480))

    def revisions(self):
        """(id, title, data, date, ip, send, leng, hide, type) of history."""
        rng = random.Random(SEED + 2)
        for number in range(self.pages):
            if not page_exists(number):
                continue
            title = title_of(number, self.pages)
            count = rng.randrange(2000, 5001) if number in self.hot else 1 + rng.randrange(3)
            for revision in range(1, count + 1):
                kind = "new" if revision == 1 else (
                    "" if rng.random() < 0.85 else rng.choice(KINDS))
                hide = "O" if rng.random() < 0.02 else ""
                yield (str(revision), title, self.slice(rng, 100, 400),
                       date_text(rng.randrange(YEAR)), self.contributor(rng),
                       f"edit {revision}", f"+{rng.randrange(1, 5000)}", hide, kind)

    def history(self):
        return self.revisions()

    def rc(self):
        for row in self.revisions():
            yield (row[0], row[1], row[3], row[8])

    def topic(self):
        """(code, id, data, date, ip, block, top): post n of every topic,
        then post n + 1 of every topic."""
        rng = random.Random(SEED + 3)
        count = topics(self.pages)
        for post in range(1, 1001):
            for code in range(1, count + 1):
                yield (str(code), str(post), self.slice(rng, 100, 600),
                       date_text(rng.randrange(YEAR)), self.contributor(rng),
                       "O" if rng.random() < 1 / 17 else "", "O" if post % 100 == 0 else "")

    def user_set(self):
        """(id, name, data): a setting of every user, then the next setting."""
        rng = random.Random(SEED + 4)
        settings = [("level", 1.0), ("experience", 1.0), ("acl", 1.0), ("sub_user_name", 0.5),
                    ("user_name", 0.5), ("user_title", 0.2), ("email", 1.0), ("skin", 1.0),
                    ("lang", 1.0), ("date_format", 0.8), ("signature", 0.9), ("editor", 0.6)]
        for name, share in settings:
            for user in range(self.users):
                if rng.random() >= share:
                    continue
                if name == "level":
                    value = str(rng.randrange(100))
                elif name == "experience":
                    value = str(rng.randrange(100000))
                elif name == "acl":
                    roll = rng.random()
                    value = "owner" if roll < 0.005 else "admin" if roll < 0.02 else "user"
                elif name == "user_title":
                    value = "<i>" + rng.choice(WORDS) + "</i>"
                else:
                    value = f"{name} of user {user}: {rng.choice(WORDS)}"
                yield (f"User {user}", name, value)
        yield ("Boss", "acl", "owner")

    def other(self):
        yield ("language", "en-US")
        yield ("ip_view", "O")
        yield ("user_name_view", "O")
        for number in range(100):
            yield (f"setting_{number}", f"value {number}")


COLUMNS = {
    "data": ["title", "data"],
    "history": ["id", "title", "data", "date", "ip", "send", "leng", "hide", "type"],
    "rc": ["id", "title", "date", "type"],
    "topic": ["code", "id", "data", "date", "ip", "block", "top"],
    "user_set": ["id", "name", "data"],
    "other": ["name", "data"],
}


def write_sqlite(pages, path):
    for suffix in ("", "-journal", "-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)
    wiki = Wiki(pages)
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("pragma journal_mode = off")
    db.execute("pragma synchronous = off")
    db.execute("pragma cache_size = -262144")
    db.executescript(open(SCHEMA).read())
    db.execute("begin")
    db.executemany("insert into data (rowid, title, data) values (?, ?, ?)", wiki.data())
    for table in ("history", "rc", "topic", "user_set", "other"):
        columns = COLUMNS[table]
        db.executemany(f"insert into {table} ({', '.join(columns)}) values "
                       f"({', '.join('?' * len(columns))})", getattr(wiki, table)())
    db.execute("commit")
    db.execute("analyze")
    db.close()


def mariadb_client(database=None, *options):
    command = ["mariadb", "--no-defaults", "--protocol=tcp", "-h127.0.0.1",
               "-P" + os.environ["WIKI_TEST_MYSQL_PORT"], "-u" + os.environ["WIKI_TEST_MYSQL_USER"],
               "-p" + os.environ["WIKI_TEST_MYSQL_PASSWORD"], *options]
    return command + ([database] if database else [])


def tsv_field(value):
    return (str(value).replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n"))


def load_mariadb(pages, database):
    if not re.fullmatch(r"[a-z0-9_]+", database):
        sys.exit("a database name of lower-case letters, digits and _")
    wiki = Wiki(pages)
    subprocess.run(mariadb_client(None, "-e", f"drop database if exists {database}; "
                                  f"create database {database} character set utf8mb4"),
                   check=True)
    with open(SCHEMA) as schema:
        subprocess.run(mariadb_client(database), stdin=schema, check=True)
    with tempfile.TemporaryDirectory() as work:
        for table, columns in COLUMNS.items():
            pipe = os.path.join(work, table)
            os.mkfifo(pipe)
            rows = wiki.data() if table == "data" else getattr(wiki, table)()
            load = (f"set unique_checks = 0; load data local infile '{pipe}' into table {table} "
                    "character set utf8mb4 fields terminated by '\\t' escaped by '\\\\' "
                    f"lines terminated by '\\n' ({', '.join(columns)})")
            client = subprocess.Popen(mariadb_client(database, "--local-infile=1", "-e", load))
            skip_rowid = table == "data"

            def feed():
                with open(pipe, "w", encoding="utf-8", buffering=1 << 20) as out:
                    for row in rows:
                        fields = row[1:] if skip_rowid else row
                        out.write("\t".join(tsv_field(v) for v in fields) + "\n")

            writer = threading.Thread(target=feed)
            writer.start()
            writer.join()
            if client.wait() != 0:
                sys.exit(f"loading {table} failed")
    subprocess.run(mariadb_client(database, "-e", "analyze table " + ", ".join(COLUMNS)),
                   check=True, stdout=subprocess.DEVNULL)


def index_statements(dialect):
    """(table, index name, create statement) of each index, as the header
    lists them."""
    header = open(INDEX_HEADER).read()
    statements = re.findall(r'"(create index (\w+) on (\w+) \([^"]*\))"', header)
    # Each entry lists the SQLite statement, then the MySQL one.
    chosen = statements[0::2] if dialect == "sqlite" else statements[1::2]
    if len(chosen) != 6:
        sys.exit(f"{INDEX_HEADER}: expected six indexes of each dialect")
    return [(table, name, statement) for statement, name, table in chosen]


def change_indexes(action, dialect, target):
    statements = []
    for table, name, create in index_statements(dialect):
        if action == "add":
            # Both dialects take "if not exists": indexes added before stay.
            statements.append(create.replace("create index ", "create index if not exists ", 1))
        elif dialect == "sqlite":
            statements.append(f"drop index if exists {name}")
        else:
            statements.append(f"drop index if exists {name} on {table}")
    if dialect == "sqlite":
        db = sqlite3.connect(target, isolation_level=None)
        for statement in statements:
            db.execute(statement)
        db.execute("analyze")
        db.close()
    else:
        script = "; ".join(statements + ["analyze table " + ", ".join(COLUMNS)])
        subprocess.run(mariadb_client(target, "-e", script), check=True, stdout=subprocess.DEVNULL)


def requests(pages):
    """[label, route, other_set] of every request the benchmark times; the
    route reads other_set when there is one."""
    middle = ordinary_page(pages, pages // 2)
    hot = hot_page_numbers(pages)[-1]
    topic = str((topics(pages) + 1) // 2)
    boss = "Boss"
    listed = [
        ["raw page", "api_w_raw", {"name": f"Page {middle}"}],
        ["raw revision", "api_w_raw", {"name": f"Page {hot}", "rev": "1000"}],
        ["page exists", "api_w_raw", {"name": f"Page {middle}", "exist_check": "1"}],
        ["missing page", "api_w_raw", {"name": "No such page"}],
        ["random page", "api_w_random", None],
        ["title search", "api_search", {"name": f"Page {middle}", "search_type": "title"}],
        ["text search, absent word", "api_search", {"name": ABSENT_WORD}],
        ["topic, 1,000 posts", "api_topic", {"topic_num": topic, "ip": boss}],
        ["topic, length", "api_topic", {"topic_num": topic, "tool": "length"}],
        ["topic, posts 500-550", "api_topic",
         {"topic_num": topic, "s_num": "500", "e_num": "550", "ip": boss}],
    ]
    for kind in ["edit", "new"] + KINDS:
        listed.append([f"recent changes, {kind}", "api_recent_change",
                       {"set_type": kind, "limit": "50", "ip": boss}])
    listed.append(["contributor", "api_func_ip", {"data": "User 3", "ip": boss}])
    return listed


def main():
    arguments = sys.argv[1:]
    if len(arguments) == 3 and arguments[0] == "sqlite":
        write_sqlite(int(arguments[1]), arguments[2])
    elif len(arguments) == 3 and arguments[0] == "mariadb":
        load_mariadb(int(arguments[1]), arguments[2])
    elif (len(arguments) == 4 and arguments[0] == "indexes" and arguments[1] in ("add", "drop")
          and arguments[2] in ("sqlite", "mysql")):
        change_indexes(arguments[1], arguments[2], arguments[3])
    elif len(arguments) == 2 and arguments[0] == "requests":
        import json
        print(json.dumps(requests(int(arguments[1]))))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
