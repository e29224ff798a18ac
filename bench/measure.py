#!/usr/bin/env python3
"""Times json-pretty, json-compact and json-check against the command-line
peers; bench/run calls it after the build. Reports, never fails on a timing.

Each input item (one file, or several files as one job) is timed with every
command of every job. Before every run the inputs are copied fresh into a
scratch folder (a tmpfs), so the rewriters, which rewrite in place, always see
the original, and every command reads from and writes to the same kind of
memory-backed file. Within a repetition the commands run round-robin, the
starting command rotating from one repetition to the next, so slow drifts of
the machine touch all of them alike. Per command: the median wall time, the
median user+sys CPU time, the median count of minor page faults (first
touches of memory) and the peak RSS (the largest over the repetitions); all
from wait4 in json-bench-spawn, descendants included.
"""

import argparse
import csv
import os
import shutil
import statistics
import subprocess
import sys

MB = 1e6
SPAWN = None  # json-bench-spawn, set by main


class Command:
    def __init__(self, job, name, role, argv, stdin=None, per_file=False):
        self.job = job            # pretty, compact, check
        self.name = name          # as printed
        self.role = role          # ours or the peer's key (yajl, jq, python)
        self.argv = argv          # the program and its options; the inputs follow
        self.stdin = stdin        # "input": the file on standard input (one file per process)
        self.per_file = per_file  # takes one file: several inputs run in a shell loop

    def spawn_args(self, inputs, scratch):
        """The argv, standard input and standard output of one run."""
        out = os.path.join(scratch, "out")
        if len(inputs) == 1 or not (self.per_file or self.stdin):
            if self.stdin:
                return self.argv, inputs[0], out
            return self.argv + inputs, None, out
        # As a user would: a shell loop, one process per file, one output each.
        program = " ".join(quote(a) for a in self.argv)
        if self.stdin:
            body = '%s < "$f" > "$f.out" || s=1' % program
        else:
            body = '%s "$f" > "$f.out" || s=1' % program
        script = "s=0; for f do %s; done; exit $s" % body
        return ["/bin/sh", "-c", script, "sh"] + inputs, None, out


def quote(text):
    if text and all(c.isalnum() or c in "-_./=" for c in text):
        return text
    return "'" + text.replace("'", "'\\''") + "'"


def which(program):
    if os.sep in program:
        return program if os.access(program, os.X_OK) else None
    return shutil.which(program)


def run_once(command, sources, scratch):
    """Copies the inputs fresh, runs the command once; (wall, user, sys, rss KiB, status)."""
    for entry in os.listdir(scratch):
        os.unlink(os.path.join(scratch, entry))
    inputs = []
    for source in sources:
        target = os.path.join(scratch, os.path.basename(source))
        shutil.copyfile(source, target)
        inputs.append(target)
    argv, stdin, stdout = command.spawn_args(inputs, scratch)
    errors = os.path.join(scratch, "err")
    launched = subprocess.run([SPAWN, stdin or os.devnull, stdout, errors] + argv,
                              stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, check=True)
    fields = launched.stdout.split()
    wall, user, system = float(fields[0]), float(fields[1]), float(fields[2])
    rss, code, faults = int(fields[3]), int(fields[4]), int(fields[5])
    error = ""
    if code != 0:
        for path in (errors, stdout):
            with open(path, errors="replace") as f:
                error = error or f.read(300).strip()
    elif command.role == "ours":
        # Our programs keep exit status 0 when a save fails: their message
        # lines (tab-indented) tell.
        with open(stdout, errors="replace") as f:
            messages = [line.strip() for line in f if line.startswith("\t")]
        if messages:
            code, error = -1, "; ".join(messages[:3])
    return wall, user, system, rss, code, error, faults


class Result:
    def __init__(self, command):
        self.command = command
        self.walls, self.users, self.syss, self.cpus = [], [], [], []
        self.rss = 0
        self.faults = []
        self.failures = 0
        self.error = ""

    def add(self, sample):
        wall, user, system, rss, code, error, faults = sample
        self.faults.append(faults)
        self.walls.append(wall)
        self.users.append(user)
        self.syss.append(system)
        self.cpus.append(user + system)
        self.rss = max(self.rss, rss)
        if code != 0:
            self.failures += 1
            self.error = self.error or " ".join(("exit %d %s" % (code, error)).split())

    def wall(self):
        return statistics.median(self.walls)

    def cpu(self):
        return statistics.median(self.cpus)


