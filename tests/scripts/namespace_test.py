"""All of the project's code is in the namespace sensor_helper: every object the
build compiles from the project's C++ sources (generated ones included) defines
its global symbols there. The only global definitions allowed are each
program's main and the C entry points a tool looks up by name (libFuzzer's,
a sanitizer's settings hooks). Weak symbols (inline functions, template
instances) are left out: every object that uses one may define it."""
import os
import re
import subprocess
import sys

import harness

build, source = harness.dirs()

GLOBAL_ALLOWED = re.compile(r"^(main|LLVMFuzzer\w+|__(asan|lsan|ubsan|tsan|msan)_default_\w+)$")
# Code, data, zero-filled data, read-only data: definitions the object makes.
STRONG = {"T", "D", "B", "R"}
# What nm -C puts before the entity a compiler-made symbol belongs to.
MADE_FOR = re.compile(r"^((vtable|VTT|typeinfo|typeinfo name|guard variable|construction vtable) for |"
                      r"((non-)?virtual|covariant return) thunk to )")
# A specialisation of another library's template for one of the project's types.
SPECIALISED = re.compile(r"^(std|nlohmann|testing|benchmark|asio)::[\w:]*<[^(]*\bsensor_helper::")
# AddressSanitizer's one-definition-rule indicator of a global variable: the
# variable's mangled name behind a prefix, so nm leaves it mangled.
ODR_INDICATOR = re.compile(r"^__odr_asan[._](.*)$")


def violations(lines):
    """The strong global definitions outside sensor_helper, from the lines of
    `nm -A -C --defined-only -g` ("object:address type name")."""
    wrong = []
    for line in lines:
        where, _, rest = line.partition(":")
        fields = rest.split(" ", 2)
        if len(fields) != 3 or fields[1] not in STRONG:
            continue
        name = MADE_FOR.sub("", fields[2])
        indicator = ODR_INDICATOR.match(name)
        if indicator:
            if indicator.group(1).startswith("_ZN13sensor_helper"):
                continue
            name = indicator.group(1)
        if GLOBAL_ALLOWED.match(name) or name.startswith("sensor_helper::") or SPECIALISED.match(name):
            continue
        wrong.append((where, fields[2]))
    return wrong


# The check itself: what it lets through and what it catches.
for line, expect in [
    ("a.o:0000000000000000 T main", 0),
    ("a.o:0000000000000000 T LLVMFuzzerTestOneInput", 0),
    ("a.o:0000000000000000 T __asan_default_options", 0),
    ("a.o:0000000000000010 T sensor_helper::host::readFile(std::string const&)", 0),
    ("a.o:0000000000000000 R typeinfo for sensor_helper::HelperService", 0),
    ("a.o:0000000000000000 T std::hash<sensor_helper::sim::Key>::operator()(sensor_helper::sim::Key "
     "const&) const", 0),
    ("a.o:0000000000000000 T non-virtual thunk to sensor_helper::sim::ConstantSMC::read(unsigned "
     "int)", 0),
    ("a.o:0000000000000000 W readFile(std::string const&)", 0),
    ("a.o:0000000000000000 t localHelper()", 0),
    ("a.o:0000000000000010 T readFile(std::string const&)", 1),
    ("a.o:0000000000000000 T host::readFile(sensor_helper::Bytes const&)", 1),
    ("a.o:0000000000000000 D kDefaultMachine", 1),
    ("a.o:0000000000000000 B service", 1),
    ("a.o:0000000000000000 R typeinfo for HelperService", 1),
    ("a.o:0000000000000000 T non-virtual thunk to ConstantSMC::read(unsigned int)", 1),
    ("a.o:0000000000000000 T run(int, char**)", 1),
    ("a.o:0000000000000000 B __odr_asan._ZN13sensor_helper4host7kLimitE", 0),
    ("a.o:0000000000000000 B __odr_asan.kDefaultMachine", 1),
    ("a.o:0000000000000000 B __odr_asan._ZN4host7kLimitE", 1),
]:
    if len(violations([line])) != expect:
        sys.exit(f"namespace check misjudges {line!r}")

objects = []
for folder, _, names in os.walk(build):
    objects += [os.path.join(folder, n) for n in names if n.endswith(".cc.o")]
if not objects:
    sys.exit(f"no objects of C++ sources in {build}: build it first")
listed = subprocess.run(["nm", "-A", "-C", "--defined-only", "-g"] + sorted(objects),
                        capture_output=True, text=True, check=True).stdout.splitlines()
wrong = violations(listed)
for where, name in wrong:
    print(f"{os.path.relpath(where, build)} defines {name} outside the namespace sensor_helper",
          file=sys.stderr)
if wrong:
    sys.exit(1)
print(f"{len(objects)} objects define their global symbols in sensor_helper (or are entry points)")
