"""`sensorctl metrics` read back by a real Prometheus text-format parser, and
`sensorctl watch --json` read as JSON Lines, both compared with the document
the helper prints for the same machine."""
import json
import math

from prometheus_client.parser import text_string_to_metric_families

import harness

build, source = harness.dirs()
with harness.Scratch(build, source, "metrics") as s:
    s.sign()
    s.start_helper()
    done = s.run([s.program("sensorctl"), "metrics"])
    assert done.returncode == 0, done.stderr
    printed = json.loads(s.run([s.program("sensor-helper"), "--print"]).stdout)
    # watch --json: JSON Lines, one compact document per refresh.
    lines = s.run([s.program("sensorctl"), "watch", "--json", "--count", "3", "--interval", "0.05"])
    assert lines.returncode == 0, lines.stderr
    documents = lines.stdout.split("\n")
    assert len(documents) == 4 and documents[3] == "", lines.stdout
    for document in documents[:3]:
        assert json.loads(document) == printed and ": " not in document, document

families = {f.name: f for f in text_string_to_metric_families(done.stdout)}
for family in families.values():
    assert family.type == "gauge", family
    assert family.documentation, family


def samples(name):
    return [(dict(x.labels), x.value) for x in families[name].samples]


temperatures = samples("sensor_helper_temperature_celsius")
assert temperatures, families
assert len(temperatures) == len(printed["sensors"])
for (labels, value), sensor in zip(temperatures, printed["sensors"]):
    assert labels == {"name": sensor["name"], "kind": sensor["kind"]}, labels
    assert math.isclose(value, sensor["celsius"], rel_tol=0, abs_tol=0), (value, sensor)
for family, member in (("sensor_helper_fan_speed_rpm", "rpm"), ("sensor_helper_fan_min_rpm", "minRPM"),
                       ("sensor_helper_fan_max_rpm", "maxRPM"),
                       ("sensor_helper_fan_target_rpm", "targetRPM")):
    got = samples(family)
    assert got == [({"fan": str(f["index"])}, f[member]) for f in printed["fans"]], (family, got)
power = dict((labels["source"], value) for labels, value in samples("sensor_helper_power_watts"))
assert power == {k: v for k, v in printed["power"].items() if v is not None}, power
info = samples("sensor_helper_info")
assert info == [({"helper_version": printed["helperVersion"],
                  "protocol_version": str(printed["protocolVersion"])}, 1.0)], info
print(f"{len(families)} families, {sum(len(f.samples) for f in families.values())} samples parsed")