def commands_for(args):
    ours = args.bin
    py = args.python
    table = {
        "pretty": [
            Command("pretty", "json-pretty", "ours", [os.path.join(ours, "json-pretty")]),
            Command("pretty", "json_reformat", "yajl", ["json_reformat"], stdin=True),
            Command("pretty", "jq --indent 4 .", "jq", ["jq", "--indent", "4", "."]),
            Command("pretty", "python3 -m json.tool --indent 4", "python",
                    [py, "-m", "json.tool", "--indent", "4", "--no-ensure-ascii"], per_file=True),
        ],
        "compact": [
            Command("compact", "json-compact", "ours", [os.path.join(ours, "json-compact")]),
            Command("compact", "json_reformat -m", "yajl", ["json_reformat", "-m"], stdin=True),
            Command("compact", "jq -c .", "jq", ["jq", "-c", "."]),
            Command("compact", "python3 -m json.tool --compact", "python",
                    [py, "-m", "json.tool", "--compact", "--no-ensure-ascii"], per_file=True),
        ],
        "check": [
            Command("check", "json-check", "ours", [os.path.join(ours, "json-check")]),
            Command("check", "json_verify -q", "yajl", ["json_verify", "-q"], stdin=True),
        ],
    }
    chosen = []
    for job in args.jobs:
        for command in table[job]:
            if command.role != "ours" and command.role not in args.peers:
                continue
            if which(command.argv[0]) is None:
                print("note: %s not found, skipped" % command.argv[0], file=sys.stderr)
                continue
            chosen.append(command)
    return chosen


def measure_item(name, sources, commands, args, scratch):
    size = sum(os.path.getsize(s) for s in sources)
    active = []
    for command in commands:
        if command.role in ("jq", "python") and args.slow_max_mb is not None and size > args.slow_max_mb * MB:
            continue
        active.append(command)
    results = {id(c): Result(c) for c in active}
    for _ in range(args.warmup):
        for command in active:
            run_once(command, sources, scratch)
    for rep in range(args.reps):
        shift = rep % len(active)
        for command in active[shift:] + active[:shift]:
            results[id(command)].add(run_once(command, sources, scratch))
    return size, [results[id(c)] for c in active]


def ratio(peer, ours):
    return peer / ours if ours > 0 else float("nan")


def fmt_ratio(value):
    return "%.2fx" % value if value == value else "-"


def report_item(name, count, size, results, args, rows, summary):
    print()
    print("== %s  (%s%.2f MB; %d reps, median) ==" % (
        name, "%d files, " % count if count > 1 else "", size / MB, args.reps))
    print("%-8s %-33s %9s %8s %9s %8s %8s %8s %9s %9s" % (
        "job", "command", "wall ms", "MB/s", "cpu ms", "cpu MB/s", "RSS MB", "faults", "wall o/p", "cpu o/p"))
    ours = {r.command.job: r for r in results if r.command.role == "ours"}
    for r in results:
        wall, cpu = r.wall(), r.cpu()
        base = ours.get(r.command.job)
        if r.command.role == "ours" or base is None:
            rw = rc = float("nan")
        else:
            rw, rc = ratio(wall, base.wall()), ratio(cpu, base.cpu())
        note = "  FAILED %d/%d: %s" % (r.failures, len(r.walls), r.error[:80]) if r.failures else ""
        faults = int(statistics.median(r.faults))
        print("%-8s %-33s %9.1f %8.1f %9.1f %8.1f %8.1f %8d %9s %9s%s" % (
            r.command.job, r.command.name, wall * 1e3, size / MB / wall, cpu * 1e3, size / MB / cpu,
            r.rss / 1024.0, faults, fmt_ratio(rw), fmt_ratio(rc), note))
        rows.append({
            "item": name, "files": count, "bytes": size, "job": r.command.job, "command": r.command.name,
            "role": r.command.role, "reps": len(r.walls),
            "wall_median_s": "%.6f" % wall, "wall_min_s": "%.6f" % min(r.walls),
            "cpu_median_s": "%.6f" % cpu, "user_median_s": "%.6f" % statistics.median(r.users),
            "sys_median_s": "%.6f" % statistics.median(r.syss),
            "mbps_wall": "%.2f" % (size / MB / wall), "mbps_cpu": "%.2f" % (size / MB / cpu),
            "peak_rss_kib": r.rss, "minor_faults": faults,
            "ratio_wall": "" if rw != rw else "%.4f" % rw, "ratio_cpu": "" if rc != rc else "%.4f" % rc,
            "failures": r.failures,
        })
        summary.setdefault(name, {"size": size})[(r.command.job, r.command.role)] = (wall, cpu, r.rss, faults)


