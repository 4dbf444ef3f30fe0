#!/usr/bin/env python3
"""Builds machines/default.json, the simulated Mac compiled into the helper.

It starts from a real SMC dump (a 13-inch laptop: CPU cores, battery and storage
keys, one fan, system power) and adds what that machine lacks so that every
reading group is exercised: a second fan reporting in "flt " as newer machines
do, two GPU keys, adapter power, and HID temperature services (two NAND
channels, a battery gauge, and services the helper must pass over).

usage: scripts/make_default_machine.py SMC_DUMP.json > machines/default.json
(as made: scripts/make_default_machine.py ../shared/machines/macbookair7-2.json)
"""
import json
import struct
import sys


def sp78(celsius):
    return struct.pack(">h", round(celsius * 256)).hex()


def flt(value):
    return struct.pack("<f", value).hex()


def main(path):
    with open(path) as f:
        base = json.load(f)
    keys = {e["key"]: e for e in base["smc"]}
    keys["FNum"] = dict(keys["FNum"], bytes="02")
    keys["PDTR"] = dict(keys["PDTR"], bytes=sp78(29.75))
    added = [
        {"key": "F1Ac", "type": "flt ", "bytes": flt(2154.0), "size": 4, "attributes": 133},
        {"key": "F1Mn", "type": "flt ", "bytes": flt(1700.0), "size": 4, "attributes": 132},
        {"key": "F1Mx", "type": "flt ", "bytes": flt(5800.0), "size": 4, "attributes": 132},
        {"key": "F1Tg", "type": "flt ", "bytes": flt(2150.0), "size": 4, "attributes": 212},
        {"key": "TG0D", "type": "sp78", "bytes": sp78(47.25), "size": 2, "attributes": 128},
        {"key": "TG0P", "type": "sp78", "bytes": sp78(44.5), "size": 2, "attributes": 128},
    ]
    for entry in added:
        keys[entry["key"]] = entry
    ordered = sorted((e for k, e in keys.items() if k != "#KEY"), key=lambda e: e["key"].encode())
    count = len(ordered) + 1
    smc = [dict(keys["#KEY"], bytes=struct.pack(">I", count).hex())] + ordered
    hid = [
        {"product": "NAND CH0 temp", "celsius": 38.5},
        {"product": "NAND CH1 temp", "celsius": 40.0},
        {"product": "gas gauge battery", "celsius": 30.2},
        {"product": "PMU tdie1", "celsius": 41.3},
        {"product": "PMU tdev4", "celsius": -21.5},
        {"product": 7, "celsius": 35.0},
        {"product": "NAND CH2 temp", "celsius": None},
    ]
    out = {
        "model": "Simulated 13-inch laptop (SMC from a real MacBookAir7,2 dump, with a second fan, "
                 "GPU keys, adapter power and HID temperature services added)",
        "smc": smc,
        "hid": hid,
    }
    json.dump(out, sys.stdout, indent=1, ensure_ascii=False)
    sys.stdout.write("\n")


if __name__ == "__main__":
    if len(sys.argv) == 2 and sys.argv[1] in ("--help", "-h"):
        print(__doc__.strip())
        sys.exit(0)
    if len(sys.argv) != 2 or sys.argv[1].startswith("-"):
        sys.stderr.write("usage: scripts/make_default_machine.py SMC_DUMP.json > machines/default.json\n")
        sys.exit(2)
    main(sys.argv[1])
