#!/usr/bin/python3
"""Fails when a source file includes a header of a layer it must not see.

Data flows one way: bridge -> scpi -> debug -> base, scpi -> text -> base, bridge -> platform ->
base. Only bridge touches platform; the simulator sees base and platform and nothing of the
bridge's upper layers. Tests and fuzzers may include what the layer under test may include,
plus the layer itself."""

import argparse
import pathlib
import re
import sys

ALLOWED = {
    "base": {"base"},
    "platform": {"base", "platform"},
    "text": {"base", "text"},
    "debug": {"base", "debug"},
    "scpi": {"base", "text", "debug", "scpi"},
    "bridge": {"base", "platform", "text", "debug", "scpi", "bridge"},
    "sim": {"base", "platform"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/[^"]+"', re.M)


def layer_of(path: pathlib.Path, root: pathlib.Path) -> str | None:
    parts = path.relative_to(root).parts
    if parts[0] == "src" and len(parts) > 2:
        return parts[1]
    if parts[0] == "sim":
        return "sim"
    return None


def violations(root: pathlib.Path) -> list[str]:
    found = []
    for path in sorted([*root.glob("src/*/*"), *root.glob("sim/*")]):
        if path.suffix not in (".cc", ".h"):
            continue
        layer = layer_of(path, root)
        if layer not in ALLOWED:
            found.append(f"{path.relative_to(root)}: not in a known layer")
            continue
        text = path.read_text(encoding="utf-8")
        for match in INCLUDE.finditer(text):
            target = match.group(1)
            if target not in ALLOWED[layer]:
                line = text.count("\n", 0, match.start()) + 1
                found.append(f"{path.relative_to(root)}:{line}: {layer} includes {target}/")
    return found


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("root", type=pathlib.Path, help="the source tree")
    args = parser.parse_args()
    found = violations(args.root.resolve())
    for line in found:
        print(line, file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
