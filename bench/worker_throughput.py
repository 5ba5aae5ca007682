#!/usr/bin/env python3
"""bench/worker_throughput.py [TARNWICK_HELPER [APPEND_FLUSH_LOOP]]: the real daemon in a
bubblewrap sandbox whose santa.log and log.json live in one directory (BENCH_DIR, default
/var/tmp; /dev/shm for tmpfs, where a flush is free and the CPU per record is what shows). As
installed, it logs to a journal: a stand-in socket at /run/systemd/journal/socket that this
script drains (BENCH_JOURNAL=0 leaves it out: the daemon then writes every line, debug lines
included, to standard error, which goes nowhere). Prints:

1. Per record: BENCH_ROUNDS (default 8) interleaved rounds. Each round appends BENCH_BURST
   (default 1000) distinct file-access lines to santa.log at once, then runs the C reference
   loop (build/bin/append_flush_loop: one write and one fsync per record, then one write and one
   fdatasync) on the very records the daemon wrote, into log.json's directory. Both sides are
   timed by the same watcher, from the first record in their output to the last; CPU time is
   each process's own count (the daemon: all its threads, /proc/PID/task/*/schedstat, from the
   append until its end-of-data work is done; the loop: CLOCK_PROCESS_CPUTIME_ID around the loop).
   Per round and then median, over all rounds and spread. Goal: at least 0.95 of the fsync
   loop's rate; CPU per record at most 1.5 times the loop's.
1s. Syscalls per record: strace -c -f over BENCH_STRACE_RECORDS (default 3000) records, the
   daemon's every thread from before the burst to the end of its end-of-data work, and the
   fsync loop over the same records.
2. Skipping: a burst of other Santa lines followed by one file-access line, rotated in as a new
   santa.log, from the daemon's first read of it until that line is in log.json, and the daemon's
   CPU time, against `grep -c` over the same bytes. Goal: not slower than grep.
3. Idle: the daemon's resident memory and CPU time over BENCH_IDLE_SECONDS (default 60) of
   polling with nothing to read.
4. A long line: BENCH_LONG_LINE_MB of bytes without a line feed, then a line feed and one
   file-access line; the daemon's peak resident memory (VmHWM) and whether the line arrived.
   Goal: under 32 MiB.

BENCH_PARTS picks the parts (default "1,s,2,3,4"; e.g. "1,s" for the per-record figures only).
"""
import os
import signal
import resource
import socket
import threading
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HELPER = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build/bin/TarnwickHelper"))
LOOP = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else os.path.join(os.path.dirname(HELPER), "append_flush_loop"))
BURST = int(os.environ.get("BENCH_BURST", "1000"))             # file-access lines per round
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "8"))
STRACE_RECORDS = int(os.environ.get("BENCH_STRACE_RECORDS", "3000"))
PARTS = [p.strip() for p in os.environ.get("BENCH_PARTS", "1,s,2,3,4").split(",")]
SKIP_MB = int(os.environ.get("BENCH_SKIP_MB", "1024"))         # other lines, in MiB
IDLE_SECONDS = int(os.environ.get("BENCH_IDLE_SECONDS", "60"))
LONG_LINE_MB = int(os.environ.get("BENCH_LONG_LINE_MB", "2048"))
JOURNAL = os.environ.get("BENCH_JOURNAL", "1") != "0"
TICK = os.sysconf("SC_CLK_TCK")


def access_line(n):
    sec = n % 60
    return (f"[2024-05-06T07:{(n // 60) % 60:02d}:{sec:02d}.123Z] I santad: action=FILE_ACCESS|policy_version=rev3"
            f"|policy_name=Docs|path=/Users/analyst/Documents/report-{n}.txt|access_type=OPEN|decision=DENIED"
            f"|pid={10000 + n}|ppid=1|process=cat|processpath=/bin/cat|uid=501|user=analyst|gid=20|group=staff\n")


