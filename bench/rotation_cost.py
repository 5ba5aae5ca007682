#!/usr/bin/env python3
"""What santa.log's rotated neighbours cost the daemon (as root; bubblewrap sandbox).

  bench/rotation_cost.py [path/to/TarnwickHelper]

1. Idle: santa.log just renamed away, the new one empty and unread (the state after every
   rotation until Santa writes again), beside 0, 1,000 and 10,000 rotated files, and beside
   10,000 files of other names: the daemon's CPU time over BENCH_IDLE_SECONDS (default 30) from
   /proc/PID/stat, and its resident memory.
2. A copy-and-truncate made after everything was read (the copy ends exactly at the read
   position) beside 50 compressed rotations: the daemon's CPU time until it follows the
   truncated santa.log again. Each .gz holds BENCH_GZ_MB (default 4) MiB of lines.

Each figure is printed with the same run's baseline beside it (idle beside no file; the copy
beside no .gz) and repeated BENCH_REPEAT (default 3) times for its spread.
"""
import gzip
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HELPER = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build/bin/TarnwickHelper"))
IDLE_SECONDS = float(os.environ.get("BENCH_IDLE_SECONDS", "30"))
GZ_MB = int(os.environ.get("BENCH_GZ_MB", "4"))
REPEAT = int(os.environ.get("BENCH_REPEAT", "3"))
TICKS = os.sysconf("SC_CLK_TCK")


def access_line(n):
    return ("[2026-12-18T10:00:00.%03dZ] I santad: action=FILE_ACCESS|policy_version=v1|policy_name=Docs|"
            "path=/Users/analyst/bench/%d.txt|access_type=OPEN|decision=DENIED|pid=%d|ppid=1|process=cat|"
            "processpath=/bin/cat|uid=501|user=analyst|gid=20|group=staff\n" % (n % 1000, n, 1000 + n))


