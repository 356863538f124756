"""The layer check on fixture trees: every spelling of an include that reaches up or sideways
fails it, the clean tree passes; and an upward call in the real tree fails to link."""

import json
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import check_layers  # noqa: E402

CLEAN = {
    "src/base/bytes.h": "#pragma once\nint baseValue();\n",
    "src/base/bytes.cc": '#include "base/bytes.h"\nint baseValue() { return 1; }\n',
    "src/scpi/reply.h": '#pragma once\n#include "base/bytes.h"\nint replyValue();\n',
    "src/scpi/reply.cc": '#include "scpi/reply.h"\nint replyValue() { return baseValue(); }\n',
    "src/link/link.h": '#pragma once\n#include "base/bytes.h"\n',
    "src/link/link.cc": '#include "link/link.h"\n',
    "sim/main.cc": '#include "base/bytes.h"\n',
    "fuzz/check.h": "#pragma once\n",
    "fuzz/fuzz_link.cc": '#include "check.h"\n#include "link/link.h"\n',
    "bench/helper.cc": "int helper();\n",
}

# (name, file, its text): each reaches a layer it must not see.
FORBIDDEN = [
    ("quoted", "src/link/link.cc", '#include "scpi/reply.h"\n'),
    ("angle brackets", "src/link/link.cc", "#include <scpi/reply.h>\n"),
    ("relative", "src/link/link.cc", '#include "../scpi/reply.h"\n'),
    ("from the root", "src/link/link.cc", '#include "../../src/scpi/reply.h"\n'),
    ("through a macro", "src/link/link.cc", "#define REPLY <scpi/reply.h>\n#include REPLY\n"),
    ("in a header nobody includes", "src/link/extra.h", '#pragma once\n#include "scpi/reply.h"\n'),
    ("through a header", "src/link/link.cc", '#include "link/extra.h"\n'),
    ("sideways", "src/text/number.cc", '#include "link/link.h"\n'),
    ("the simulator", "sim/main.cc", '#include "link/link.h"\n'),
    ("a harness above its layer", "fuzz/fuzz_link.cc", '#include "scpi/reply.h"\n'),
    ("an unnamed tool", "bench/helper.cc", '#include "base/bytes.h"\n'),
    ("an unknown layer", "src/extra/thing.cc", '#include "base/bytes.h"\n'),
]
EXTRA = {"src/link/extra.h": '#pragma once\n#include "scpi/reply.h"\n'}
# The fixture's layers, as a build's layers.json gives them.
GRAPH = check_layers.layerGraph({
    "layers": {"base": [], "text": ["base"], "link": ["base"], "scpi": ["link", "text"],
               "sim": ["base"]},
    "tools": {"fuzz/fuzz_link.cc": "link"},
})


def tree(tmp_path, files):
    for rel, text in files.items():
        (tmp_path / rel).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / rel).write_text(text)
    commands = [{"directory": str(tmp_path), "file": rel,
                 "command": "c++ -std=c++23 -I%s/src -c %s" % (tmp_path, rel)}
                for rel in files if rel.endswith(".cc") and not rel.startswith("bench/")]
    database = tmp_path / "compile_commands.json"
    database.write_text(json.dumps(commands))
    return check_layers.violations(tmp_path, database, GRAPH)


def test_clean_tree_passes(tmp_path):
    assert tree(tmp_path, CLEAN) == []


@pytest.mark.parametrize("name,rel,text", FORBIDDEN, ids=[c[0] for c in FORBIDDEN])
def test_each_spelling_of_a_forbidden_include_fails(tmp_path, name, rel, text):
    files = dict(CLEAN)
    if name == "through a header":
        files.update(EXTRA)
    files[rel] = text
    found = tree(tmp_path, files)
    assert found, name
    # The file that reaches too far is named, whichever file spells it.
    culprit = "src/link/extra.h" if name == "through a header" else rel
    assert any(line.startswith(culprit + ":") for line in found), found


DRAWING = """
    base ← text ← scpi
    base ← link ← scpi        base ← sim
"""


@pytest.mark.parametrize("name,drawing,want", [
    ("as built", DRAWING, []),
    ("an arrow missing", DRAWING.replace(" ← scpi\n", "\n", 1),
     ["does not draw text ← scpi, which the build links"]),
    ("an arrow too many", DRAWING + "    text ← sim\n",
     ["draws text ← sim, which the build does not link"]),
    ("no drawing", "prose only", ["draws no layer graph (chains such as base ← text ← scpi)"]),
])
def test_the_drawing_must_be_the_build_links(name, drawing, want):
    assert check_layers.drawing_differences(drawing, GRAPH) == want, name


def test_upward_call_fails_to_link(tmp_path):
    """The build's claim, on a copy of the real tree: a call from link into scpi compiles, and the
    bridge would link it, but link's tests, linked with link alone, do not."""
    source = os.environ.get("HALVREN_SOURCE")
    build = os.environ.get("HALVREN_BUILD")
    if not source or not build:
        pytest.skip("needs HALVREN_SOURCE and HALVREN_BUILD (ctest sets them)")
    cache = pathlib.Path(build, "CMakeCache.txt").read_text(encoding="utf-8")
    if re.search(r"^HALVREN_SANITIZE:STRING=.+$", cache, re.M):
        pytest.skip("the link does not depend on the sanitizers: checked in the plain build")
    copy = tmp_path / "src"
    ignore = shutil.ignore_patterns(".git", "build*", "corpus*", "__pycache__", "docs")
    shutil.copytree(source, copy, ignore=ignore)
    with open(copy / "src/link/link.cc", "a", encoding="utf-8") as f:
        f.write('#include "scpi/reply.h"\nnamespace halvren {\nbytes upwardCall();\n'
                'bytes upwardCall() { return text("up"); }\n}  // namespace halvren\n')
    out = tmp_path / "build"
    # Without link-time optimisation, which drops the unused function before its call is
    # resolved: the layering is the sources', whatever the build makes of them.
    subprocess.run(["cmake", "-S", str(copy), "-B", str(out), "-G", "Ninja", "-DHALVREN_BENCH=OFF",
                    "-DHALVREN_LTO=OFF"],
                   check=True, capture_output=True, timeout=300)
    p = subprocess.run(["cmake", "--build", str(out), "--target", "halvren-unit-link"],
                       capture_output=True, text=True, timeout=1200)
    assert p.returncode != 0
    assert re.search(r"link\.cc.*undefined reference to `halvren::text\(", p.stdout), p.stdout[-3000:]