def exec_line(n):
    return (f"[2024-05-06T07:08:09.{n % 1000:03d}Z] I santad: action=EXEC|decision=ALLOW|reason=BINARY"
            f"|explain=critical system binary|sha256=5f2b9c0d{n:08x}|cert_sha256=d84db96af8c2e60ac4c851a21ec460f6"
            f"|cert_cn=Software Signing|pid={n % 99999}|ppid=1|uid=0|user=root|gid=0|group=wheel|mode=M"
            f"|path=/usr/libexec/xpcproxy\n")


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime + stime


def cpu_ns(pid):
    """CPU time of all the process's threads, in nanoseconds, from the scheduler's own count."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            total += int(open(f"/proc/{pid}/task/{tid}/schedstat").read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass  # a thread that ended meanwhile
    return total


def rss_kib(pid, field="VmRSS:"):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(field):
            return int(line.split()[1])
    return 0


class LineCounter:
    """Counts the lines of a growing file, reading only what was added since the last call."""

    def __init__(self, path):
        self.path, self.offset, self.lines = path, 0, 0

    def __call__(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except FileNotFoundError:
            return 0
        self.offset += len(data)
        self.lines += data.count(b"\n")
        return self.lines


def wait_for(condition, timeout=300, step=0.002):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(step)
    raise SystemExit("bench: timed out")


def following(pid, path):
    """The daemon has santa.log open at its end: what is appended from now on is read."""
    st = os.stat(path)
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            fst = os.stat(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if (fst.st_dev, fst.st_ino) == (st.st_dev, st.st_ino):
            for line in open(f"/proc/{pid}/fdinfo/{fd}"):
                if line.startswith("pos:") and int(line.split()[1]) == st.st_size:
                    return True
    return False


def read_position(pid, st):
    """Where the daemon's handle on the file `st` describes stands; -1 when it has none."""
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            fst = os.stat(f"/proc/{pid}/fd/{fd}")
            if (fst.st_dev, fst.st_ino) == (st.st_dev, st.st_ino):
                for line in open(f"/proc/{pid}/fdinfo/{fd}"):
                    if line.startswith("pos:"):
                        return int(line.split()[1])
        except OSError:
            continue
    return -1


class JournalStandIn:
    """A datagram socket where the daemon's journal records arrive; counts and drops them."""

    def __init__(self, directory):
        os.makedirs(directory)
        self.directory = directory
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(os.path.join(directory, "socket"))
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        self.records = self.bytes = 0
        threading.Thread(target=self.drain, daemon=True).start()

    def drain(self):
        while True:
            data = self.sock.recv(1 << 20)
            self.records += 1
            self.bytes += len(data)


