#!/usr/bin/env bash
# Checks, from the files themselves, that a build's wiki_query is hardened:
# a static position-independent executable, relocations read-only once
# started (RELRO, bound now), a stack that does not execute, and every static
# library built here (ours and the vendored ones) compiled with the stack
# protector, fortified libc calls and, on x86-64, control-flow protection.
# Then runs it twice and compares where its code was loaded.
#
# usage: scripts/check_hardening.sh [BUILD_DIR]
set -euo pipefail
build="$(realpath "${1:-build}")"
program="$build/wiki_query"
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

headers=$(readelf -hlW "$program")
dynamic=$(readelf -dW "$program")
grep -Eq '^ +Type: +DYN ' <<<"$headers" || fail "not position-independent (ELF type is not DYN)"
grep -q ' INTERP ' <<<"$headers" && fail "has a program interpreter: not static"
grep -q '(NEEDED)' <<<"$dynamic" && fail "needs shared libraries"
grep -q ' GNU_RELRO ' <<<"$headers" || fail "no GNU_RELRO segment"
grep -Eq '\((FLAGS|FLAGS_1)\) .*\<(BIND_NOW|NOW)\>' <<<"$dynamic" || fail "not bound now (BIND_NOW)"
stack=$(grep ' GNU_STACK ' <<<"$headers") || fail "no GNU_STACK segment: the stack would execute"
[[ "$stack" =~ \ RWE\  ]] && fail "the stack executes: $stack"

symbols=$(nm "$program")
grep -q ' __stack_chk_fail$' <<<"$symbols" || fail "no stack protector (__stack_chk_fail) in the executable"
grep -Eq ' __[a-z]+_chk$' <<<"$symbols" || fail "no fortified libc call (__*_chk) in the executable"

# What was compiled here: the executable's own checks above would pass on the
# Debian libraries' protections alone.
mapfile -t libraries < <(find "$build" -name '*.a' | sort)
[ ${#libraries[@]} -gt 0 ] || fail "no static library in $build"
fortified=0
for library in "${libraries[@]}"; do
  name=${library#"$build"/}
  undefined=$(nm --undefined-only "$library" 2>/dev/null)
  grep -q ' __stack_chk_fail$' <<<"$undefined" || fail "$name: built without the stack protector"
  grep -Eq ' __[a-z]+_chk$' <<<"$undefined" && fortified=$((fortified + 1))
  if [ "$(uname -m)" = x86_64 ] && file -b "$program" | grep -q x86-64; then
    # Compiled C only: the TLS library's hand-written assembly (*.S) carries
    # no property note, and Debian's static libraries carry none either, so
    # the executable as a whole is not marked for CET in any case.
    members=$(ar t "$library" | grep '\.o$' | grep -vc '\.S\.o$' || true)
    protected=$(readelf -n "$library" | grep -c 'x86 feature: IBT, SHSTK' || true)
    [ "$protected" -ge "$members" ] ||
      fail "$name: $protected of $members compiled objects built with -fcf-protection"
  fi
done
[ "$fortified" -gt 0 ] || fail "no library built here calls a fortified libc function (_FORTIFY_SOURCE)"

# Two runs, each held while connecting to a server that never answers: the
# address where the executable is mapped must differ.
if [ "$(cat /proc/sys/kernel/randomize_va_space)" = 0 ]; then
  echo "address randomisation is off on this machine (randomize_va_space=0): not compared"
else
  python3 - "$program" <<'PY' || fail "the executable is loaded at the same address in every run"
import json, os, socket, subprocess, sys

program = sys.argv[1]
server = socket.create_server(("127.0.0.1", 0))
server.settimeout(30)
db_set = json.dumps({"type": "mysql", "name": "wiki", "mysql_user": "u", "mysql_pw": "p",
                     "mysql_host": "127.0.0.1", "mysql_port": str(server.getsockname()[1])})

def load_address():
    run = subprocess.Popen([program, "api_w_random", db_set],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        connection, _ = server.accept()  # it is running, and waits for a greeting
        real = os.path.realpath(program)
        with open(f"/proc/{run.pid}/maps") as maps:
            starts = [line.split("-")[0] for line in maps if line.rstrip().endswith(real)]
        connection.close()
        return starts[0]
    finally:
        run.kill()
        run.wait()

first, second = load_address(), load_address()
print(f"loaded at 0x{first}, then at 0x{second}")
sys.exit(0 if first != second else 1)
PY
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures hardening check(s) failed for $program"
  exit 1
fi
echo "$program: static PIE, RELRO, bound now, stack not executable; ${#libraries[@]} libraries built here protected"
