#!/usr/bin/python3
"""Fails when a source file depends on a header of a layer it must not see.

The layers and what each links come from the build (layers.json, which CMakeLists.txt writes
beside compile_commands.json): a layer sees itself and every layer it reaches through its links.
A unit test sits in the folder of its layer and sees what that layer sees; a fuzz harness or a
benchmark sees what the layer it exercises sees (the build's tools, and TOOLS), plus the helpers
of its own folder. With --architecture, the arrows drawn in that document must be the links.

What counts is what the compiler resolves, not how an #include is spelled ("scpi/x.h",
<scpi/x.h>, "../scpi/x.h", a macro): every source and every header of src/, sim/, fuzz/ and
bench/, each header on its own, goes through the compiler's dependency output (-MM) with the
flags compile_commands.json holds for it (or for a file of its folder), and each header it
reaches, directly or not, is charged to the layer whose folder holds it."""

import argparse
import concurrent.futures
import json
import os
import pathlib
import re
import shlex
import subprocess
import sys

# The layer each tool the build does not name exercises; the build links it with that layer
# alone. A file of fuzz/ or bench/ named neither here nor by the build may include no layer.
TOOLS = {
    "fuzz/check.h": "base",
    "fuzz/replay_main.cc": "base",
    "bench/memory_meter.h": "link",
    "bench/link_bench.cc": "link",
    "bench/line_bench.cc": "scpi",
    "bench/waveform_bench.cc": "scpi",
    "bench/loadgen/main.cc": "platform",
}
FOLDERS = ("src", "sim", "fuzz", "bench")
# What of a compile command bears on which header an #include resolves to.
VALUE_FLAGS = ("-I", "-iquote", "-isystem", "-idirafter", "-D", "-U", "-include")


def folder_of(rel: pathlib.PurePath) -> str | None:
    """The layer a file belongs to ("tool:fuzz" for the helpers of fuzz/), or None outside."""
    parts = rel.parts
    if parts[0] == "src" and len(parts) > 2:
        return parts[1]
    if parts[0] == "sim":
        return "sim"
    if parts[0] in ("fuzz", "bench"):
        return "tool:" + parts[0]
    return None


class layerGraph:
    """The layers of a build, what each may see, and the layer each tool exercises."""

    def __init__(self, graph: dict):
        self.uses = {layer: set(uses) for layer, uses in graph["layers"].items()}
        self.tools = dict(TOOLS, **graph.get("tools", {}))
        self.sees = {layer: self._reach(layer) for layer in self.uses}

    def _reach(self, layer: str) -> set[str]:
        seen, todo = {layer}, [layer]
        while todo:
            for used in self.uses.get(todo.pop(), ()):
                if used not in seen:
                    seen.add(used)
                    todo.append(used)
        return seen

    def links(self) -> set[tuple[str, str]]:
        """Every (layer, a layer it links directly)."""
        return {(layer, used) for layer, uses in self.uses.items() for used in uses}

    def allowed_for(self, rel: pathlib.PurePath) -> set[str] | None:
        """The layers a file may reach, or None when it belongs to no known layer."""
        layer = folder_of(rel)
        if layer is None:
            return None
        if layer.startswith("tool:"):
            under_test = self.tools.get(rel.as_posix())
            return (self.sees[under_test] if under_test else set()) | {layer}
        return self.sees.get(layer)


def load_graph(path: pathlib.Path) -> layerGraph:
    try:
        return layerGraph(json.loads(path.read_text(encoding="utf-8")))
    except (OSError, ValueError, KeyError) as e:
        raise SystemExit("check_layers: %s: %s" % (path, e))


# A drawn chain: "base ← text ← scpi", each layer using the one on its left.
CHAIN = re.compile(r"\w+(?: ← \w+)+")


def drawn_links(text: str) -> set[tuple[str, str]]:
    """The (layer, layer it uses) pairs the arrows of a document draw."""
    found = set()
    for chain in CHAIN.findall(text):
        names = chain.split(" ← ")
        found.update(zip(names[1:], names))
    return found


def drawing_differences(text: str, graph: layerGraph) -> list[str]:
    drawn, built = drawn_links(text), graph.links()
    if not drawn:
        return ["draws no layer graph (chains such as base ← text ← scpi)"]
    out = [f"draws {used} ← {layer}, which the build does not link" for layer, used in
           sorted(drawn - built)]
    out += [f"does not draw {used} ← {layer}, which the build links" for layer, used in
            sorted(built - drawn)]
    return out


