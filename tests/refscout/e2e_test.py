#!/usr/bin/env python3
"""refscout as a user runs it: real files with extended attributes in a temporary directory.

Usage: e2e_test.py REFSCOUT [unittest arguments, e.g. a test class name]
Exits 77 (skipped) when the temporary directory takes no user extended attributes, or when a
case was skipped.
"""
import errno
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fixtures  # noqa: E402

REFSCOUT = None
WHERE_FROMS = "user.com.apple.metadata:kMDItemWhereFroms"
ORIGIN = "user.xdg.origin.url"
REFERRER = "user.xdg.referrer.url"
UUID_LINE = re.compile(rb"^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\n$")


def run(*args, cwd=None, program=None, **kwargs):
    """Runs refscout (or a copy of it, program) with args; returns (status, stdout, stderr)."""
    p = subprocess.run([program or REFSCOUT, *args], cwd=cwd, stdout=kwargs.pop("stdout", subprocess.PIPE),
                       stderr=subprocess.PIPE, timeout=30, **kwargs)
    return p.returncode, p.stdout, p.stderr


class RefscoutCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="refscout-")
        self.addCleanup(shutil.rmtree, self.dir)

    def make_file(self, name="download.bin", attributes=None):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(b"payload")
        for attr, value in (attributes or {}).items():
            os.setxattr(path, attr, value)
        return path

    def assert_prints(self, expected, *args, cwd=None, **kwargs):
        """expected: the bytes of the line without its line feed, or None for a new UUID."""
        status, out, err = run(*args, cwd=cwd, **kwargs)
        self.assertEqual(status, 0)
        self.assertEqual(err, b"")
        if expected is None:
            self.assertRegex(out, UUID_LINE)
        else:
            self.assertEqual(out, expected + b"\n")
        return out


