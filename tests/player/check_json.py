#!/usr/bin/env python3
"""Reads what harlune --check=json wrote (standard input): every line must be
one JSON object that the schema (the first argument) holds valid. Prints what
each says, a fact a line, for the test to compare:

    file NAME
    result RESULT clean=BOOL problems=N error=TEXT
    frames N seconds S
    format FIRST+FRAMES at T: mpegM layerL RATEHz CHch MIN-MAXkbps crc=N
    crc FRAME T OFFSET+BYTES
    junk FRAME T OFFSET+BYTES [rejected OFFSET:REASON ...]
    lost FRAME T OFFSET+BYTES [rejected ...]
    change FRAME T format=K
    gap FRAME T OFFSET TEXT
    tag KIND OFFSET+BYTES
    truncated FRAME T OFFSET+BYTES/LENGTH
    clipped FRAME T OFFSET SAMPLES

Times are printed with %g, a frame after the last one as "end"; lists that
are empty print nothing, and clipped prints "clipped null" when the frames
were not decoded.
"""
import json
import sys

import jsonschema

schema = json.load(open(sys.argv[1], encoding="utf-8"))
jsonschema.Draft202012Validator.check_schema(schema)
validator = jsonschema.Draft202012Validator(schema)


def frame(f):
    return "end" if f is None else str(f)


def rejected(entry):
    return "".join(" rejected %d:%s" % (r["offset"], r["reason"]) for r in entry["rejected"])


for number, line in enumerate(sys.stdin.buffer.read().decode("utf-8").split("\n")):
    if line == "":
        continue
    report = json.loads(line)
    errors = sorted(validator.iter_errors(report), key=lambda e: list(e.path))
    if errors:
        sys.exit("line %d: %s at %s" % (number + 1, errors[0].message, list(errors[0].path)))
    r = report
    print("file %s" % r["file"])
    print("result %s clean=%s problems=%d error=%s" % (r["result"], str(r["clean"]).lower(), r["problems"], r["error"]))
    print("frames %d seconds %g" % (r["frames"], r["seconds"]))
    for f in r["formats"]:
        print("format %d+%d at %g: mpeg%d layer%d %dHz %dch %d-%dkbps crc=%d" % (
            f["first_frame"], f["frames"], f["time"], f["mpeg"], f["layer"], f["sample_rate"], f["channels"],
            f["min_kbps"], f["max_kbps"], f["crc_frames"]))
    for e in r["crc_errors"]:
        print("crc %s %g %d+%d" % (frame(e["frame"]), e["time"], e["offset"], e["bytes"]))
    for e in r["junk"]:
        print("junk %s %g %d+%d%s" % (frame(e["frame"]), e["time"], e["offset"], e["bytes"], rejected(e)))
    for e in r["lost"]:
        print("lost %s %g %d+%d%s" % (frame(e["frame"]), e["time"], e["offset"], e["bytes"], rejected(e)))
    for e in r["format_changes"]:
        print("change %d %g format=%d" % (e["frame"], e["time"], e["format"]))
    for e in r["gaps"]:
        print("gap %s %g %d %s" % (frame(e["frame"]), e["time"], e["offset"], e["text"]))
    for t in r["tags"]:
        print("tag %s %d+%d" % (t["kind"], t["offset"], t["bytes"]))
    t = r["truncated"]
    if t is not None:
        print("truncated %d %g %d+%d/%d" % (t["frame"], t["time"], t["offset"], t["bytes"], t["length"]))
    if r["clipped"] is None:
        print("clipped null")
    else:
        for e in r["clipped"]:
            print("clipped %d %g %d %d" % (e["frame"], e["time"], e["offset"], e["samples"]))
