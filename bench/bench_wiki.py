#!/usr/bin/env python3
"""Prints the SQL that fills the benchmark wiki, for SQLite and MariaDB alike
(load db/schema.sql first), or with --language its language file
(lang/en-US.json): 2,000 interface texts besides "tool" and "render".
The wiki:
- topic 1: 1,000 posts by 50 contributors (every fifth an address), some hidden,
  some pinned;
- 60 recent changes of pages "Page 1".. by the same contributors, some hidden;
- levels, experience, titles and administrators among the 50 users, and the
  requester "Boss" who is an administrator;
- addresses and user names masked, levels shown, language en-US;
- the page "Main page".
"""
import sys


def contributor(number):
    return f"10.0.0.{number % 50}" if number % 5 == 0 else f"User {number % 50}"


def values(rows):
    def quoted(value):
        return "'" + str(value).replace("'", "''") + "'"

    return ",\n".join("(" + ", ".join(quoted(v) for v in row) + ")" for row in rows)


def language_file():
    members = [f'"key_{i}": "Interface text number {i}"' for i in range(2000)]
    members += ['"tool": "tool"', '"render": "render"']
    return "{" + ", ".join(members) + "}"


def main():
    if sys.argv[1:] == ["--language"]:
        print(language_file())
        return
    topic = [("1", i, f'Post {i}: <b>compost</b> & soil, "quoted" text.', "2026-12-01 10:00:00",
              contributor(i), "O" if i % 17 == 0 else "", "O" if i % 100 == 0 else "")
             for i in range(1, 1001)]
    users = [(f"User {i}", "level", i) for i in range(50)]
    users += [(f"User {i}", "experience", i * 10) for i in range(50)]
    users += [(f"User {i}", "user_title", "<i>t</i>") for i in range(50) if i % 3 == 0]
    users += [(f"User {i}", "acl", "admin") for i in range(50) if i % 10 == 0]
    users.append(("Boss", "acl", "owner"))
    changes = range(1, 61)
    history = [("1", f"Page {i}", "Text", f"2026-12-01 10:{i:02d}:00", contributor(i), f"edit {i}",
                "+10", "O" if i % 17 == 0 else "", "") for i in changes]
    rc = [("1", f"Page {i}", f"2026-12-01 10:{i:02d}:00", "") for i in changes]

    print("begin;")
    print("insert into topic (code, id, data, date, ip, block, top) values\n" + values(topic) + ";")
    print("insert into user_set (id, name, data) values\n" + values(users) + ";")
    print("insert into history (id, title, data, date, ip, send, leng, hide, type) values\n" +
          values(history) + ";")
    print("insert into rc (id, title, date, type) values\n" + values(rc) + ";")
    print("insert into other (name, data) values "
          "('language', 'en-US'), ('ip_view', 'O'), ('user_name_view', 'O');")
    print("insert into data (title, data) values ('Main page', 'Welcome to the wiki.');")
    print("commit;")


if __name__ == "__main__":
    main()