class WhereFromTable(RefscoutCase):
    def test_every_fixture(self):
        for name, form, data, expected in fixtures.cases():
            with self.subTest(case=name, form=form):
                path = self.make_file("%s.%s" % (name, form), {WHERE_FROMS: data})
                self.assert_prints(expected, path)

    def test_attribute_of_several_kilobytes(self):
        # Larger than any first guess at a buffer, as big as the file system takes.
        urls = ["https://mirror%d.example/pub/file.tar.gz?n=%d" % (i, i) for i in range(2000)]
        urls.append("https://a.example/?ref=tail")
        path = self.make_file()
        while True:
            data = fixtures.binary_plist(urls)
            try:
                os.setxattr(path, WHERE_FROMS, data)
                break
            except OSError as e:
                if e.errno not in (errno.E2BIG, errno.ENOSPC, errno.ERANGE) or len(urls) < 10:
                    raise
                urls = urls[len(urls) // 2:]
        self.assertGreater(len(data), 2048)
        self.assert_prints(b"tail", path)


class HostileValues(RefscoutCase):
    """Values built to cost a decoder time or memory still give one line at once. A value that
    the temporary directory's file system cannot hold goes to a tmpfs directory, which keeps
    values up to the 64 KiB limit; without one, that case is skipped."""

    def attribute_dirs(self):
        yield self.dir
        if os.path.isdir("/dev/shm"):
            shm = tempfile.mkdtemp(prefix="refscout-", dir="/dev/shm")
            self.addCleanup(shutil.rmtree, shm)
            yield shm

    def file_with(self, name, value):
        for directory in self.attribute_dirs():
            path = os.path.join(directory, name)
            with open(path, "wb"):
                pass
            try:
                os.setxattr(path, WHERE_FROMS, value)
                return path
            except OSError as e:
                if e.errno not in (errno.E2BIG, errno.ENOSPC, errno.ERANGE, errno.EOPNOTSUPP):
                    raise
        return None

    def test_every_hostile_value(self):
        for name, data, expected in fixtures.hostile_cases():
            with self.subTest(case=name, size=len(data)):
                path = self.file_with(name, data)
                if path is None:
                    self.skipTest("no directory here keeps a %d-byte attribute value" % len(data))
                self.assert_prints(expected, path)


class XdgFallback(RefscoutCase):
    CASES = [
        # (attributes, expected)
        ({ORIGIN: b"https://o.example/f.zip?ref=origin"}, b"origin"),
        ({REFERRER: b"https://r.example/page?ref=referrer"}, b"referrer"),
        ({ORIGIN: b"https://o.example/?ref=O", REFERRER: b"https://r.example/?ref=R"}, b"O"),
        ({ORIGIN: b"https://o.example/f.zip", REFERRER: b"https://r.example/?ref=R"}, b"R"),
        ({ORIGIN: b"https://o.example/?ref=a%20b+c"}, b"a b+c"),
        ({ORIGIN: b"https://o.example/?ref=has space"}, None),
        ({ORIGIN: b""}, None),
        ({WHERE_FROMS: fixtures.binary_plist(["https://w.example/?ref=W"]),
          ORIGIN: b"https://o.example/?ref=O"}, b"W"),
        # A where-from value decides alone, even without a "ref" or when malformed.
        ({WHERE_FROMS: fixtures.binary_plist(["https://w.example/"]),
          ORIGIN: b"https://o.example/?ref=O"}, None),
        ({WHERE_FROMS: b"garbage", ORIGIN: b"https://o.example/?ref=O"}, None),
        ({"user.mime_type": b"text/plain"}, None),
    ]

    def test_table(self):
        for i, (attributes, expected) in enumerate(self.CASES):
            with self.subTest(attributes=sorted(attributes)):
                self.assert_prints(expected, self.make_file("f%d" % i, attributes))


class CommandLine(RefscoutCase):
    def test_no_argument_prints_fresh_uuids(self):
        first = self.assert_prints(None)
        second = self.assert_prints(None)
        self.assertNotEqual(first, second)

    def test_fallback_uuids_differ_between_runs(self):
        path = self.make_file(attributes={WHERE_FROMS: fixtures.binary_plist(["https://a.example/"])})
        lines = {self.assert_prints(None, path) for _ in range(5)}
        self.assertEqual(len(lines), 5)

    def test_only_first_argument_counts(self):
        with_ref = self.make_file("a", {WHERE_FROMS: fixtures.binary_plist(["https://a.example/?ref=A"])})
        other = self.make_file("b", {WHERE_FROMS: fixtures.binary_plist(["https://b.example/?ref=B"])})
        self.assert_prints(b"A", with_ref, other)
        self.assert_prints(None, os.path.join(self.dir, "missing"), with_ref)

    def test_dash_argument_is_a_path(self):
        self.make_file("-x", {WHERE_FROMS: fixtures.binary_plist(["https://a.example/?ref=dash"])})
        self.assert_prints(b"dash", "-x", cwd=self.dir)
        self.assert_prints(None, "--help", cwd=self.dir)

    def test_same_file_same_answer(self):
        path = self.make_file(attributes={WHERE_FROMS: fixtures.binary_plist(["https://a.example/?ref=same"])})
        self.assertEqual(self.assert_prints(b"same", path), self.assert_prints(b"same", path))

    def test_paths(self):
        target = self.make_file("target", {WHERE_FROMS: fixtures.binary_plist(["https://a.example/?ref=T"])})
        os.symlink("target", os.path.join(self.dir, "link"))
        os.symlink("nowhere", os.path.join(self.dir, "dangling"))
        sub = os.path.join(self.dir, "sub")
        os.mkdir(sub)
        os.setxattr(sub, WHERE_FROMS, fixtures.binary_plist(["https://a.example/?ref=D"]))
        cases = [
            ("target", b"T"),              # relative to the current directory
            ("./link", b"T"),              # a symbolic link is followed
            ("sub", b"D"),                 # a directory carries attributes too
            ("dangling", None),
            ("missing", None),
            ("", None),
            ("target/x", None),            # not a directory
            ("sub/../target", b"T"),
            (target + "\n", None),
        ]
        for arg, expected in cases:
            with self.subTest(path=arg):
                self.assert_prints(expected, arg, cwd=self.dir)

    def test_unreadable_directory(self):
        locked = os.path.join(self.dir, "locked")
        os.mkdir(locked)
        path = self.make_file("locked/f", {WHERE_FROMS: fixtures.binary_plist(["https://a.example/?ref=L"])})
        os.chmod(locked, 0)
        self.addCleanup(os.chmod, locked, 0o700)
        as_user = {}
        if os.geteuid() == 0:
            # Root reads any file's attributes: a copy of the program, which nobody can reach
            # wherever the build is, runs as nobody.
            os.chmod(self.dir, 0o755)
            program = os.path.join(self.dir, "refscout")
            shutil.copy(REFSCOUT, program)
            as_user = {"program": program, "user": 65534, "group": 65534, "extra_groups": []}
        self.assert_prints(None, path, **as_user)


class Output(RefscoutCase):
    def setUp(self):
        super().setUp()
        self.path = self.make_file(attributes={WHERE_FROMS: fixtures.binary_plist(["https://a.example/?ref=x"])})

    def test_closed_stdout(self):
        for args in ([self.path], []):
            with self.subTest(args=args):
                p = subprocess.run([REFSCOUT, *args], stderr=subprocess.PIPE, preexec_fn=lambda: os.close(1),
                                   timeout=30)
                self.assertEqual((p.returncode, p.stderr), (0, b""))

    def test_pipe_without_reader(self):
        # subprocess gives the child the default SIGPIPE action, so a write would kill it
        # unless the program guards against it.
        for args in ([self.path], []):
            with self.subTest(args=args):
                r, w = os.pipe()
                os.close(r)
                try:
                    p = subprocess.run([REFSCOUT, *args], stdout=w, stderr=subprocess.PIPE, timeout=30)
                finally:
                    os.close(w)
                self.assertEqual((p.returncode, p.stderr), (0, b""))

    def test_full_device(self):
        if not os.path.exists("/dev/full"):
            self.skipTest("no /dev/full")
        with open("/dev/full", "wb") as full:
            p = subprocess.run([REFSCOUT, self.path], stdout=full, stderr=subprocess.PIPE, timeout=30)
        self.assertEqual((p.returncode, p.stderr), (0, b""))


class CurlDownload(RefscoutCase):
    """A real download: curl --xattr records the URL, refscout reads its "ref"."""

    def test_curl_xattr_download(self):
        if shutil.which("curl") is None:
            self.skipTest("curl is not installed")
        served = os.path.join(self.dir, "served")
        os.mkdir(served)
        with open(os.path.join(served, "app.dmg"), "wb") as f:
            f.write(b"\0" * 4096)
        server = subprocess.Popen(
            [sys.executable, "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", served],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(server.wait, 30)
        self.addCleanup(server.kill)
        port = self.wait_for_port(server)

        target = os.path.join(self.dir, "app.dmg")
        url = "http://127.0.0.1:%d/app.dmg?utm_source=mail&ref=spring%%20sale%%26more&x=1" % port
        subprocess.run(["curl", "--silent", "--show-error", "--fail", "--noproxy", "*", "--xattr", "--output", target, url],
                       check=True, timeout=60)
        self.assertEqual(os.getxattr(target, ORIGIN).decode(), url)
        self.assert_prints(b"spring sale&more", target)

    @staticmethod
    def wait_for_port(server):
        # http.server announces "Serving HTTP on 127.0.0.1 port N (...)".
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            line = server.stdout.readline()
            if not line:
                break
            m = re.search(rb"port (\d+)", line)
            if m:
                return int(m.group(1))
        raise AssertionError("the HTTP server did not start")


def user_xattrs_supported(directory):
    with tempfile.NamedTemporaryFile(dir=directory) as f:
        try:
            os.setxattr(f.name, "user.refscout.probe", b"1")
            return True
        except OSError:
            return False


if __name__ == "__main__":
    REFSCOUT = os.path.abspath(sys.argv[1])
    if not user_xattrs_supported(tempfile.gettempdir()):
        print("SKIP: %s does not take user extended attributes; set TMPDIR to a directory that does"
              % tempfile.gettempdir())
        sys.exit(77)
    result = unittest.main(argv=[sys.argv[0], "-v", *sys.argv[2:]], exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    if result.skipped:
        # CTest sees only the status: a case that did not run makes the suite a skipped one.
        for case, reason in result.skipped:
            print("SKIPPED: %s: %s" % (case.id(), reason))
        sys.exit(77)
