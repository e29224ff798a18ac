#!/usr/bin/env python3
"""The interleaved comparison of json-pretty, json-compact and json-check with
the command-line peers; bench/run calls it after the build. It reports and
never fails on a timing.

The figures come from maintained tools: each timed run is `perf stat` around
the command (CPU time as task-clock, wall time, minor page faults; descendants
included, microsecond resolution), and the untimed warm-up run before the
repetitions is `/usr/bin/time -f %M` around it, for the peak RSS. What
stays here is what no such tool does: before every run the inputs are copied
fresh into a scratch folder on a tmpfs, so the rewriters, which rewrite in
place, always see the original and every command reads and writes the same
kind of memory-backed file; within a repetition the commands of all jobs run
round-robin, the first one rotating from one repetition to the next, so slow
drifts of the machine touch all of them alike; and the tables of ratios.
"""

import argparse
import csv
import os
import shutil
import statistics
import subprocess
import sys

MB = 1e6
PERF_EVENTS = "task-clock,duration_time,minor-faults"


class Command:
    def __init__(self, job, name, role, argv, stdin=False, loop=False):
        self.job = job      # pretty, compact, check
        self.name = name    # as printed
        self.role = role    # "ours" or the peer's key: yajl, jq, python
        self.argv = argv    # the program and its options; the inputs follow
        self.stdin = stdin  # reads its one input on standard input
        self.loop = loop    # takes one file per process


def quote(text):
    if text and all(c.isalnum() or c in "-_./=" for c in text):
        return text
    return "'" + text.replace("'", "'\\''") + "'"


def invocation(command, inputs, per_process):
    """(argv, standard input path) of one run over `inputs`."""
    if len(inputs) == 1:
        if command.stdin:
            return command.argv, inputs[0]
        return command.argv + inputs, os.devnull
    if not (per_process or command.loop or command.stdin):
        return command.argv + inputs, os.devnull
    # As a user would: a shell loop, one process per file; a peer's rewritten
    # text goes to a file beside the input, as ours replaces the input.
    keeps = command.role != "ours" and command.job != "check"
    target = '"$f.out"' if keeps else "/dev/null"
    source = '< "$f"' if command.stdin else '"$f"'
    program = " ".join(quote(a) for a in command.argv)
    script = "s=0; for f do %s %s > %s || s=1; done; exit $s" % (program, source, target)
    return ["/bin/sh", "-c", script, "sh"] + inputs, os.devnull


def copy_fresh(sources, folder):
    shutil.rmtree(folder, ignore_errors=True)
    os.mkdir(folder)
    inputs = []
    for source in sources:
        target = os.path.join(folder, os.path.basename(source))
        shutil.copyfile(source, target)
        inputs.append(target)
    return inputs


def failure_text(command, code, out, err):
    """Why a run failed, or "": a nonzero status, or one of our message lines
    (ours print them on standard output, and keep status 0 when a save fails)."""
    with open(err, errors="replace") as f:
        text = " ".join(f.read(300).split())
    if command.role == "ours":
        with open(out, errors="replace") as f:
            messages = [line.strip() for line in f if line.startswith("\t")]
        text = "; ".join(messages[:3] + ([text] if text else []))
    if code != 0:
        return "exit %d %s" % (code, text)
    return text


