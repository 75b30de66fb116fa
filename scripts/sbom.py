#!/usr/bin/env python3
"""Writes the SPDX 2.3 bill of materials of one static wiki_query executable.

What is inside comes from the build, not from a list kept by hand:
  - the linker's map (BUILD/wiki_query.map) names every archive and object
    that gave code to the executable; each one outside the build folder is
    looked up in the package database (dpkg -S, dpkg-query) for the package
    and version it came from, and its licence is read from the package's
    machine-readable copyright file;
  - each third_party/*/VENDORED file describes a library built from source.

usage: scripts/sbom.py EXECUTABLE LINK_MAP SOURCE_DIR BUILD_DIR OUTPUT
The document is dated by scripts/source_date.sh (SOURCE_DATE_EPOCH, else the commit's time).
"""

import datetime
import hashlib
import json
import os
import re
import subprocess
import sys
from pathlib import Path

# Packages whose copyright file is prose, not machine-readable: their
# licence as SPDX names it, checked against licenses/*.copyright.
# The cross-compilers' copies (for arm64) come from their own source packages.
PROSE_COPYRIGHT_LICENCES = {
    "glibc": "LGPL-2.1-or-later",
    "cross-toolchain-base": "LGPL-2.1-or-later",
    "gcc-12": "GPL-3.0-or-later WITH GCC-exception-3.1",
    "gcc-12-cross": "GPL-3.0-or-later WITH GCC-exception-3.1",
}
DEBIAN_TO_SPDX = {
    "public-domain": "LicenseRef-public-domain",
    "Expat": "MIT",
    "Zlib": "Zlib",
    "Apache-2.0": "Apache-2.0",
}


def run(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def inputs_from_link_map(link_map, build_dir):
    """Archives that gave members, and objects loaded whole, as the map lists them
    (relative paths are the build folder's, where the link ran)."""
    archives, objects = set(), set()
    text = Path(link_map).read_text()
    included = re.split(r"^(?:Discarded input sections|Memory Configuration)",
                        text.split("Archive member included", 1)[-1], maxsplit=1, flags=re.MULTILINE)[0]
    for line in included.splitlines():
        match = re.match(r"^(\S+\.a)\(", line)
        if match:
            archives.add(os.path.normpath(os.path.join(build_dir, match.group(1))))
    for match in re.finditer(r"^LOAD (\S+\.o)$", text, re.MULTILINE):
        objects.add(os.path.normpath(os.path.join(build_dir, match.group(1))))
    if not archives:
        sys.exit(f"{link_map}: no archive member listed: not a linker map")
    return archives | objects


def owners(paths):
    """The Debian package that installed each path, where one did: one dpkg -S for all."""
    result = subprocess.run(["dpkg", "-S", *paths], capture_output=True, text=True)
    found = {}
    for line in result.stdout.splitlines():
        owner, separator, path = line.partition(": ")
        if separator and path in paths:
            if ", " in owner:
                sys.exit(f"{path} belongs to several packages: {owner}")
            found[path] = owner  # with its architecture where several are installed: libssl-dev:amd64
    return found


def owning_packages(paths):
    """Each path's package, looked up as the linker named it, else as its real path."""
    found = owners(paths)
    unknown = {os.path.realpath(p): p for p in paths if p not in found}
    if unknown:
        for real, owner in owners(list(unknown)).items():
            found[unknown[real]] = owner
    return found


def debian_licence(package, source):
    """The licence of the package's main files as an SPDX expression."""
    copyright_file = Path("/usr/share/doc") / package / "copyright"
    text = copyright_file.read_text(errors="replace")
    if text.startswith("Format:"):
        for paragraph in re.split(r"\n\s*\n", text):
            if re.search(r"^Files: \*\s*$", paragraph, re.MULTILINE):
                match = re.search(r"^License: *(.+)$", paragraph, re.MULTILINE)
                if match:
                    return spdx_expression(match.group(1).strip())
    if source in PROSE_COPYRIGHT_LICENCES:
        return PROSE_COPYRIGHT_LICENCES[source]
    sys.exit(f"{copyright_file}: no machine-readable licence; name it in PROSE_COPYRIGHT_LICENCES")


def spdx_expression(debian):
    """Debian's short names (LGPL-3+ or GPL-2+) as SPDX's (LGPL-3.0-or-later OR ...)."""
    terms = []
    for word in debian.split():
        if word.lower() in ("or", "and"):
            terms.append(word.upper())
            continue
        match = re.fullmatch(r"((?:L|A)?GPL)-(\d)(?:\.(\d))?(\+?)", word)
        if match:
            family, major, minor, later = match.groups()
            terms.append(f"{family}-{major}.{minor or 0}-{'or-later' if later else 'only'}")
        elif word in DEBIAN_TO_SPDX:
            terms.append(DEBIAN_TO_SPDX[word])
        else:
            sys.exit(f"no SPDX name known for the Debian licence name {word!r}")
    return " ".join(terms)


def upstream_version(debian_version):
    """1:1.2.13.dfsg-1+deb12u1 -> 1.2.13: no epoch, revision or repack mark."""
    version = debian_version.split(":", 1)[-1].rsplit("-", 1)[0]
    return re.sub(r"[.+~](dfsg|ds)\d*$", "", version)


def upstream_name(package):
    """The project's name as the package's copyright file gives it, else the package's."""
    copyright_file = Path("/usr/share/doc") / package / "copyright"
    match = re.search(r"^Upstream-Name: *(.+)$", copyright_file.read_text(errors="replace"), re.MULTILINE)
    return match.group(1).strip() if match else package


def debian_components(inputs, build_dir):
    # Our code and the vendored libraries are built in the build folder: see VENDORED.
    system_inputs = sorted(p for p in inputs if not Path(p).resolve().is_relative_to(build_dir))
    owner_of = owning_packages(system_inputs)
    packages = {}
    for path in system_inputs:
        if path not in owner_of:
            sys.exit(f"{path} went into the executable, but no package installed it")
        packages.setdefault(owner_of[path], []).append(path)
    components = []
    for package, paths in sorted(packages.items()):
        fields = run("dpkg-query", "-W", "-f=${Version}\t${source:Package}\t${source:Version}\t${Architecture}",
                     package).split("\t")
        version, source, source_version, architecture = fields
        package = package.split(":", 1)[0]
        components.append({
            "id": spdx_id(package),
            "name": upstream_name(package),
            "version": upstream_version(version),
            "license": debian_licence(package, source),
            "origin": f"Debian 12 package {package} {version} ({architecture}; source package "
                      f"{source} {source_version}), linked from "
                      + ", ".join(os.path.basename(p) for p in paths),
            "purl": f"pkg:deb/debian/{package}@{version}?arch={architecture}&distro=debian-12",
            "url": "NOASSERTION",
        })
    return components


def vendored_components(source_dir):
    components = []
    for vendored in sorted(Path(source_dir).glob("third_party/*/VENDORED")):
        fields = {}
        for line in vendored.read_text().splitlines():
            key, separator, value = line.partition(":")
            if separator:
                fields[key.strip()] = value.strip()
        missing = {"name", "version", "license", "origin"} - fields.keys()
        if missing:
            sys.exit(f"{vendored}: lacks {', '.join(sorted(missing))}")
        components.append({
            "id": spdx_id(fields["name"]),
            "name": fields["name"],
            "version": fields["version"],
            "license": fields["license"],
            "origin": f"{fields['origin']}; built from source ({vendored.parent.name}/)",
            "purl": None,
            "url": fields.get("url", "NOASSERTION"),
        })
    if not components:
        sys.exit(f"{source_dir}: no third_party/*/VENDORED file")
    return components


def spdx_id(name):
    return "SPDXRef-" + re.sub(r"[^A-Za-z0-9.-]+", "-", name).strip("-")


def spdx_package(component):
    package = {
        "SPDXID": component["id"],
        "name": component["name"],
        "versionInfo": component["version"],
        "downloadLocation": component["url"],
        "filesAnalyzed": False,
        "licenseConcluded": component["license"],
        "licenseDeclared": component["license"],
        "copyrightText": "NOASSERTION",
        "sourceInfo": component["origin"],
    }
    if component["purl"]:
        package["externalRefs"] = [{"referenceCategory": "PACKAGE-MANAGER",
                                    "referenceType": "purl",
                                    "referenceLocator": component["purl"]}]
    return package


def creation_time(source_dir):
    # SOURCE_DATE_EPOCH, the date git archive stamped in, or the history;
    # the script says on standard error why it has none.
    script = Path(__file__).resolve().parent / "source_date.sh"
    epoch = subprocess.run([script, source_dir], check=True, stdout=subprocess.PIPE, text=True).stdout
    moment = datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc)
    return moment.strftime("%Y-%m-%dT%H:%M:%SZ")


