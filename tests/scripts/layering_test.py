"""The include graph of the project's own sources: a folder includes its own
headers and those of folders in lower layers only, so no include goes up and
no two folders include each other. Tests, benchmarks, fuzz targets and the
headers only tests use may reach anywhere."""
import os
import re
import subprocess
import sys

import harness

build, source = harness.dirs()

# Lowest first. A new folder takes its place here.
LAYERS = [
    ["json"],
    ["contract"],
    ["platform"],
    ["platform/linux", "platform/sim", "platform/applesmc", "sensing", "client"],
    ["platform/linux/codesign", "helper"],
    ["platform/linux/ipc"],
    ["platform/default", "simulation"],
]
LAYER = {folder: rank for rank, folders in enumerate(LAYERS) for folder in folders}
TEST_ONLY = re.compile(r"(^(tests|bench|fuzz)/|_test\.cc$|_test_peer\.h$|/test_[a-z_]+\.h$)")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def violations(files):
    """The includes that break the layering, as (file, included) pairs, and
    the folders that have no layer."""
    wrong, unplaced = [], set()
    for path, text in files:
        folder = os.path.dirname(path)
        if folder not in LAYER:
            unplaced.add(folder)
            continue
        for included in INCLUDE.findall(text):
            target = os.path.dirname(included)
            if target == folder:
                continue
            if target not in LAYER:
                unplaced.add(target)
            elif LAYER[target] >= LAYER[folder]:
                wrong.append((path, included))
    return wrong, unplaced


# The check itself catches an include that goes up, one between folders of
# one layer, and a folder without a layer.
for case, expect in [
    ([("json/a.cc", '#include "contract/b.h"\n')], 1),
    ([("platform/sim/a.cc", '#include "platform/linux/read_file.h"\n')], 1),
    ([("platform/linux/a.cc", '#include "platform/linux/ipc/socket_xpc.h"\n')], 1),
    ([("platform/default/a.cc", '#include "platform/sim/machine_profile.h"\n')], 0),
    ([("elsewhere/a.cc", '#include "json/json_document.h"\n')], 1),
]:
    wrong, unplaced = violations(case)
    if len(wrong) + len(unplaced) != expect:
        sys.exit(f"layering check misjudges {case}: {wrong} {unplaced}")

listed = subprocess.run(["git", "-C", source, "ls-files", "*.h", "*.cc"], capture_output=True,
                        text=True, check=True).stdout.split()
files = []
for path in listed:
    if TEST_ONLY.search(path) or not os.path.exists(os.path.join(source, path)):
        continue
    with open(os.path.join(source, path), encoding="utf-8") as f:
        files.append((path, f.read()))
wrong, unplaced = violations(files)
for path, included in wrong:
    print(f"{path} includes {included}: not from a lower layer", file=sys.stderr)
for folder in sorted(unplaced):
    print(f"{folder}/ has no layer in {__file__}", file=sys.stderr)
if wrong or unplaced:
    sys.exit(1)
print(f"{len(files)} sources include only from their own folder or lower layers")
