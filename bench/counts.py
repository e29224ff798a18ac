#!/usr/bin/env python3
"""The repeatable figures of a run, ours against yajl's programs, one process
per file: json-check against `json_verify -q`, json-compact against
`json_reformat -m`, json-pretty against `json_reformat` (the peers read
standard input). bench/run --counts calls it after the build.

  instructions  the total that `valgrind --tool=callgrind` collects over the
                run: user space, the loader included, the same on every run
  faults        minor page faults, `/usr/bin/time -f %R` (median of --runs)
  peak RSS      `/usr/bin/time -f %M`, KiB (median of --runs)

Inputs: a file holding `[]`, a run with no file (ours only: what every run
pays before its first file), and each FILE on a fresh copy, with their sum.
Prints a table per program, then one summary table in Markdown. The tools do
the measuring; this only runs them and adds up.
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys

from measure import write_csv  # beside this file

JOBS = {
    "check": ("json-check", ["json_verify", "-q"]),
    "compact": ("json-compact", ["json_reformat", "-m"]),
    "pretty": ("json-pretty", ["json_reformat"]),
}
COLLECTED = re.compile(r"Collected\s*:\s*(\d+)")


def run(argv, stdin, source, scratch, wrapper, report):
    """Runs argv under `wrapper` on a fresh copy of `source`, given as its
    standard input (stdin) or as its last argument; None: no input. Returns
    the exit status and the text the wrapper wrote to `report`."""
    inputs = []
    standard_input = os.devnull
    if source is not None:
        copy = os.path.join(scratch, "in", os.path.basename(source))
        shutil.rmtree(os.path.dirname(copy), ignore_errors=True)
        os.mkdir(os.path.dirname(copy))
        shutil.copyfile(source, copy)
        if stdin:
            standard_input = copy
        else:
            inputs = [copy]
    with open(standard_input, "rb") as i, open(os.path.join(scratch, "out"), "wb") as o:
        status = subprocess.run(wrapper + argv + inputs, stdin=i, stdout=o, stderr=subprocess.DEVNULL).returncode
    with open(report) as f:
        text = f.read()
    return status, text


def measure(argv, stdin, source, scratch, runs):
    """(instructions, minor faults, peak RSS KiB, exit status) of argv on source."""
    report = os.path.join(scratch, "report")
    _, text = run(argv, stdin, source, scratch,
                  ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", "--log-file=" + report], report)
    found = COLLECTED.search(text)
    instructions = int(found.group(1)) if found else 0
    faults, rss = [], []
    status = 0
    for _ in range(runs):
        status, text = run(argv, stdin, source, scratch, ["/usr/bin/time", "-o", report, "-f", "%R %M"], report)
        # GNU time puts "Command exited with non-zero status" before its line.
        fields = text.strip().splitlines()[-1].split()
        faults.append(int(fields[0]))
        rss.append(int(fields[1]))
    return instructions, int(statistics.median(faults)), int(statistics.median(rss)), status


def short(value):
    return "%dk" % round(value / 1e3) if value < 1e7 else "%.1fM" % (value / 1e6)


def spread(values):
    return "%s-%s" % (format(min(values), ","), format(max(values), ",")) if values else "-"


def print_held(bin_folder, files, figures):
    """json-check's peak RSS over the most bytes its allocator holds at once
    (json-stages-check), less what a run with no file holds, for the files
    where the blocks reach 4 MB (below that, what the start of a run holds decides)."""
    program = os.path.join(bin_folder, "bench", "json-stages-check")
    if shutil.which(program) is None:
        return
    idle = figures["(no file)"][0][2]
    parts = []
    for source in files:
        out = subprocess.run([program, source], stdout=subprocess.PIPE, text=True).stdout
        peak = max([int(w[5:]) for w in out.split() if w.startswith("peak=")] or [0])
        if peak >= 4e6:
            name = os.path.basename(source)
            parts.append("%s %.2fx" % (name, (figures[name][0][2] - idle) * 1024.0 / peak))
    print("peak RSS less that of a run with no file, over the blocks held at once: %s"
          % (", ".join(parts) if parts else "no file holds 4 MB"))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", required=True, help="folder of json-check, json-compact, json-pretty")
    parser.add_argument("--scratch", required=True, help="a folder of our own, on a tmpfs")
    parser.add_argument("--jobs", default="check,compact,pretty")
    parser.add_argument("--runs", type=int, default=3, help="runs under /usr/bin/time per input (median)")
    parser.add_argument("--csv", help="write the rows here")
    parser.add_argument("files", nargs="*")
    args = parser.parse_args()
    empty = os.path.join(args.scratch, "empty-array.json")
    with open(empty, "w") as f:
        f.write("[]")
    files = sorted(args.files, key=os.path.basename)
    rows, summary = [], []
    for job in [j for j in args.jobs.split(",") if j]:
        program, peer = JOBS[job]
        ours_argv = [os.path.join(args.bin, program)]
        print()
        print("== %s vs %s: instructions (callgrind), minor faults and peak RSS (/usr/bin/time, median of %d) =="
              % (program, " ".join(peer), args.runs))
        print("%-22s %10s %12s %12s %7s %8s %8s %7s %9s %9s" % (
            "input", "bytes", "ours Ir", "yajl Ir", "ratio", "ours flt", "yajl flt", "ratio", "ours RSS", "yajl RSS"))
        figures = {}
        inputs = [("[]", empty), ("(no file)", None)] + [(os.path.basename(f), f) for f in files]
        for name, source in inputs:
            ours = measure(ours_argv, False, source, args.scratch, args.runs)
            theirs = measure(peer, True, source, args.scratch, args.runs) if source is not None else None
            figures[name] = (ours, theirs)
            size = os.path.getsize(source) if source else 0
            note = "" if ours[3] == 0 and (theirs is None or theirs[3] == 0) else "  (exit %d / %d)" % (
                ours[3], theirs[3] if theirs else 0)
            print_row(name, size, ours, theirs, note)
            rows.append({"program": program, "input": name, "bytes": size,
                         "instructions": ours[0], "faults": ours[1], "peak_rss_kib": ours[2],
                         "peer_instructions": theirs[0] if theirs else "", "peer_faults": theirs[1] if theirs else "",
                         "peer_peak_rss_kib": theirs[2] if theirs else ""})
            sys.stdout.flush()
        corpus = [os.path.basename(f) for f in files]
        if corpus:
            total = tuple(sum(figures[n][0][i] for n in corpus) for i in range(2))
            peer_total = tuple(sum(figures[n][1][i] for n in corpus) for i in range(2))
            print_row("sum of %d files" % len(corpus), sum(os.path.getsize(f) for f in files),
                      total + (max(figures[n][0][2] for n in corpus), 0),
                      peer_total + (max(figures[n][1][2] for n in corpus), 0), "  (RSS: the largest)")
            over = ["%s %d/%d" % (n, figures[n][0][1], figures[n][1][1]) for n in corpus
                    if figures[n][0][1] > 2 * figures[n][1][1]]
            print("faults above twice yajl's: %s" % (", ".join(over) if over else "none"))
            if job == "check":
                print_held(args.bin, files, figures)
        summary.append((job, program, peer, figures, corpus))
    print_summary(summary)
    write_csv(args.csv, rows)
    return 0


def print_row(name, size, ours, theirs, note=""):
    if theirs is None:
        print("%-22s %10s %12s %12s %7s %8d %8s %7s %9.1f %9s%s" % (
            name[:22], format(size, ","), format(ours[0], ","), "-", "-", ours[1], "-", "-", ours[2] / 1024.0, "-",
            note))
        return
    print("%-22s %10s %12s %12s %6.2fx %8d %8d %6.2fx %9.1f %9.1f%s" % (
        name[:22], format(size, ","), format(ours[0], ","), format(theirs[0], ","),
        ours[0] / max(theirs[0], 1), ours[1], theirs[1], ours[1] / max(theirs[1], 1),
        ours[2] / 1024.0, theirs[2] / 1024.0, note))


def print_summary(summary):
    print()
    print("| run | ours / yajl instructions | our faults | yajl faults | our / yajl peak RSS (MB) |")
    print("|---|---:|---:|---:|---:|")
    for job, program, peer, figures, corpus in summary:
        ours, theirs = figures["[]"]
        print("| %s on `[]` | %s / %s = %.2fx | %d | %d | %.1f / %.1f |" % (
            program, short(ours[0]), short(theirs[0]), ours[0] / theirs[0], ours[1], theirs[1],
            ours[2] / 1024.0, theirs[2] / 1024.0))
        idle = figures["(no file)"][0]
        print("| %s with no file | %s | %d | - | %.1f |" % (program, short(idle[0]), idle[1], idle[2] / 1024.0))
        if corpus:
            mine = sum(figures[n][0][0] for n in corpus)
            yours = sum(figures[n][1][0] for n in corpus)
            print("| %s, %d corpus files summed (vs `%s`) | %s / %s = %.2fx | %s | %s | %.1f-%.1f / %.1f-%.1f |" % (
                program, len(corpus), " ".join(peer), short(mine), short(yours), mine / yours,
                spread([figures[n][0][1] for n in corpus]), spread([figures[n][1][1] for n in corpus]),
                min(figures[n][0][2] for n in corpus) / 1024.0, max(figures[n][0][2] for n in corpus) / 1024.0,
                min(figures[n][1][2] for n in corpus) / 1024.0, max(figures[n][1][2] for n in corpus) / 1024.0))


if __name__ == "__main__":
    sys.exit(main())
