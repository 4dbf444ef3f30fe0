"""doc/snapshot.schema.json checked with a real validator: every golden
document and the helper's live reply pass; documents that break one rule of
the reader each fail, and the schema agrees with `sensorctl check` on all."""
import copy
import glob
import json
import os

import jsonschema

import harness

build, source = harness.dirs()
schema = json.load(open(os.path.join(source, "doc/snapshot.schema.json")))
jsonschema.Draft202012Validator.check_schema(schema)
validator = jsonschema.Draft202012Validator(schema)

goldens = sorted(glob.glob(os.path.join(source, "tests/golden/*.json")))
assert goldens, "no golden documents"
documents = {os.path.basename(p): json.load(open(p)) for p in goldens}

with harness.Scratch(build, source, "schema") as s:
    s.sign()
    s.start_helper()
    live = s.run([s.program("sensorctl"), "--json"])
    assert live.returncode == 0, live.stderr
    documents["live reply"] = json.loads(live.stdout)

    base = documents["default.json"]

    def broken(change):
        d = copy.deepcopy(base)
        change(d)
        return d

    bad = {
        "kind not one of five": broken(lambda d: d["sensors"][0].update(kind="CPU")),
        "celsius missing": broken(lambda d: d["sensors"][0].pop("celsius")),
        "celsius a string": broken(lambda d: d["sensors"][0].update(celsius="50")),
        "protocolVersion not whole": broken(lambda d: d.update(protocolVersion=1.5)),
        "protocolVersion of a later protocol": broken(lambda d: d.update(protocolVersion=2)),
        "protocolVersion 0": broken(lambda d: d.update(protocolVersion=0)),
        "protocolVersion past 64 bits": broken(lambda d: d.update(protocolVersion=2**63)),
        "helperVersion a number": broken(lambda d: d.update(helperVersion=1)),
        "fan index a string": broken(lambda d: d["fans"][0].update(index="0")),
        "targetRPM missing": broken(lambda d: d["fans"][0].pop("targetRPM")),
        "power missing": broken(lambda d: d.pop("power")),
        "power a string": broken(lambda d: d["power"].update(system="5 W")),
        "sensors not an array": broken(lambda d: d.update(sensors={})),
        "not an object": [base],
    }
    good = {
        "unknown members": broken(lambda d: (d.update(extra=1), d["sensors"][0].update(extra=2))),
        "power members null or absent": broken(lambda d: d.update(power={"system": None})),
        "whole number spelled 2.0": broken(lambda d: d["fans"][0].update(index=2.0)),
        "protocolVersion spelled 1.0": broken(lambda d: d.update(protocolVersion=1.0)),
    }

    def reader_accepts(document):
        path = os.path.join(s.root, "document.json")
        with open(path, "w") as f:
            json.dump(document, f)
        return s.run([s.program("sensorctl"), "check", path]).returncode == 0

    for name, document in {**documents, **good}.items():
        errors = [e.message for e in validator.iter_errors(document)]
        assert not errors, (name, errors)
        assert reader_accepts(document), name
    for name, document in bad.items():
        assert not validator.is_valid(document), f"the schema lets through: {name}"
        assert not reader_accepts(document), f"the reader lets through: {name}"
print(f"{len(documents) + len(good)} documents valid, {len(bad)} broken ones refused")
