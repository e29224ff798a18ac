#!/usr/bin/env python3
"""Where the time goes: runs programs on fresh copies of input files under
valgrind --tool=callgrind (--tool callgrind, the default) or perf record
(--tool perf) and prints, per run, the share of the stages and the top
functions by inclusive and by self cost. bench/run --callgrind / --perf call it
with a Release build that carries debug information.

callgrind counts user-space instructions: exact and independent of the load of
the machine, but blind to the kernel (page faults, system calls) and to what an
instruction costs. perf samples CPU time, kernel included: the real picture,
noisier on a shared machine.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys

LINE = re.compile(r"^\s*([\d,]+)\s+\(\s*([\d.]+)%\)\s+(.+)$")
# Start-up frames that wrap the whole run, left out of the inclusive list.
SKIP = {"(below main)", "main", "_start", "__libc_start_main", "__libc_start_call_main", "RewriteRun", "CheckRun"}

# The stages of a run, by the function that holds each (inclusive counts).
STAGES = [("read+decode", ("ToolLoad",)), ("decode", ("Utf8Decode", "TextDecode")), ("parse", ("JsonParse",)),
          ("measure", ("JsonMeasure",)), ("write", ("JsonWrite",)), ("encode", ("Utf8Encode", "TextEncode")),
          ("save", ("FileWriteAll",)), ("free tree", ("JsonFree",)), ("MemAlloc", ("MemAlloc",)),
          ("MemFree", ("MemFree",))]


def stage_line(costs, scale):
    """'label share' for each stage found; a stage's share is that of the
    largest of its functions (a thin wrapper may be missing from the data)."""
    parts = []
    for label, functions in STAGES:
        found = [costs[f][0] for f in functions if f in costs]
        if found:
            parts.append("%s %.1f%%" % (label, max(found) * scale))
    return "stages: " + "  ".join(parts)


def split_name(text):
    """'file:function(arguments)'2 [clone .x] [object]' -> (function, file, recursive).

    The parameter list, GCC's clone suffixes and callgrind's recursion marks
    are dropped, so the copies of one function count as one."""
    text = re.sub(r"\s+\[/[^\]]*\]$", "", text)  # the object file
    m = re.match(r"^([^ :]+\.[A-Za-z+]+|\?\?\?|\./[^:]*):(.*)$", text)
    where, function = (m.group(1), m.group(2)) if m else ("", text)
    recursive = re.search(r"'\d+", function) is not None
    function = re.sub(r"'\d+", "", function)
    function = re.sub(r"\s*\[clone [^\]]*\]", "", function)
    start = function.find("(", 1)
    if start > 0:  # drop the parameter list
        depth = 0
        for i in range(start, len(function)):
            depth += {"(": 1, ")": -1}.get(function[i], 0)
            if depth == 0:
                function = function[:start] + function[i + 1:]
                break
    function = re.sub(r"@@.*$", "", function.strip())
    return function, (os.path.basename(where) if where and where != "???" else ""), recursive


def annotate(out_file, inclusive):
    """(total, {function: (count, file)}): inclusive counts take the largest
    entry of a function that is no recursion level (the outermost call);
    self counts add up the function's clones and inlined pieces."""
    text = subprocess.run(["callgrind_annotate", "--inclusive=" + ("yes" if inclusive else "no"),
                           "--threshold=100", "--auto=no", out_file], capture_output=True, text=True).stdout
    total = None
    costs = {}
    in_functions = False
    for line in text.splitlines():
        if "file:function" in line:
            in_functions = True
            continue
        m = LINE.match(line)
        if not m:
            continue
        count, name = int(m.group(1).replace(",", "")), m.group(3)
        if "PROGRAM TOTALS" in name:
            total = count
            continue
        if not in_functions or name.startswith("0x") or "???:0x" in name:
            continue
        function, where, recursive = split_name(name)
        if inclusive:
            if recursive:
                continue
            if function not in costs or count > costs[function][0]:
                costs[function] = (count, where or costs.get(function, (0, ""))[1])
        else:
            # some releases list a function under two spellings of its path:
            # the same count twice is one entry
            previous = costs.get(function, (0, "", set()))
            if (where, count) in previous[2] or (not where and count in {c for _, c in previous[2]}):
                continue
            keep = previous[1] if previous[1].endswith(".cpp") else (where or previous[1])
            costs[function] = (previous[0] + count, keep, previous[2] | {(where, count)})
    return total, {f: (c[0], c[1]) for f, c in costs.items()}


def top(costs, count, skip=()):
    ranked = sorted(((c, f, w) for f, (c, w) in costs.items() if f not in skip), reverse=True)
    return [(c, f + ("  (%s)" % w if w else "")) for c, f, w in ranked[:count]]


PERF_LINE = re.compile(r"^\s+([\d.]+)%\s+(?:([\d.]+)%\s+)?\[(.)\]\s+(.+?)\s*$")
# Kernel work worth naming in a perf profile: (label, symbol), inclusive.
KERNEL = [("page faults", "asm_exc_page_fault"), ("system calls", "entry_SYSCALL_64_after_hwframe"),
          ("write", "ksys_write"), ("read", "ksys_read"), ("munmap", "__x64_sys_munmap"),
          ("fsync", "do_fsync")]


