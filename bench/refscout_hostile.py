#!/usr/bin/env python3
"""bench/refscout_hostile.py [--runs N] [--timeout S] [REFSCOUT]: the whole refscout process on
where-from values built to cost it time or memory (reference fan-out, deep nesting, huge counts,
many strings, items and escapes; up to 64 KiB each), one file each, in a tmpfs directory (which
keeps values of that size; ext4 keeps about 4 KB).

For each value: wall time of the process (start-up included) over N runs by hyperfine, its peak
resident set by GNU time, and whether every run printed exactly one line without control
characters and exited 0. The median and the CPU time (user + system, mean) are the figures: the
machine is shared, and a maximum mostly measures the neighbours; compare with the typical value,
measured first. Ends with the worst case of all. Goal: under 10 ms and 16 MiB for every value.
"""
import argparse
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "refscout"))
import fixtures  # noqa: E402

WHERE_FROMS = "user.com.apple.metadata:kMDItemWhereFroms"
ONE_LINE = re.compile(rb"^[^\x00-\x1f\x7f]*\n$")
GOAL_SECONDS, GOAL_BYTES = 0.010, 16 << 20


def run_group(args, timeout, **kwargs):
    """subprocess.run in a new process group, all of which is killed on timeout: killing only
    hyperfine or GNU time would leave the refscout below it running."""
    with subprocess.Popen(args, start_new_session=True, **kwargs) as proc:
        try:
            out, err = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
            raise
        return subprocess.CompletedProcess(args, proc.returncode, out, err)


def measure(refscout, path, runs, timeout):
    """Median and max wall time (hyperfine), peak RSS (GNU time), and whether every run kept the
    promise. RSS comes from a separate small parent: ru_maxrss counts the pages a child held
    before its exec, which from this Python process would be Python's own."""
    with tempfile.NamedTemporaryFile(suffix=".json") as report:
        hyperfine = run_group(
            ["hyperfine", "--shell=none", "--warmup", "3", "--runs", str(runs), "--style", "none",
             "--export-json", report.name, "--", "%s %s" % (refscout, path)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=timeout * (runs + 3))
        result = json.load(open(report.name))["results"][0] if hyperfine.returncode == 0 else None
    times = result["times"] if result else None
    cpu = result["user"] + result["system"] if result else None
    peak, good = 0, hyperfine.returncode == 0
    for _ in range(3):
        p = run_group(["/usr/bin/time", "-f", "%M", refscout, path], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=timeout)
        peak = max(peak, int(p.stderr.split()[-1]) * 1024)
        good = good and p.returncode == 0 and ONE_LINE.match(p.stdout) is not None
    return times, cpu, peak, good


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("refscout", nargs="?", default="build/bin/refscout")
    parser.add_argument("--runs", type=int, default=50)
    parser.add_argument("--timeout", type=float, default=60.0, help="seconds before a run is killed")
    args = parser.parse_args()
    refscout = os.path.realpath(args.refscout)
    if not os.access(refscout, os.X_OK):
        sys.exit("no program at %s (build it first)" % refscout)
    if not os.path.isdir("/dev/shm"):
        sys.exit("no /dev/shm: a tmpfs directory is needed for 64 KiB attribute values")

    work = tempfile.mkdtemp(prefix="refscout-hostile-", dir="/dev/shm")
    try:
        values = [("typical", fixtures.binary_plist(
            ["https://downloads.example.com/Installer.dmg?ref=partner&utm_source=mail", "https://www.example.com/"]),
            b"partner")]
        values += fixtures.hostile_cases()
        print("load average %.2f %.2f %.2f on %d CPUs" % (*os.getloadavg(), os.cpu_count()))
        print("%-26s %7s %10s %10s %8s %9s  %s" % ("value", "bytes", "median ms", "max ms", "cpu ms", "peak MiB",
                                                 "one line, exit 0"))
        worst_time, worst_cpu, worst_rss, typical = ("", 0.0), ("", 0.0), ("", 0), 0.0
        for name, data, _ in values:
            path = os.path.join(work, name)
            with open(path, "wb"):
                pass
            os.setxattr(path, WHERE_FROMS, data)
            try:
                times, cpu, peak, good = measure(refscout, path, args.runs, args.timeout)
            except subprocess.TimeoutExpired:
                print("%-26s %7d  no answer within %.0f s" % (name, len(data), args.timeout))
                continue
            if times is None:
                print("%-26s %7d  a run failed (crash or non-zero status)" % (name, len(data)))
                continue
            median = statistics.median(times)
            print("%-26s %7d %10.2f %10.2f %8.2f %9.1f  %s" % (name, len(data), median * 1e3, max(times) * 1e3,
                                                             cpu * 1e3, peak / 2**20, "yes" if good else "NO"))
            sys.stdout.flush()
            if name == "typical":
                typical = median
            else:
                if median > worst_time[1]:
                    worst_time = (name, median)
                if cpu > worst_cpu[1]:
                    worst_cpu = (name, cpu)
                if peak > worst_rss[1]:
                    worst_rss = (name, peak)
            os.unlink(path)
        print("worst median time: %s, %.2f ms (goal < %.0f ms: %s)" % (
            worst_time[0], worst_time[1] * 1e3, GOAL_SECONDS * 1e3, "met" if worst_time[1] < GOAL_SECONDS else "NOT met"))
        print("worst cpu time:    %s, %.2f ms (user + system, mean)" % (worst_cpu[0], worst_cpu[1] * 1e3))
        print("typical value:     %.2f ms median: on a busy machine most of any run is waiting for a CPU" % (typical * 1e3))
        print("worst peak RSS:    %s, %.1f MiB (goal < %d MiB: %s)" % (
            worst_rss[0], worst_rss[1] / 2**20, GOAL_BYTES >> 20, "met" if worst_rss[1] < GOAL_BYTES else "NOT met"))
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