def run_once(command, item, scratch, timed):
    """Copies the inputs fresh and runs the command once. Timed: under perf
    stat, (wall s, cpu s, minor faults, failure); else under /usr/bin/time,
    (peak RSS KiB, failure)."""
    inputs = copy_fresh(item.sources, os.path.join(scratch, "in"))
    out, err, report = (os.path.join(scratch, name) for name in ("out", "err", "report"))
    argv, stdin = invocation(command, inputs, item.per_process)
    if timed:
        wrapper = ["perf", "stat", "-x,", "-o", report, "-e", PERF_EVENTS, "--"]
    else:
        wrapper = ["/usr/bin/time", "-o", report, "-f", "%M"]
    with open(stdin, "rb") as i, open(out, "wb") as o, open(err, "wb") as e:
        code = subprocess.run(wrapper + argv, stdin=i, stdout=o, stderr=e).returncode
    failure = failure_text(command, code, out, err)
    with open(report) as f:
        lines = [line for line in f.read().splitlines() if line and not line.startswith("#")]
    if not timed:
        # GNU time puts "Command exited with non-zero status" before its line.
        return int(lines[-1]), failure
    values = {}
    for line in lines:
        fields = line.split(",")
        if len(fields) > 2:
            values[fields[2]] = float(fields[0]) if fields[0][:1].isdigit() else float("nan")
    return values["duration_time"] / 1e9, values["task-clock"] / 1e3, values["minor-faults"], failure


class Result:
    def __init__(self, command):
        self.command = command
        self.walls, self.cpus, self.faults = [], [], []
        self.rss = 0
        self.runs = self.failures = 0
        self.error = ""

    def add(self, wall, cpu, faults, failure):
        self.walls.append(wall)
        self.cpus.append(cpu)
        self.faults.append(faults)
        self.runs += 1
        if failure:
            self.failures += 1
            self.error = self.error or failure

    def wall(self):
        return statistics.median(self.walls)

    def cpu(self):
        return statistics.median(self.cpus)

    def fault(self):
        return int(statistics.median(self.faults))


class Item:
    def __init__(self, spec, reps, per_process=False, peers=None):
        self.name, _, files = spec.partition("=")
        if per_process:  # a folder: its files, one process each
            self.sources = sorted(os.path.join(files, f) for f in os.listdir(files) if f.endswith(".json"))
        else:
            self.sources = [f for f in files.split(":") if f]
        self.reps = reps
        self.per_process = per_process
        self.peers = peers
        self.size = sum(os.path.getsize(s) for s in self.sources)


def commands_for(args):
    ours = args.bin
    py = args.python
    table = [
        Command("pretty", "json-pretty", "ours", [os.path.join(ours, "json-pretty")]),
        Command("pretty", "json_reformat", "yajl", ["json_reformat"], stdin=True),
        Command("pretty", "jq --indent 4 .", "jq", ["jq", "--indent", "4", "."]),
        Command("pretty", "python3 -m json.tool --indent 4", "python",
                [py, "-m", "json.tool", "--indent", "4", "--no-ensure-ascii"], loop=True),
        Command("compact", "json-compact", "ours", [os.path.join(ours, "json-compact")]),
        Command("compact", "json_reformat -m", "yajl", ["json_reformat", "-m"], stdin=True),
        Command("compact", "jq -c .", "jq", ["jq", "-c", "."]),
        Command("compact", "python3 -m json.tool --compact", "python",
                [py, "-m", "json.tool", "--compact", "--no-ensure-ascii"], loop=True),
        Command("check", "json-check", "ours", [os.path.join(ours, "json-check")]),
        Command("check", "json_verify -q", "yajl", ["json_verify", "-q"], stdin=True),
    ]
    chosen = []
    for command in table:
        if command.job not in args.jobs or (command.role != "ours" and command.role not in args.peers):
            continue
        if shutil.which(command.argv[0]) is None:
            print("note: %s not found, skipped" % command.argv[0], file=sys.stderr)
            continue
        chosen.append(command)
    return chosen


def measure_item(item, commands, args, scratch):
    active = []
    for command in commands:
        if command.role != "ours" and item.peers is not None and command.role not in item.peers:
            continue
        if command.role in ("jq", "python") and args.slow_max_mb is not None and item.size > args.slow_max_mb * MB:
            continue
        active.append(command)
    results = [Result(c) for c in active]
    for _ in range(max(1, args.warmup)):
        for result in results:
            rss, failure = run_once(result.command, item, scratch, False)
            result.rss = max(result.rss, rss)
    for rep in range(item.reps):
        shift = rep % len(results)
        for result in results[shift:] + results[:shift]:
            result.add(*run_once(result.command, item, scratch, True))
    return results


