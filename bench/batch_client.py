#!/usr/bin/env python3
"""Drives wiki_query --batch for bench/batch.sh: sends requests one at a time
and reads each reply before the next, as a web server's worker does.

  batch_client.py WIKI_QUERY COUNT ITEMS_JSON [SAMPLE_EVERY]

ITEMS_JSON is a list of requests (each a list of items), sent round robin.
Prints the seconds taken; with SAMPLE_EVERY, also the co-process's resident
memory (VmRSS), its peak (VmHWM) and its open descriptors every so many
requests.
"""
import json
import os
import subprocess
import sys
import time


def frame(items):
    data = [item.encode() for item in items]
    return (" ".join([str(len(data))] + [str(len(d)) for d in data]) + "\n").encode() + b"".join(data)


def main():
    program, count, requests = sys.argv[1], int(sys.argv[2]), json.loads(sys.argv[3])
    sample_every = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    frames = [frame(items) for items in requests]
    co = subprocess.Popen([program, "--batch"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    start = time.monotonic()
    for number in range(count):
        co.stdin.write(frames[number % len(frames)])
        co.stdin.flush()
        status, length = co.stdout.readline().split()
        reply = co.stdout.read(int(length))
        if status != b"0" or len(reply) != int(length):
            sys.exit(f"request {number + 1}: status {status!r}, {len(reply)} bytes")
        if sample_every and (number + 1) % sample_every == 0:
            with open(f"/proc/{co.pid}/status") as status_file:
                fields = dict(line.split(":", 1) for line in status_file)
            fds = len(os.listdir(f"/proc/{co.pid}/fd"))
            print(f"after {number + 1}: VmRSS {fields['VmRSS'].strip()}, "
                  f"VmHWM {fields['VmHWM'].strip()}, fds {fds}")
    seconds = time.monotonic() - start
    co.stdin.close()
    co.wait()
    print(f"{count} requests in {seconds:.3f} s: {seconds * 1e6 / count:.1f} us each")


main()