def perf_report(data, children):
    """{symbol: (percent, kind)}: with children, the inclusive share; else self."""
    command = ["perf", "report", "-i", data, "--stdio", "--sort", "sym", "-g", "none",
               "--children" if children else "--no-children"]
    text = subprocess.run(command, capture_output=True, text=True).stdout
    shares = {}
    for line in text.splitlines():
        m = PERF_LINE.match(line)
        if not m:
            continue
        share = float(m.group(1))
        symbol = re.sub(r"\s*(\[clone [^\]]*\]|\(inlined\))", "", m.group(4))
        kind = "kernel" if m.group(3) == "k" else ""
        previous = shares.get(symbol, (0.0, kind))
        # clones of one function: inclusive takes the largest, self adds up
        shares[symbol] = (max(previous[0], share) if children else previous[0] + share, kind)
    return shares


def run_perf(program_path, copy, out_file):
    run = subprocess.run(["perf", "record", "-F", "4999", "--call-graph", "dwarf", "-o", out_file,
                          program_path, copy],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if run.returncode != 0 or not os.path.exists(out_file):
        return "perf record failed (%d): %s" % (run.returncode, run.stderr[-600:])
    return None


def print_perf(program, source, out_file, count):
    inclusive = perf_report(out_file, True)
    exclusive = perf_report(out_file, False)
    size = os.path.getsize(source)
    print()
    print("== %s %s (%.2f MB): perf, share of CPU samples, kernel included; %s ==" % (
        program, os.path.basename(source), size / 1e6, out_file))
    print("kernel: " + "  ".join("%s %.1f%%" % (label, inclusive[s][0]) for label, s in KERNEL if s in inclusive))
    print(stage_line(inclusive, 1.0))
    skip = SKIP | {"_start", "__libc_start_main", "__libc_start_call_main", "__libc_start_main_impl"}
    left = sorted(((v[0], k, v[1]) for k, v in inclusive.items()
                   if k not in skip and not k.startswith(("0x", "entry_SYSCALL", "do_syscall"))), reverse=True)
    right = sorted(((v[0], k, v[1]) for k, v in exclusive.items()), reverse=True)
    print("%-58s %7s    %-58s %7s" % ("inclusive", "%", "self", "%"))
    for i in range(min(count, max(len(left), len(right)))):
        l = left[i] if i < len(left) else (0.0, "", "")
        r = right[i] if i < len(right) else (0.0, "", "")
        ln = (l[1] + ("  [kernel]" if l[2] else ""))[:58]
        rn = (r[1] + ("  [kernel]" if r[2] else ""))[:58]
        print("%-58s %7s    %-58s %7s" % (ln, "%6.1f%%" % l[0] if l[1] else "", rn, "%6.1f%%" % r[0] if r[1] else ""))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--bin", required=True)
    parser.add_argument("--scratch", required=True)
    parser.add_argument("--out", required=True, help="folder for the profile data files")
    parser.add_argument("--tool", choices=["callgrind", "perf"], default="callgrind")
    parser.add_argument("--programs", default="json-pretty,json-compact")
    parser.add_argument("--top", type=int, default=15)
    parser.add_argument("--tag", default="")
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    for source in args.files:
        for program in args.programs.split(","):
            for entry in os.listdir(args.scratch):
                os.unlink(os.path.join(args.scratch, entry))
            copy = os.path.join(args.scratch, os.path.basename(source))
            shutil.copyfile(source, copy)
            name = os.path.splitext(os.path.basename(source))[0]
            if args.tool == "perf":
                out_file = os.path.join(args.out, "perf%s-%s-%s.data" % (args.tag, program, name))
                failure = run_perf(os.path.join(args.bin, program), copy, out_file)
                if failure:
                    print("%s %s: %s" % (program, name, failure))
                else:
                    print_perf(program, source, out_file, args.top)
                sys.stdout.flush()
                continue
            out_file = os.path.join(args.out, "callgrind%s-%s-%s.out" % (args.tag, program, name))
            run = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out_file,
                                  os.path.join(args.bin, program), copy],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            if run.returncode != 0 or not os.path.exists(out_file):
                print("%s %s: valgrind failed (%d)\n%s" % (program, name, run.returncode, run.stderr[-800:]))
                continue
            total, inclusive_costs = annotate(out_file, True)
            _, exclusive_costs = annotate(out_file, False)
            inclusive = top(inclusive_costs, args.top, SKIP)
            exclusive = top(exclusive_costs, args.top)
            size = os.path.getsize(source)
            print()
            print("== %s %s (%.2f MB): %s instructions, %.1f per input byte; %s ==" % (
                program, os.path.basename(source), size / 1e6, format(total or 0, ","),
                (total or 0) / max(size, 1), out_file))
            print(stage_line(inclusive_costs, 100.0 / total if total else 0.0))
            print("%-58s %7s    %-58s %7s" % ("inclusive", "%", "self (clones and inlined pieces summed)", "%"))
            for i in range(max(len(inclusive), len(exclusive))):
                left = inclusive[i] if i < len(inclusive) else (0, "")
                right = exclusive[i] if i < len(exclusive) else (0, "")
                lp = "%6.1f%%" % (100.0 * left[0] / total) if left[1] and total else ""
                rp = "%6.1f%%" % (100.0 * right[0] / total) if right[1] and total else ""
                print("%-58s %7s    %-58s %7s" % (left[1][:58], lp, right[1][:58], rp))
            sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