def ratio(peer, ours):
    return peer / ours if ours > 0 else float("nan")


def fmt_ratio(value):
    return "%.2fx" % value if value == value else "-"


def report_item(item, results, rows, summary):
    count = len(item.sources)
    print()
    print("== %s  (%s%.2f MB; %d reps, median%s) ==" % (
        item.name, "%d files, " % count if count > 1 else "", item.size / MB, item.reps,
        "; one process per file" if item.per_process else ""))
    print("%-8s %-33s %9s %8s %9s %8s %8s %8s %9s %9s" % (
        "job", "command", "wall ms", "MB/s", "cpu ms", "cpu MB/s", "RSS MB", "faults", "wall o/p", "cpu o/p"))
    ours = {r.command.job: r for r in results if r.command.role == "ours"}
    entry = summary.setdefault(item.name, {"size": item.size})
    for r in results:
        wall, cpu = r.wall(), r.cpu()
        base = ours.get(r.command.job)
        rw = rc = float("nan")
        if r.command.role != "ours" and base is not None:
            rw, rc = ratio(wall, base.wall()), ratio(cpu, base.cpu())
        note = "  FAILED %d/%d: %s" % (r.failures, r.runs, r.error[:80]) if r.failures else ""
        print("%-8s %-33s %9.1f %8.1f %9.1f %8.1f %8.1f %8d %9s %9s%s" % (
            r.command.job, r.command.name, wall * 1e3, item.size / MB / wall, cpu * 1e3, item.size / MB / cpu,
            r.rss / 1024.0, r.fault(), fmt_ratio(rw), fmt_ratio(rc), note))
        rows.append({
            "item": item.name, "files": count, "bytes": item.size, "job": r.command.job,
            "command": r.command.name, "role": r.command.role, "reps": r.runs,
            "wall_median_s": "%.6f" % wall, "wall_min_s": "%.6f" % min(r.walls),
            "cpu_median_s": "%.6f" % cpu, "cpu_min_s": "%.6f" % min(r.cpus),
            "peak_rss_kib": r.rss, "minor_faults": r.fault(),
            "ratio_wall": "" if rw != rw else "%.4f" % rw, "ratio_cpu": "" if rc != rc else "%.4f" % rc,
            "failures": r.failures,
        })
        entry[(r.command.job, r.command.role)] = (wall, cpu, r.rss, r.fault())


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
        if shutil.which(argv[0]) is None:
            continue
        run = subprocess.run(argv + sources, stdout=subprocess.PIPE, text=True)
        values = [int(word[5:]) for word in run.stdout.split() if word.startswith("peak=")]
        if values:
            peaks[job] = max(values)
    return peaks


def idle_rss(args, work):
    """The peak RSS in KiB of each of our programs run without an argument: what it holds before any file."""
    rss = {}
    report = os.path.join(work, "report")
    for job in ("pretty", "compact", "check"):
        subprocess.run(["/usr/bin/time", "-o", report, "-f", "%M", os.path.join(args.bin, "json-" + job)],
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True)
        with open(report) as f:
            rss[job] = int(f.read().split()[-1])
    return rss


def summed(summary, names):
    """One summary entry for the sum of the single-file items: times and faults added, RSS the largest."""
    total = {"size": 0}
    for name in names:
        for key, value in summary[name].items():
            if key == "size":
                total["size"] += value
                continue
            old = total.get(key, (0.0, 0.0, 0, 0))
            total[key] = (old[0] + value[0], old[1] + value[1], max(old[2], value[2]), old[3] + value[3])
    return total


def report_table(summary, title, cell):
    """Our three programs and yajl's, one figure per cell from (entry, value)."""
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