def program_version(executable):
    # The first line of --version: "wiki_query VERSION". A cross-built
    # executable runs through the emulator named in WIKI_EMULATOR.
    emulator = os.environ.get("WIKI_EMULATOR", "").split()
    first = run(*emulator, executable, "--version").splitlines()[0].split()
    return first[1]


def main():
    if len(sys.argv) != 6:
        sys.exit(__doc__)
    executable, link_map, source_dir, build_dir, output = sys.argv[1:]
    build_dir = Path(build_dir).resolve()
    digest = hashlib.sha256(Path(executable).read_bytes()).hexdigest()
    version = program_version(executable)
    name = Path(output).name.removesuffix(".spdx.json")

    program = {
        "id": spdx_id("wiki_query"),
        "name": "wiki_query",
        "version": version,
        "license": "MIT",
        "origin": "this source tree (the project's own code)",
        "purl": None,
        "url": "NOASSERTION",
    }
    components = vendored_components(source_dir) + debian_components(inputs_from_link_map(link_map, build_dir), build_dir)
    top = spdx_package(program)
    top["checksums"] = [{"algorithm": "SHA256", "checksumValue": digest}]
    top["copyrightText"] = "Copyright (c) 2026 the wiki_query authors"
    packages = [top] + [spdx_package(c) for c in components]
    ids = [p["SPDXID"] for p in packages]
    if len(set(ids)) != len(ids):
        sys.exit("two components share an SPDX identifier")

    document = {
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": "SPDXRef-DOCUMENT",
        "name": name,
        "documentNamespace": f"https://spdx.org/spdxdocs/{name}-{digest}",
        "creationInfo": {"created": creation_time(source_dir),
                         "creators": ["Tool: wiki_query scripts/sbom.py"]},
        "packages": packages,
        "relationships": [{"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES",
                           "relatedSpdxElement": top["SPDXID"]}]
        + [{"spdxElementId": top["SPDXID"], "relationshipType": "STATIC_LINK",
            "relatedSpdxElement": package_id} for package_id in ids[1:]],
    }
    if any("LicenseRef-public-domain" in c["license"] for c in components):
        document["hasExtractedLicensingInfos"] = [{
            "licenseId": "LicenseRef-public-domain",
            "name": "public domain",
            "extractedText": "The authors have dedicated the code to the public domain.",
        }]
    Path(output).write_text(json.dumps(document, indent=2, ensure_ascii=False) + "\n")


if __name__ == "__main__":
    main()