SUMMARY_COLUMNS = [
    ("pretty", "yajl", "reformat"), ("pretty", "jq", "jq"), ("pretty", "python", "python"),
    ("compact", "yajl", "ref -m"), ("compact", "jq", "jq -c"), ("compact", "python", "python"),
    ("check", "yajl", "verify"),
]


def design_peaks(sources, args):
    """The most bytes our allocator holds at once over `sources`, per job, from json-stages-*."""
    peaks = {}
    for job in args.jobs:
        if job == "check":
            argv = [os.path.join(args.bin, "bench", "json-stages-check")]
        else:
            argv = [os.path.join(args.bin, "bench", "json-stages-rewrite"), job]
        if which(argv[0]) is None:
            continue
        run = subprocess.run(argv + sources, stdout=subprocess.PIPE, text=True)
        values = [int(word[5:]) for word in run.stdout.split() if word.startswith("peak=")]
        if values:
            peaks[job] = max(values)
    return peaks


def idle_rss(args):
    """The peak RSS in KiB of each of our programs run without an argument: what it holds before any file."""
    rss = {}
    for job, program in (("pretty", "json-pretty"), ("compact", "json-compact"), ("check", "json-check")):
        fields = subprocess.run([SPAWN, os.devnull, os.devnull, os.devnull, os.path.join(args.bin, program)],
                                stdout=subprocess.PIPE, check=True).stdout.split()
        rss[job] = int(fields[3])
    return rss


def summed(summary, names):
    """One summary entry for the sum of the single-file items: times added, faults added, RSS the largest."""
    total = {"size": 0}
    for name in names:
        entry = summary[name]
        total["size"] += entry["size"]
        for key, value in entry.items():
            if key == "size":
                continue
            old = total.get(key, (0.0, 0.0, 0, 0))
            total[key] = (old[0] + value[0], old[1] + value[1], max(old[2], value[2]), old[3] + value[3])
    return total


def report_table(summary, title, cell):
    """One table of our three programs and yajl's, a figure per cell from (entry, value)."""
    print()
    print("== %s ==" % title)
    print("%-22s %8s %9s %9s %9s %9s %9s %9s" % (
        "input", "MB", "pretty", "compact", "check", "reformat", "ref -m", "verify"))
    for name, entry in summary.items():
        cells = []
        for key in (("pretty", "ours"), ("compact", "ours"), ("check", "ours"),
                    ("pretty", "yajl"), ("compact", "yajl"), ("check", "yajl")):
            value = entry.get(key)
            cells.append(cell(entry, value) if value else "%9s" % "-")
        print("%-22s %8.2f %s" % (name[:22], entry["size"] / MB, " ".join(cells)))


