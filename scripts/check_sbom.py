#!/usr/bin/env python3
"""Checks a bill of materials (scripts/sbom.py) against its executable.

The document must describe that very file (its SHA-256), give each component
a version, a licence and an origin, and name every library that
`wiki_query --version` prints with the same version. --version may print
fewer digits than the package has (nettle 3.8 for 3.8.1): a version agrees
when it is the document's or a leading part of it that ends at a dot.

usage: scripts/check_sbom.py EXECUTABLE SBOM_JSON
       scripts/check_sbom.py --from-build BUILD_DIR
         (writes BUILD_DIR/wiki_query.spdx.json with scripts/sbom.py first)
A cross-built executable runs through the emulator named in WIKI_EMULATOR.
"""

import hashlib
import json
import os
import re
import subprocess
import sys
from pathlib import Path


def normalised(name):
    return re.sub(r"[^a-z0-9]", "", name.lower())


def version_lines(executable):
    """(name, version) per --version line: the words before the first one that starts with a digit."""
    emulator = os.environ.get("WIKI_EMULATOR", "").split()
    text = subprocess.run([*emulator, executable, "--version"], check=True,
                          capture_output=True, text=True).stdout
    entries = []
    for line in text.splitlines():
        words = line.split()
        position = next((i for i, word in enumerate(words) if word[0].isdigit()), None)
        if not position:
            raise SystemExit(f"--version line without a name and a version: {line!r}")
        entries.append((" ".join(words[:position]), words[position]))
    return entries


def agrees(printed, documented):
    return documented == printed or documented.startswith(printed + ".")


def problems(executable, document):
    found = []
    if document.get("spdxVersion") != "SPDX-2.3" or document.get("dataLicense") != "CC0-1.0":
        found.append("not an SPDX 2.3 document")
    packages = document.get("packages", [])
    for package in packages:
        for field in ("name", "versionInfo", "licenseDeclared", "sourceInfo"):
            if package.get(field) in (None, "", "NOASSERTION"):
                found.append(f"{package.get('name', '?')}: no {field}")
    described = [r["relatedSpdxElement"] for r in document.get("relationships", [])
                 if r.get("relationshipType") == "DESCRIBES"]
    top = next((p for p in packages if p["SPDXID"] in described), None)
    digest = hashlib.sha256(Path(executable).read_bytes()).hexdigest()
    if top is None or {"algorithm": "SHA256", "checksumValue": digest} not in top.get("checksums", []):
        found.append(f"the document does not describe {executable} (SHA-256 {digest})")

    for name, version in version_lines(executable):
        matches = [p for p in packages
                   if normalised(p["name"]).startswith(normalised(name))
                   or normalised(name).startswith(normalised(p["name"]))]
        if not matches:
            found.append(f"--version prints {name} {version}; the document has no {name}")
        elif not any(agrees(version, p["versionInfo"]) for p in matches):
            listed = ", ".join(f"{p['name']} {p['versionInfo']}" for p in matches)
            found.append(f"--version prints {name} {version}; the document lists {listed}")
    return found


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    executable, sbom = sys.argv[1:]
    if executable == "--from-build":
        build = Path(sbom).resolve()
        executable, sbom = build / "wiki_query", build / "wiki_query.spdx.json"
        source = Path(__file__).resolve().parent.parent
        if subprocess.run([source / "scripts" / "sbom.py", executable, build / "wiki_query.map",
                           source, build, sbom]).returncode != 0:
            sys.exit("scripts/sbom.py failed")
    found = problems(executable, json.loads(Path(sbom).read_text()))
    for problem in found:
        print(f"FAIL: {problem}")
    if found:
        sys.exit(1)
    print(f"{sbom}: describes {executable}, and agrees with its --version")


if __name__ == "__main__":
    main()