def compile_flags(entry: dict) -> tuple[list[str], str]:
    """The compiler and the include-relevant flags of one compile_commands.json entry."""
    argv = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    kept, rest = [], iter(argv[1:])
    for arg in rest:
        if arg in VALUE_FLAGS:
            kept += [arg, next(rest, "")]
        elif arg.startswith(VALUE_FLAGS + ("-std=",)):
            kept.append(arg)
    return [argv[0]] + kept, entry["directory"]


class flagBook:
    """Flags for any file: its own entry, else one of its folder's, else one of src/'s (headers,
    and tools a build leaves out, such as the benchmarks of a sanitizer build)."""

    def __init__(self, root: pathlib.Path, database: pathlib.Path):
        self.byFile, self.byFolder = {}, {}
        for entry in json.loads(database.read_text(encoding="utf-8")):
            path = pathlib.Path(entry["directory"], entry["file"]).resolve()
            try:
                rel = path.relative_to(root)
            except ValueError:
                continue
            flags = compile_flags(entry)
            self.byFile[rel] = flags
            self.byFolder.setdefault(rel.parent, flags)
            self.byFolder.setdefault(pathlib.PurePath(rel.parts[0]), flags)
        if not self.byFile:
            raise SystemExit("check_layers: %s names no file of %s" % (database, root))

    def get(self, rel: pathlib.PurePath) -> tuple[list[str], str]:
        for key in (rel, rel.parent, pathlib.PurePath(rel.parts[0]), pathlib.PurePath("src")):
            found = self.byFile.get(key) or self.byFolder.get(key)
            if found:
                return found
        return next(iter(self.byFile.values()))


def dependencies(path: pathlib.Path, flags: tuple[list[str], str]) -> list[pathlib.Path]:
    """Every header the compiler reaches from path (not the system's), resolved."""
    argv, directory = flags
    p = subprocess.run(argv + ["-MM", "-MT", "x", "-x", "c++", str(path)], cwd=directory,
                       capture_output=True, text=True, timeout=120)
    if p.returncode != 0:
        first = (p.stderr.strip().splitlines() or ["exit %d" % p.returncode])[0]
        raise ValueError("its includes do not resolve: " + first)
    words = p.stdout.replace("\\\n", " ").split(":", 1)[1].split()
    return [pathlib.Path(directory, w).resolve() for w in words]


def check(root: pathlib.Path, rel: pathlib.PurePath, book: flagBook,
          graph: layerGraph) -> list[str]:
    allowed = graph.allowed_for(rel)
    if allowed is None:
        return [f"{rel}: not in a known layer"]
    try:
        deps = dependencies(root / rel, book.get(rel))
    except ValueError as e:
        return [f"{rel}: {e}"]
    found = []
    for dep in deps:
        try:
            target = dep.relative_to(root)
        except ValueError:
            continue  # outside the tree: a library's
        layer = folder_of(target)
        if layer is not None and layer not in allowed:
            found.append(f"{rel}: reaches {target} ({layer.removeprefix('tool:')}), "
                         f"which {folder_of(rel).removeprefix('tool:')} must not see")
    return found


def sources(root: pathlib.Path) -> list[pathlib.PurePath]:
    out = []
    for folder in FOLDERS:
        for path in (root / folder).rglob("*"):
            rel = path.relative_to(root)
            if path.suffix in (".cc", ".h") and "corpus" not in rel.parts[1:2]:
                out.append(rel)
    return sorted(out)


def violations(root: pathlib.Path, database: pathlib.Path, graph: layerGraph) -> list[str]:
    book = flagBook(root, database)
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        results = pool.map(lambda rel: check(root, rel, book, graph), sources(root))
        return [line for lines in results for line in lines]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("root", type=pathlib.Path, help="the source tree")
    parser.add_argument("database", type=pathlib.Path,
                        help="compile_commands.json of a build of that tree, with its layers.json")
    parser.add_argument("--architecture", type=pathlib.Path,
                        help="a document whose drawn arrows must be the build's links")
    args = parser.parse_args()
    database = args.database.resolve()
    graph = load_graph(database.parent / "layers.json")
    found = violations(args.root.resolve(), database, graph)
    if args.architecture:
        text = args.architecture.read_text(encoding="utf-8")
        found += [f"{args.architecture.name}: {line}" for line in drawing_differences(text, graph)]
    for line in found:
        print(line, file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