def report_summary(summary, jobs, singles=(), peaks=None, idle=None):
    columns = [c for c in SUMMARY_COLUMNS if c[0] in jobs]
    if len(singles) > 1:
        summary = dict(summary)
        summary["sum of %d files" % len(singles)] = summed(summary, singles)
    for kind, index in (("wall", 0), ("CPU (user+sys)", 1)):
        print()
        print("== ratio ours/peer by %s time (>1: ours is faster; MB/s is ours) ==" % kind)
        header = "%-22s %8s" % ("input", "MB")
        for job in jobs:
            header += " %9s" % (job + " MB/s")
            header += "".join(" %9s" % label for j, _, label in columns if j == job)
        print(header)
        for name, entry in summary.items():
            line = "%-22s %8.2f" % (name[:22], entry["size"] / MB)
            for job in jobs:
                ours = entry.get((job, "ours"))
                line += " %9s" % ("%.1f" % (entry["size"] / MB / ours[index]) if ours else "-")
                for j, role, _ in columns:
                    if j != job:
                        continue
                    peer = entry.get((job, role))
                    line += " %9s" % (fmt_ratio(ratio(peer[index], ours[index])) if peer and ours else "-")
            print(line)
    report_table(summary, "peak RSS in MB (ours: pretty / compact / check; fastest peer yajl)",
                 lambda entry, value: "%9.1f" % (value[2] / 1024.0))
    report_table(summary, "minor page faults per MB of input (first touches of memory)",
                 lambda entry, value: "%9.0f" % (value[3] / (entry["size"] / MB)))
    if peaks and idle:
        print()
        print("== peak RSS over the blocks the design holds at once: (peak RSS - RSS of a run without")
        print("   files) / the most bytes the allocator held; MB are the latter ==")
        print("%-22s %8s %9s %7s %9s %7s %9s %7s" % (
            "input", "MB", "pretty MB", "ratio", "compact", "ratio", "check", "ratio"))
        for name, entry in summary.items():
            if name not in peaks:
                continue
            line = "%-22s %8.2f" % (name[:22], entry["size"] / MB)
            for job in ("pretty", "compact", "check"):
                peak = peaks[name].get(job)
                ours = entry.get((job, "ours"))
                if not peak or not ours:
                    line += " %9s %7s" % ("-", "-")
                    continue
                held = (ours[2] - idle[job]) * 1024.0
                line += " %9.1f %6.2fx" % (peak / MB, held / peak)
            print(line)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", required=True, help="folder of json-pretty, json-compact, json-check")
    parser.add_argument("--scratch", required=True, help="an empty folder on a tmpfs")
    parser.add_argument("--spawn", help="json-bench-spawn (default: BIN/bench/json-bench-spawn)")
    parser.add_argument("--csv", help="write the rows here")
    parser.add_argument("--reps", type=int, default=10)
    parser.add_argument("--warmup", type=int, default=1)
    parser.add_argument("--jobs", default="pretty,compact,check")
    parser.add_argument("--peers", default="yajl,jq,python")
    parser.add_argument("--python", default=sys.executable, help="the interpreter for python3 -m json.tool")
    parser.add_argument("--big-reps", type=int, help="repetitions for the --big-item inputs (default: --reps)")
    parser.add_argument("--slow-max-mb", type=float, help="skip jq and python on inputs above this size")
    parser.add_argument("--item", action="append", default=[], metavar="NAME=FILE[:FILE...]",
                        help="an input item; several files make one job, as one run of each program")
    parser.add_argument("--big-item", action="append", default=[], metavar="NAME=FILE[:FILE...]",
                        help="an input item timed with --big-reps repetitions")
    args = parser.parse_args()
    args.jobs = [j for j in args.jobs.split(",") if j]
    args.peers = [p for p in args.peers.split(",") if p]
    args.reps = max(1, args.reps)

    global SPAWN
    SPAWN = args.spawn or os.path.join(args.bin, "bench", "json-bench-spawn")
    if which(SPAWN) is None:
        print("measure.py: %s is missing (build with -DJSON_BENCH=ON)" % SPAWN, file=sys.stderr)
        return 1
    commands = commands_for(args)
    if not any(c.role == "ours" for c in commands):
        print("measure.py: our programs are missing in %s" % args.bin, file=sys.stderr)
        return 1
    rows, summary, peaks, singles = [], {}, {}, []
    idle = idle_rss(args)
    default_reps = args.reps
    items = [(item, default_reps) for item in args.item]
    items += [(item, max(1, args.big_reps or default_reps)) for item in args.big_item]
    for item, reps in items:
        args.reps = reps
        name, _, files = item.partition("=")
        sources = [f for f in files.split(":") if f]
        size, results = measure_item(name, sources, commands, args, args.scratch)
        report_item(name, len(sources), size, results, args, rows, summary)
        peaks[name] = design_peaks(sources, args)
        if len(sources) == 1 and item in args.item:
            singles.append(name)
        sys.stdout.flush()
    report_summary(summary, args.jobs, singles, peaks, idle)
    if args.csv and rows:
        with open(args.csv, "w", newline="") as f:
            writer = csv.DictWriter(f, fieldnames=list(rows[0].keys()))
            writer.writeheader()
            writer.writerows(rows)
        print()
        print("CSV: %s" % args.csv)
    return 0


if __name__ == "__main__":
    sys.exit(main())