def other_line(n):
    return "[2026-12-18T10:00:00.000Z] I santad: action=EXEC|decision=ALLOW|reason=BINARY|pid=%d|path=/bin/ls\n" % n


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def following(pid, path):
    """The daemon holds `path` open at its end."""
    want = os.stat(path)
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            st = os.stat("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if (st.st_dev, st.st_ino) == (want.st_dev, want.st_ino):
            with open("/proc/%d/fdinfo/%s" % (pid, fd)) as f:
                pos = int(f.readline().split()[1])
            return pos == os.path.getsize(path)
    return False


def wait_for(condition, timeout=120, step=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(step)
    raise TimeoutError("condition not met")


class Daemon:
    def __init__(self, work):
        self.santa = os.path.join(work, "santa")
        self.prefs = os.path.join(work, "prefs")
        os.makedirs(self.santa, exist_ok=True)
        os.makedirs(self.prefs, exist_ok=True)
        self.log = os.path.join(self.santa, "santa.log")
        r, w = os.pipe()
        self.proc = subprocess.Popen(
            ["bwrap", "--die-with-parent", "--ro-bind", "/usr", "/usr", "--symlink", "usr/bin", "/bin",
             "--symlink", "usr/lib", "/lib", "--symlink", "usr/lib64", "/lib64", "--proc", "/proc",
             "--dev", "/dev", "--tmpfs", "/tmp", "--clearenv", "--info-fd", str(w),
             "--ro-bind", os.path.dirname(HELPER), "/opt/tarnwick/bin",
             "--bind", self.santa, "/private/var/db/santa", "--bind", self.prefs, "/Library/Preferences",
             "/opt/tarnwick/bin/" + os.path.basename(HELPER)],
            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        info = b""
        while b"child-pid" not in info or b"," not in info.split(b"child-pid", 1)[1]:
            info += os.read(r, 4096)
        self.info_fd = r
        self.pid = int(info.split(b"child-pid", 1)[1].split(b":", 1)[1].split(b",", 1)[0])

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        os.close(self.info_fd)


def idle(work, rotated, unrelated=0):
    santa = os.path.join(work, "santa")
    os.makedirs(santa)
    for k in range(rotated):
        with open(os.path.join(santa, "santa.log-20260101%06d" % k), "w") as f:
            f.write(other_line(k))
    for k in range(unrelated):
        with open(os.path.join(santa, "other-%06d" % k), "w") as f:
            f.write(other_line(k))
    with open(os.path.join(santa, "santa.log"), "w") as f:
        f.write(other_line(0))
    d = Daemon(work)
    try:
        wait_for(lambda: following(d.pid, d.log))
        with open(d.log, "a") as f:
            f.write(access_line(1))
        wait_for(lambda: following(d.pid, d.log))
        # Renamed away: the daemon reads the old file's rest, then waits on an empty santa.log.
        os.rename(d.log, os.path.join(santa, "santa.log.0"))
        open(d.log, "w").close()
        wait_for(lambda: following(d.pid, d.log))
        time.sleep(2)
        cpu0 = cpu_seconds(d.pid)
        time.sleep(IDLE_SECONDS)
        return cpu_seconds(d.pid) - cpu0, rss_kib(d.pid)
    finally:
        d.stop()


def copy_truncate(work, compressed):
    santa = os.path.join(work, "santa")
    os.makedirs(santa)
    block = "".join(other_line(k) for k in range(GZ_MB * 1024 * 1024 // len(other_line(0))))
    for k in range(1, compressed + 1):
        with gzip.open(os.path.join(santa, "santa.log.%d.gz" % k), "wt", compresslevel=1) as f:
            f.write(block.replace("pid=", "pid=%d" % k, 1))
    with open(os.path.join(santa, "santa.log"), "w") as f:
        f.write(other_line(0))
    d = Daemon(work)
    try:
        wait_for(lambda: following(d.pid, d.log))
        with open(d.log, "a") as f:
            f.write(block[: 2 * 1024 * 1024].rsplit("\n", 1)[0] + "\n" + access_line(1))
        wait_for(lambda: following(d.pid, d.log))
        time.sleep(1.5)
        cpu0 = cpu_seconds(d.pid)
        shutil.copyfile(d.log, os.path.join(santa, "santa.log.0"))
        os.truncate(d.log, 0)
        time.sleep(0.5)
        with open(d.log, "a") as f:
            f.write(access_line(2))
        wait_for(lambda: following(d.pid, d.log))
        time.sleep(1.5)
        return cpu_seconds(d.pid) - cpu0
    finally:
        d.stop()


def spread(values, unit, scale=1.0):
    v = sorted(x * scale for x in values)
    return "median %.2f %s (%.2f to %.2f)" % (v[len(v) // 2], unit, v[0], v[-1])


def main():
    if os.geteuid() != 0:
        sys.exit("needs root (bubblewrap sandbox)")
    base = tempfile.mkdtemp(prefix="tarnwick-rotation-cost.", dir=os.environ.get("BENCH_DIR", "/var/tmp"))
    try:
        print("daemon: %s" % HELPER)
        print("1. idle %.0f s on an empty, unread santa.log (CPU ms per minute; resident KiB)" % IDLE_SECONDS)
        runs = {}
        cases = [("none", 0, 0), ("1000 rotated", 1000, 0), ("10000 rotated", 10000, 0), ("10000 other", 0, 10000)]
        for r in range(REPEAT):
            for name, rotated, unrelated in cases:  # interleaved: the machine's load falls on all alike
                work = os.path.join(base, "idle-%s-%d" % (name.replace(" ", "-"), r))
                runs.setdefault(name, []).append(idle(work, rotated, unrelated))
                shutil.rmtree(work)
        for name, _, _ in cases:
            cpu = [c for c, _ in runs[name]]
            rss = [m for _, m in runs[name]]
            print("   beside %-14s CPU %s, RSS %s" % (name, spread(cpu, "ms/min", 60000.0 / IDLE_SECONDS),
                                                      spread(rss, "KiB")))
        print("2. copy-and-truncate after everything was read (daemon CPU until it follows again)")
        copies = {}
        for r in range(REPEAT):
            for count in (0, 50):
                work = os.path.join(base, "copy-%d-%d" % (count, r))
                copies.setdefault(count, []).append(copy_truncate(work, count))
                shutil.rmtree(work)
        for count in (0, 50):
            print("   beside %2d .gz (%d MiB each): %s" % (count, GZ_MB, spread(copies[count], "s CPU")))
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
