#!/usr/bin/env python3
"""bench/worker_throughput.py [TARNWICK_HELPER]: the real daemon in a bubblewrap sandbox whose
santa.log and log.json live in one directory on disk (BENCH_DIR, default /var/tmp). As installed,
it logs to a journal: a stand-in socket at /run/systemd/journal/socket that this script drains
(BENCH_JOURNAL=0 leaves it out: the daemon then writes every line, debug lines included, to
standard error, which goes nowhere). Prints:

1. Durable throughput: a burst of distinct file-access lines, from the first record in log.json
   to the last, against a plain loop that appends and fsyncs the same records one by one to a file
   in the same directory. Goal: at least 0.95 of the loop's rate.
2. Skipping: a burst of other Santa lines followed by one file-access line, rotated in as a new
   santa.log, from the daemon's first read of it until that line is in log.json, and the daemon's
   CPU time, against `grep -c` over the same bytes. Goal: not slower than grep.
3. Idle: the daemon's resident memory and CPU time over a minute of polling with nothing to read.
4. A long line: BENCH_LONG_LINE_MB of bytes without a line feed, then a line feed and one
   file-access line; the daemon's peak resident memory (VmHWM) and whether the line arrived.
   Goal: under 32 MiB.
"""
import os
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
BURST = int(os.environ.get("BENCH_BURST", "1000"))             # file-access lines per round
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "3"))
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


def main():
    if not os.access(HELPER, os.X_OK):
        raise SystemExit(f"bench: no program at {HELPER} (build it first)")
    base = os.environ.get("BENCH_DIR", "/var/tmp")
    work = tempfile.mkdtemp(prefix="tarnwick-bench.", dir=base)
    try:
        fs = subprocess.run(["df", "--output=source,fstype", base], capture_output=True, text=True).stdout.split("\n")[1]
        print(f"TarnwickHelper: {HELPER}")
        print(f"disk: {base} ({' '.join(fs.split())})")
        print("logging to: " + ("a journal (stand-in), at the daemon's level for it" if JOURNAL
                                else "standard error (nowhere), every line"))
        d = Daemon(work)
        try:
            # 1. Durable throughput, in alternating rounds so that both see the same disk weather.
            rounds = []
            written = 0
            cpu_before = cpu_seconds(d.pid)
            records_in_output = LineCounter(d.output)
            for r in range(ROUNDS):
                burst = "".join(access_line(n) for n in range(written, written + BURST))
                with open(d.log, "a") as f:
                    f.write(burst)
                # Polling every millisecond reads only what was appended since: cheap next to
                # the daemon's flushes. A coarser step would show as a late end, and a burst of a
                # fraction of a second on a fast disk would come out tens of percent too slow.
                wait_for(lambda: records_in_output() > written, step=0.001)
                t_first = time.perf_counter()
                wait_for(lambda: records_in_output() >= written + BURST, step=0.001)
                t_last = time.perf_counter()
                daemon_rate = (BURST - 1) / (t_last - t_first)
                records = open(d.output, "rb").read().splitlines(keepends=True)[written:]
                assert len(records) == BURST, len(records)
                written += BURST
                plain = os.path.join(d.prefs, f"plain-{r}.json")
                fd = os.open(plain, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
                os.write(fd, records[0])
                os.fsync(fd)
                t0 = time.perf_counter()
                for rec in records[1:]:
                    os.write(fd, rec)
                    os.fsync(fd)
                loop_rate = (BURST - 1) / (time.perf_counter() - t0)
                os.close(fd)
                rounds.append((daemon_rate, loop_rate))
            print(f"\n1. durable throughput, {ROUNDS} rounds of {BURST} records of ~{len(records[0])} bytes, one fsync each")
            for daemon_rate, loop_rate in rounds:
                print(f"   daemon {daemon_rate:7.0f} records/s, plain append+fsync loop {loop_rate:7.0f} records/s,"
                      f" ratio {daemon_rate / loop_rate:.2f}")
            daemon_cpu = cpu_seconds(d.pid) - cpu_before
            print(f"   daemon CPU time per record: {daemon_cpu / (ROUNDS * BURST) * 1e6:.0f} us"
                  f" ({daemon_cpu:.2f} s for {ROUNDS * BURST} records; steadier than the rates on a busy disk)")
            if d.journal:
                print(f"   journal records received meanwhile: {d.journal.records} ({d.journal.bytes} bytes)")
            ratios = sorted(a / b for a, b in rounds)
            # Over all rounds: records per second of time spent, for each side.
            overall = (len(rounds) / sum(1 / a for a, _ in rounds)) / (len(rounds) / sum(1 / b for _, b in rounds))
            print(f"   median ratio: {ratios[len(ratios) // 2]:.2f}, over all rounds: {overall:.2f} (goal >= 0.95)")

            # 2. Skipping other lines. The burst arrives as a rotated-in santa.log, so that the
            # daemon meets all of it at once, as grep does; its time runs from its first read of
            # the new file (sampled through /proc) until the record is in log.json.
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

            # 3. Idle.
            time.sleep(2)
            cpu0 = cpu_seconds(d.pid)
            time.sleep(IDLE_SECONDS)
            idle_cpu = cpu_seconds(d.pid) - cpu0
            print(f"\n3. idle, {IDLE_SECONDS} s of polling with nothing new")
            print(f"   resident memory: {rss_kib(d.pid)} KiB")
            print(f"   CPU time: {idle_cpu * 1000:.0f} ms ({100 * idle_cpu / IDLE_SECONDS:.3f} % of one core)")

            # 4. One line far longer than any real one, written as it comes.
            chunk = b"x" * (1 << 20)
            with open(d.log, "ab") as f:
                for _ in range(LONG_LINE_MB):
                    f.write(chunk)
                f.write(b"\n" + access_line(2 * 10**6).encode())
            wait_for(lambda: records_in_output() >= written + 2, timeout=600, step=0.05)
            print(f"\n4. a line of {LONG_LINE_MB} MiB without a line feed, then a file-access line")
            print(f"   the file-access line arrived; peak resident memory: {rss_kib(d.pid, 'VmHWM:')} KiB (goal < 32768)")
        finally:
            d.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
