#!/usr/bin/env python3
"""bench/crash_rounds.py [WORKER_FAULT_TEST]: runs the crash test of the log worker (the real
TarnwickHelper in a sandbox, killed with SIGKILL at random instants while a writer appends
numbered Santa lines, half lines and rotations: renamed or copied and truncated, to numbered or
dated names, some compressed at once) over several seeds, and prints for each run
and in all: kills per minute, events, and how many were lost, written twice or foreign.

Environment: CRASH_SEEDS (comma-separated, default 1,2,3), CRASH_ROUNDS (kills per run,
default 200). Needs root (bubblewrap) and a built tree (build/tests/worker_fault_test).
"""
import os
import re
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TEST = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build/tests/worker_fault_test"))
SEEDS = [s.strip() for s in os.environ.get("CRASH_SEEDS", "1,2,3").split(",") if s.strip()]
ROUNDS = int(os.environ.get("CRASH_ROUNDS", "200"))

SUMMARY = re.compile(r"crash test: seed (\d+), (\d+) kills in ([\d.]+) s \(([\d.]+) rounds/min\), (\d+) events, "
                     r"(\d+) half-written lines, (\d+) renames, (\d+) copy-truncates \((\d+) dated, (\d+) compressed\): (.*)")
COUNTS = re.compile(r"(\d+) events missing, (\d+) written more than once, (\d+) unexpected lines")


def main():
    if not os.access(TEST, os.X_OK):
        raise SystemExit(f"bench: no test program at {TEST} (build it first)")
    print(f"worker_fault_test: {TEST}")
    print(f"{ROUNDS} kills per run, seeds {', '.join(SEEDS)}\n")
    total = {"kills": 0, "seconds": 0.0, "events": 0, "missing": 0, "doubled": 0, "foreign": 0, "failed": 0}
    for seed in SEEDS:
        env = dict(os.environ, TARNWICK_FAULT_SEED=seed, TARNWICK_CRASH_ROUNDS=str(ROUNDS))
        started = time.monotonic()
        run = subprocess.run([TEST, "--gtest_filter=*KillsAtRandomInstants*"], env=env, capture_output=True,
                             text=True, errors="replace")
        wall = time.monotonic() - started
        found = SUMMARY.search(run.stdout)
        if not found:
            print(f"seed {seed}: no summary (exit {run.returncode}, {wall:.0f} s)")
            print("\n".join(run.stdout.splitlines()[-20:]))
            total["failed"] += 1
            continue
        _, kills, seconds, per_minute, events, halves, renames, copies, dated, compressed, result = found.groups()
        missing = doubled = foreign = 0
        counts = COUNTS.search(result)
        if counts:
            missing, doubled, foreign = map(int, counts.groups())
        ok = run.returncode == 0
        print(f"seed {seed}: {kills} kills in {float(seconds):.0f} s = {float(per_minute):.1f} per minute; {events} events, "
              f"{halves} half lines, {renames} renames, {copies} copy-truncates ({dated} dated, {compressed} compressed); "
              f"{'exactly once, in order' if ok else f'{missing} lost, {doubled} doubled, {foreign} foreign'}")
        if not ok:
            kept = re.search(r"files kept in (\S+)", run.stdout)
            if kept:
                print(f"   files kept in {kept.group(1)}")
            total["failed"] += 1
        total["kills"] += int(kills)
        total["seconds"] += float(seconds)
        total["events"] += int(events)
        total["missing"] += missing
        total["doubled"] += doubled
        total["foreign"] += foreign
    if total["seconds"] > 0:
        print(f"\nin all: {total['kills']} kills in {total['seconds']:.0f} s = "
              f"{60 * total['kills'] / total['seconds']:.1f} per minute, {total['events']} events; "
              f"{total['failed']} of {len(SEEDS)} runs failed: {total['missing']} events lost, "
              f"{total['doubled']} written twice, {total['foreign']} foreign lines")
    sys.exit(1 if total["failed"] else 0)


if __name__ == "__main__":
    main()