class Daemon:
    def __init__(self, work):
        self.santa = os.path.join(work, "santa")
        self.prefs = os.path.join(work, "prefs")
        os.makedirs(self.santa)
        os.makedirs(self.prefs)
        self.journal = JournalStandIn(os.path.join(work, "journal")) if JOURNAL else None
        journal = ["--bind", self.journal.directory, "/run/systemd/journal"] if JOURNAL else []
        self.log = os.path.join(self.santa, "santa.log")
        self.output = os.path.join(self.prefs, "Tarnwick", "log.json")
        with open(self.log, "w") as f:
            f.write(exec_line(0))
        r, w = os.pipe()
        self.proc = subprocess.Popen(
            ["bwrap", "--die-with-parent", "--ro-bind", "/usr", "/usr", "--symlink", "usr/bin", "/bin",
             "--symlink", "usr/lib", "/lib", "--symlink", "usr/lib64", "/lib64", "--proc", "/proc",
             "--dev", "/dev", "--tmpfs", "/tmp", "--clearenv", "--info-fd", str(w),
             "--ro-bind", os.path.dirname(HELPER), "/opt/tarnwick/bin",
             "--bind", self.santa, "/private/var/db/santa", "--bind", self.prefs, "/Library/Preferences",
             *journal, "/opt/tarnwick/bin/" + os.path.basename(HELPER)],
            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        info = b""
        while b"child-pid" not in info or b"," not in info.split(b"child-pid", 1)[1]:
            info += os.read(r, 4096)
        self.info_fd = r
        self.pid = int(info.split(b"child-pid", 1)[1].split(b":", 1)[1].split(b",", 1)[0])
        wait_for(lambda: following(self.pid, self.log), timeout=30)

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        os.close(self.info_fd)


def timed_child(cmd, **kw):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.perf_counter()
    out = subprocess.run(cmd, check=False, stdout=subprocess.PIPE, **kw).stdout
    wall = time.perf_counter() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu, out


def median(values):
    v = sorted(values)
    return v[len(v) // 2] if len(v) % 2 else (v[len(v) // 2 - 1] + v[len(v) // 2]) / 2


def timed_records(counter, before, count):
    """The watcher, the same for both sides: polls the output every millisecond, reading only
    what was added; the time from the first new record to the last."""
    wait_for(lambda: counter() > before, step=0.001)
    t_first = time.perf_counter()
    wait_for(lambda: counter() >= before + count, step=0.001)
    return time.perf_counter() - t_first


def daemon_burst(d, written, counter):
    """Appends BURST file-access lines to santa.log at once; returns the daemon's records, the
    time from its first record to its last, and the CPU time of all its threads meanwhile."""
    burst = "".join(access_line(n) for n in range(written, written + BURST))
    cpu0 = cpu_ns(d.pid)
    with open(d.log, "a") as f:
        f.write(burst)
    seconds = timed_records(counter, written, BURST)
    # The end of the data costs a look at both files and a durable save: part of the burst.
    wait_for(lambda: read_position(d.pid, os.stat(d.log)) == os.path.getsize(d.log), step=0.001)
    time.sleep(0.05)
    cpu = cpu_ns(d.pid) - cpu0
    with open(d.output, "rb") as f:
        records = f.read().splitlines(keepends=True)[written:]
    assert len(records) == BURST, len(records)
    return b"".join(records), seconds, cpu


def loop_burst(d, work, records, flush, name):
    """The reference loop on the same records, in log.json's directory, timed by the same
    watcher; its CPU time is its own count over the loop."""
    source = os.path.join(work, "records")
    with open(source, "wb") as f:
        f.write(records)
    target = os.path.join(os.path.dirname(d.output), name)
    counter = LineCounter(target)
    proc = subprocess.Popen([LOOP, flush, source, target], stdout=subprocess.PIPE, text=True)
    seconds = timed_records(counter, 0, BURST)
    out = proc.communicate()[0].split()
    assert proc.returncode == 0 and int(out[1]) == BURST, out
    os.remove(target)
    return seconds, int(out[3])


def per_record_cost(d, work, written, counter):
    """Interleaved rounds: the daemon's burst, then the fsync loop and the fdatasync loop on the
    very records it wrote, so that all three see the same disk weather."""
    rounds = []
    for r in range(ROUNDS):
        records, d_s, d_cpu = daemon_burst(d, written, counter)
        written += BURST
        f_s, f_cpu = loop_burst(d, work, records, "fsync", "loop-fsync.json")
        s_s, s_cpu = loop_burst(d, work, records, "fdatasync", "loop-fdatasync.json")
        rounds.append(((BURST - 1) / d_s, (BURST - 1) / f_s, (BURST - 1) / s_s, d_cpu, f_cpu, s_cpu))
    print(f"\n1. per record, {ROUNDS} interleaved rounds of {BURST} records of ~{len(records) // BURST} bytes,"
          " one write and one flush each; rates from the first record to the last, the same watcher on each side")
    print("   round   daemon rec/s  fsync loop  fdatasync loop  ratio to fsync  CPU us/record: daemon  fsync loop  fdatasync loop")
    for i, (dr, fr, sr, dc, fc, sc) in enumerate(rounds):
        print(f"   {i + 1:5d}  {dr:13.0f}  {fr:10.0f}  {sr:14.0f}  {dr / fr:14.2f}"
              f"  {dc / BURST / 1e3:21.1f}  {fc / BURST / 1e3:10.1f}  {sc / BURST / 1e3:14.1f}")
    ratios = [dr / fr for dr, fr, *_ in rounds]
    ratios_d = [dr / sr for dr, _, sr, *_ in rounds]
    # Over all rounds: all records over all the time each side spent.
    overall = sum(1 / fr for _, fr, *_ in rounds) / sum(1 / dr for dr, *_ in rounds)
    overall_d = sum(1 / sr for _, _, sr, *_ in rounds) / sum(1 / dr for dr, *_ in rounds)
    print(f"   daemon / fsync loop:     median {median(ratios):.2f}, over all rounds {overall:.2f},"
          f" spread {min(ratios):.2f}-{max(ratios):.2f} (goal >= 0.95)")
    print(f"   daemon / fdatasync loop: median {median(ratios_d):.2f}, over all rounds {overall_d:.2f},"
          f" spread {min(ratios_d):.2f}-{max(ratios_d):.2f}")
    d_us = [r[3] / BURST / 1e3 for r in rounds]
    f_us = [r[4] / BURST / 1e3 for r in rounds]
    cpu_ratios = [a / b for a, b in zip(d_us, f_us)]
    total = sum(r[3] for r in rounds) / sum(r[4] for r in rounds)
    print(f"   CPU per record: daemon median {median(d_us):.1f} us ({min(d_us):.1f}-{max(d_us):.1f}),"
          f" fsync loop median {median(f_us):.1f} us ({min(f_us):.1f}-{max(f_us):.1f});"
          f" ratio median {median(cpu_ratios):.2f}, over all {total:.2f}, spread {min(cpu_ratios):.2f}-{max(cpu_ratios):.2f}")
    if d.journal:
        print(f"   journal records received meanwhile: {d.journal.records} ({d.journal.bytes} bytes)")
    return written


def strace_counts(path):
    """strace -c's table: {syscall: calls}."""
    calls = {}
    for line in open(path):
        f = line.split()
        if len(f) >= 5 and f[0][0].isdigit() and f[-1] not in ("total",):
            calls[f[-1]] = int(f[3])
    return calls


def syscalls_per_record(d, work, written, counter):
    """strace -c -f over STRACE_RECORDS records: the daemon's every thread from before the burst
    until its end-of-data work is done, and the fsync loop over the same records."""
    out = os.path.join(work, "strace-daemon")
    tracer = subprocess.Popen(["strace", "-c", "-f", "-q", "-o", out, "-p", str(d.pid)],
                              stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:  # attached to every thread
        tids = os.listdir(f"/proc/{d.pid}/task")
        if all(int(open(f"/proc/{d.pid}/task/{t}/status").read().split("TracerPid:")[1].split()[0]) for t in tids):
            break
        time.sleep(0.01)
    burst = "".join(access_line(n) for n in range(written, written + STRACE_RECORDS))
    with open(d.log, "a") as f:
        f.write(burst)
    wait_for(lambda: counter() >= written + STRACE_RECORDS, step=0.01)
    wait_for(lambda: read_position(d.pid, os.stat(d.log)) == os.path.getsize(d.log), step=0.01)
    time.sleep(0.2)
    tracer.send_signal(signal.SIGINT)
    tracer.wait()
    daemon = strace_counts(out)
    with open(d.output, "rb") as f:
        records = b"".join(f.read().splitlines(keepends=True)[written:])
    written += STRACE_RECORDS
    source = os.path.join(work, "records")
    with open(source, "wb") as f:
        f.write(records)
    target = os.path.join(os.path.dirname(d.output), "loop-strace.json")
    loop_out = os.path.join(work, "strace-loop")
    subprocess.run(["strace", "-c", "-f", "-q", "-o", loop_out, LOOP, "fsync", source, target],
                   check=True, stdout=subprocess.DEVNULL)
    os.remove(target)
    loop = strace_counts(loop_out)
    n = STRACE_RECORDS

    def table(calls):
        top = sorted(calls.items(), key=lambda kv: -kv[1])
        return ", ".join(f"{name} {count / n:.3f}" for name, count in top if count / n >= 0.001)

    print(f"\n1s. syscalls per record (strace -c -f over {n} records)")
    print(f"   daemon, all threads, from before the burst to after its end-of-data work:"
          f" {sum(daemon.values()) / n:.2f} ({table(daemon)})")
    print(f"   fsync loop, whole process: {sum(loop.values()) / n:.2f} ({table(loop)})")
    return written


def skipping(d, written, records_in_output):
    # The burst arrives as a rotated-in santa.log, so that the daemon meets all of it at once,
    # as grep does; its time runs from its first read of the new file (sampled through /proc)
    # until the record is in log.json.
    block = "".join(exec_line(n) for n in range(4096)).encode()
    skip = os.path.join(d.santa, "incoming.log")
    with open(skip, "wb") as f:
        for _ in range(SKIP_MB * 1024 * 1024 // len(block)):
            f.write(block)
        f.write(access_line(10**6).encode())
    size = os.path.getsize(skip)
    subprocess.run(["cat", skip], stdout=subprocess.DEVNULL)  # into the page cache
    g_wall, g_cpu, g_out = timed_child(["grep", "-c", "I santad: action=FILE_ACCESS", skip])
    assert g_out.strip() == b"1", g_out
    new = os.stat(skip)
    cpu0 = cpu_seconds(d.pid)
    os.rename(skip, d.log)
    wait_for(lambda: read_position(d.pid, new) > 0, step=0.0005)
    t_start = time.perf_counter()
    wait_for(lambda: records_in_output() >= written + 1, step=0.001)
    t_done = time.perf_counter()
    daemon_cpu = cpu_seconds(d.pid) - cpu0
    print(f"\n2. skipping {size / 2**20:.0f} MiB of other lines ({size // len(exec_line(0))} lines), then one file-access line")
    print(f"   daemon, first read -> record in log.json: {t_done - t_start:6.2f} s wall, {daemon_cpu:.2f} s CPU")
    print(f"   grep -c over the same bytes:              {g_wall:6.2f} s wall, {g_cpu:.2f} s CPU")
    return written + 1


def idle(d):
    time.sleep(2)
    cpu0 = cpu_seconds(d.pid)
    time.sleep(IDLE_SECONDS)
    idle_cpu = cpu_seconds(d.pid) - cpu0
    print(f"\n3. idle, {IDLE_SECONDS} s of polling with nothing new")
    print(f"   resident memory: {rss_kib(d.pid)} KiB")
    print(f"   CPU time: {idle_cpu * 1000:.0f} ms ({100 * idle_cpu / IDLE_SECONDS:.3f} % of one core)")


def long_line(d, written, records_in_output):
    # One line far longer than any real one, written as it comes.
    chunk = b"x" * (1 << 20)
    with open(d.log, "ab") as f:
        for _ in range(LONG_LINE_MB):
            f.write(chunk)
        f.write(b"\n" + access_line(2 * 10**6).encode())
    wait_for(lambda: records_in_output() >= written + 1, timeout=600, step=0.05)
    print(f"\n4. a line of {LONG_LINE_MB} MiB without a line feed, then a file-access line")
    print(f"   the file-access line arrived; peak resident memory: {rss_kib(d.pid, 'VmHWM:')} KiB (goal < 32768)")
    return written + 1


def main():
    for program in (HELPER, LOOP):
        if not os.access(program, os.X_OK):
            raise SystemExit(f"bench: no program at {program} (build it first)")
    base = os.environ.get("BENCH_DIR", "/var/tmp")
    work = tempfile.mkdtemp(prefix="tarnwick-bench.", dir=base)
    try:
        fs = subprocess.run(["df", "--output=source,fstype", base], capture_output=True, text=True).stdout.split("\n")[1]
        print(f"TarnwickHelper: {HELPER}")
        print(f"disk: {base} ({' '.join(fs.split())}); load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
        print("logging to: " + ("a journal (stand-in), at the daemon's level for it" if JOURNAL
                                else "standard error (nowhere), every line"))
        d = Daemon(work)
        try:
            written = 0
            counter = LineCounter(d.output)
            if "1" in PARTS:
                written = per_record_cost(d, work, written, counter)
            if "s" in PARTS:
                written = syscalls_per_record(d, work, written, counter)
            if "2" in PARTS:
                written = skipping(d, written, counter)
            if "3" in PARTS:
                idle(d)
            if "4" in PARTS:
                written = long_line(d, written, counter)
        finally:
            d.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