def report_summary(summary, jobs, singles, peaks, idle):
    columns = [c for c in SUMMARY_COLUMNS if c[0] in jobs]
    if len(singles) > 1:
        summary = dict(summary)
        summary["sum of %d files" % len(singles)] = summed(summary, singles)
    for kind, index in (("wall", 0), ("CPU (user+sys)", 1)):
        print()
        print("== ratio ours/peer by %s time (the peer's time over ours, >1: ours is faster; MB/s is ours) ==" % kind)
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
                    if j == job:
                        peer = entry.get((job, role))
                        line += " %9s" % (fmt_ratio(ratio(peer[index], ours[index])) if peer and ours else "-")
            print(line)
    report_table(summary, "peak RSS in MB (ours: pretty / compact / check; the fastest peer, yajl)",
                 lambda entry, value: "%9.1f" % (value[2] / 1024.0))
    report_table(summary, "minor page faults per MB of input (first touches of memory)",
                 lambda entry, value: "%9.0f" % (value[3] / (entry["size"] / MB)))
    if not peaks:
        return
    print()
    print("== peak RSS over the blocks the design holds at once: (peak RSS - RSS of a run without")
    print("   files) / the most bytes the allocator held (json-stages-*); MB are the latter ==")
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
    parser.add_argument("--scratch", required=True, help="a folder of our own on a tmpfs")
    parser.add_argument("--csv", help="write the rows here")
    parser.add_argument("--reps", type=int, default=10)
    parser.add_argument("--big-reps", type=int,
                        help="repetitions for the --big-item and --folder-item inputs (default: --reps)")
    parser.add_argument("--warmup", type=int, default=1, help="untimed runs first (at least 1: the peak RSS)")
    parser.add_argument("--jobs", default="pretty,compact,check")
    parser.add_argument("--peers", default="yajl,jq,python")
    parser.add_argument("--python", default=sys.executable, help="the interpreter for python3 -m json.tool")
    parser.add_argument("--slow-max-mb", type=float, help="skip jq and python on inputs above this size")
    parser.add_argument("--item", action="append", default=[], metavar="NAME=FILE[:FILE...]",
                        help="an input; several files make one job, one run of each program that takes them")
    parser.add_argument("--big-item", action="append", default=[], metavar="NAME=FILE",
                        help="an input timed with --big-reps repetitions")
    parser.add_argument("--folder-item", action="append", default=[], metavar="NAME=DIR",
                        help="the .json files of DIR, one process per file, against yajl only")
    args = parser.parse_args()
    args.jobs = [j for j in args.jobs.split(",") if j]
    args.peers = [p for p in args.peers.split(",") if p]
    reps = max(1, args.reps)
    big_reps = max(1, args.big_reps or reps)

    commands = commands_for(args)
    if not any(c.role == "ours" for c in commands):
        print("measure.py: our programs are missing in %s" % args.bin, file=sys.stderr)
        return 1
    items = [Item(spec, reps) for spec in args.item]
    items += [Item(spec, big_reps) for spec in args.big_item]
    items += [Item(spec, big_reps, per_process=True, peers=("yajl",)) for spec in args.folder_item]
    rows, summary, peaks = [], {}, {}
    singles = [item.name for item in items[:len(args.item)] if len(item.sources) == 1]
    idle = idle_rss(args, args.scratch)
    for item in items:
        results = measure_item(item, commands, args, args.scratch)
        report_item(item, results, rows, summary)
        if not item.per_process:
            peaks[item.name] = design_peaks(item.sources, args)
        sys.stdout.flush()
    report_summary(summary, args.jobs, singles, peaks, idle)
    write_csv(args.csv, rows)
    return 0


def write_csv(path, rows):
    """The rows, one dict each, as a CSV file at `path` (nothing without a path or rows)."""
    if not path or not rows:
        return
    with open(path, "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=list(rows[0].keys()))
        writer.writeheader()
        writer.writerows(rows)
    print()
    print("CSV: %s" % path)


if __name__ == "__main__":
    sys.exit(main())
