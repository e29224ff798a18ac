#!/usr/bin/env python3
"""Instructions per allocation and release pair, end to end, over the corpus.

  pairs.py [--check-only] BUILD...

For each program of each BUILD folder (json-check, json-compact,
json-pretty), runs `valgrind --tool=callgrind` once per corpus file on a fresh
copy and reads from its output the calls the library makes into the
allocator (MemAlloc, MemAllocRaw where MemAlloc is inlined, MemRelease,
MemFree; calls between those are the allocator's own) with their inclusive
cost. Prints per program the allocations, the releases, the instructions per
allocation, per release and per pair (both over the allocations), the cost
of the calls into the heap backend (MemBackend*) per pair where a build keeps
them as calls (RelWithDebInfo; 0 where they are inlined), and the run's total.
"""
import glob
import os
import re
import shutil
import subprocess
import sys

CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "shared", "corpus", "bench")
ALLOCATOR = {"MemAlloc", "MemAllocEx", "MemAllocRaw", "MemRelease", "MemFree", "MemResize"}
NAMED = re.compile(r"^(c?fn)=\((\d+)\)(?: (.*))?$")


def kind(name):
    base = (name or "").split("(")[0]
    if base in ("MemAlloc", "MemAllocEx", "MemAllocRaw"):
        return "alloc"
    if base in ("MemRelease", "MemFree"):
        return "release"
    return None


def parse(path):
    """(calls, inclusive cost) per kind, and the run's total, of one callgrind output."""
    names, calls, cost = {}, {"alloc": 0, "release": 0, "backend": 0}, {"alloc": 0, "release": 0, "backend": 0}
    total, caller, callee, pending = 0, "", "", None
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            named = NAMED.match(line)
            if named:
                which, ident, name = named.groups()
                if name:
                    names[ident] = name
                if which == "cfn":
                    callee = names.get(ident, "")
                else:
                    caller = names.get(ident, "")
                continue
            if line.startswith("calls="):
                pending = int(line.split()[0][6:])
                continue
            if pending is not None:  # the line after calls= holds their inclusive cost
                fields = line.split()
                inclusive = int(fields[1]) if len(fields) > 1 else 0
                outer = caller.split("(")[0]
                if callee.startswith("MemBackend") and not outer.startswith(("MemBackend", "MemArena")):
                    calls["backend"] += pending
                    cost["backend"] += inclusive
                if kind(callee) and outer not in ALLOCATOR:
                    calls[kind(callee)] += pending
                    cost[kind(callee)] += inclusive
                pending = None
                continue
            if line.startswith(("summary:", "totals:")):
                total = int(line.split()[1])
    return calls, cost, total


def main():
    arguments = sys.argv[1:]
    programs = ["json-check", "json-compact", "json-pretty"]
    if arguments[:1] == ["--check-only"]:
        programs, arguments = ["json-check"], arguments[1:]
    scratch = "/dev/shm/json-pairs-%d" % os.getpid()
    try:
        for build in arguments:
            for program in programs:
                calls, cost, total = {"alloc": 0, "release": 0, "backend": 0}, {"alloc": 0, "release": 0, "backend": 0}, 0
                for source in sorted(glob.glob(os.path.join(CORPUS, "*.json"))):
                    shutil.rmtree(scratch, ignore_errors=True)
                    os.makedirs(scratch)
                    copy = os.path.join(scratch, os.path.basename(source))
                    shutil.copyfile(source, copy)
                    out = os.path.join(scratch, "callgrind.out")
                    subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
                                    os.path.join(build, program), copy],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    one_calls, one_cost, one_total = parse(out)
                    for key in calls:
                        calls[key] += one_calls[key]
                        cost[key] += one_cost[key]
                    total += one_total
                allocations = max(calls["alloc"], 1)
                print("%s %s: %d allocations, %d releases; per allocation %.1f, per release %.1f, per pair %.1f, "
                      "backend per pair %.1f; total %d" % (
                          build, program, calls["alloc"], calls["release"], cost["alloc"] / allocations,
                          cost["release"] / max(calls["release"], 1), (cost["alloc"] + cost["release"]) / allocations,
                          cost["backend"] / allocations, total), flush=True)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
