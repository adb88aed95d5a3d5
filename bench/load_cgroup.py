"""What load.py runs the subjects beside or inside: the loaders that keep
every core busy (--load), the cgroup with a CPU quota (--quota), and the
set-up every child process does before its exec."""

import ctypes
import os
import re
import signal
import subprocess
import sys
import time

# A loader spins in the interpreter's own loop, which makes no system calls,
# so it holds its core the way a computing process does; its last argument
# only names it in ps.
LOADER = [sys.executable, "-c", "while True: pass", "load.py-loader"]
# Long enough for the loaders' interpreters to start, so that the first
# subject does not run beside loaders still loading.
LOADER_START_S = 0.5
PR_SET_PDEATHSIG = 1
QUOTA_PERIOD_US = 100000


def child_setup(cores=None, cgroup=None):
    """What a loader or, under --load or --quota, a subject process does
    before its exec: it is killed with load.py however load.py ends, even by
    SIGKILL, which no finally clause sees, and then no process of the run
    is left behind."""
    libc = ctypes.CDLL(None, use_errno=True)
    parent = os.getpid()

    def setup():
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
        # A load.py that ended before the prctl would send no signal.
        if os.getppid() != parent:
            os._exit(1)
        if cores:
            os.sched_setaffinity(0, cores)
        if cgroup:
            cgroup.join()
    return setup


def start_loaders(cores):
    """One loader per core of `cores`, each allowed on all of them, as the
    subjects are."""
    setup = child_setup(cores=cores)
    loaders = []
    try:
        for _ in cores:
            loaders.append(subprocess.Popen(LOADER, stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL, preexec_fn=setup))
    except BaseException:
        stop_loaders(loaders)
        raise
    return loaders


def stop_loaders(loaders):
    for loader in loaders:
        loader.kill()
    for loader in loaders:
        loader.wait()


def unescape(path):
    """A path as /proc/self/mountinfo writes it, with octal escapes."""
    return re.sub(r"\\([0-7]{3})", lambda match: chr(int(match.group(1), 8)), path)


class NoQuota(Exception):
    """Why no quota cgroup could be made."""


class QuotaCgroup:
    """A cgroup of load.py's own with a CPU quota, which every subject
    process joins before its exec and which is removed at the end."""

    def __init__(self, path, version):
        self.path = path
        self.version = version

    @staticmethod
    def make(cores):
        if os.geteuid() != 0:
            raise NoQuota("load.py is not root")
        quota_us = round(cores * QUOTA_PERIOD_US)
        name = f"vorlisk-load-{os.getpid()}"
        own = {}
        with open("/proc/self/cgroup", encoding="utf-8") as lines:
            for line in lines:
                _, controllers, path = line.rstrip("\n").split(":", 2)
                for controller in controllers.split(",") if controllers else ["unified"]:
                    own[controller] = path
        v1, v2 = None, None
        with open("/proc/self/mountinfo", encoding="utf-8") as lines:
            for line in lines:
                fields = line.split()
                separator = fields.index("-")
                kind, options = fields[separator + 1], fields[separator + 3]
                if kind == "cgroup" and "cpu" in options.split(","):
                    v1 = (unescape(fields[4]), unescape(fields[3]))
                elif kind == "cgroup2":
                    v2 = (unescape(fields[4]), unescape(fields[3]))
        # The cpu controller is bound to one hierarchy: where a v1 mount
        # holds it, the v2 hierarchy of a hybrid machine has none.
        if v1 is not None:
            parent = QuotaCgroup.below(v1, own.get("cpu", "/"))
            return QuotaCgroup.made(os.path.join(parent, name), "v1", [
                ("cpu.cfs_period_us", str(QUOTA_PERIOD_US)),
                ("cpu.cfs_quota_us", str(quota_us))])
        if v2 is None:
            raise NoQuota("no cgroup hierarchy with the cpu controller is mounted")
        # A cgroup other than the root may not hold processes and hand the
        # cpu controller to its children at once, so load.py's own cgroup
        # often cannot take a child with a quota, and the v2 root is tried
        # next.
        reasons = []
        for parent in dict.fromkeys([QuotaCgroup.below(v2, own.get("unified", "/")), v2[0]]):
            try:
                with open(os.path.join(parent, "cgroup.controllers"), encoding="utf-8") as f:
                    if "cpu" not in f.read().split():
                        raise NoQuota(f"{parent} has no cpu controller")
                with open(os.path.join(parent, "cgroup.subtree_control"), encoding="utf-8") as f:
                    handed = "cpu" in f.read().split()
                if not handed:
                    with open(os.path.join(parent, "cgroup.subtree_control"), "w",
                              encoding="utf-8") as f:
                        f.write("+cpu")
                return QuotaCgroup.made(os.path.join(parent, name), "v2",
                                        [("cpu.max", f"{quota_us} {QUOTA_PERIOD_US}")])
            except (OSError, NoQuota) as failure:
                reasons.append(str(failure))
        raise NoQuota("; ".join(reasons))

    @staticmethod
    def below(mount, path):
        """The directory of a process's cgroup `path` under `mount`, (mount
        point, the cgroup the mount shows). A container's mount may show only
        its own cgroup, whose path is then not below the mount's."""
        point, root = mount
        if root != "/" and (path + "/").startswith(root.rstrip("/") + "/"):
            path = path[len(root.rstrip("/")):]
        elif root != "/":
            path = "/"
        return os.path.join(point, path.lstrip("/"))

    @staticmethod
    def made(path, version, settings):
        # A load.py killed by SIGKILL leaves its cgroup behind, empty, as
        # its subjects die with it; rmdir fails on any cgroup still in use.
        parent, name = os.path.split(path)
        prefix = name[:name.rindex("-") + 1]
        for other in os.listdir(parent):
            if (other.startswith(prefix) and other[len(prefix):].isdigit()
                    and not os.path.exists(f"/proc/{other[len(prefix):]}")):
                try:
                    os.rmdir(os.path.join(parent, other))
                except OSError:
                    pass
        try:
            os.mkdir(path)
        except OSError as failure:
            raise NoQuota(f"cannot make {path}: {failure.strerror}") from failure
        cgroup = QuotaCgroup(path, version)
        try:
            for name, value in settings:
                with open(os.path.join(path, name), "w", encoding="utf-8") as setting:
                    setting.write(value)
        except OSError as failure:
            cgroup.remove()
            raise NoQuota(f"cannot set {name} of {path}: {failure.strerror}") from failure
        return cgroup

    def join(self):
        """For a subject process, before its exec, so that even the runner's
        first look at its cgroup sees the quota."""
        with open(os.path.join(self.path, "cgroup.procs"), "w", encoding="utf-8") as procs:
            procs.write(str(os.getpid()))

    def stat(self):
        """cpu.stat's counters: periods, throttled periods and time."""
        with open(os.path.join(self.path, "cpu.stat"), encoding="utf-8") as lines:
            return {name: int(value) for name, value in
                    (line.split() for line in lines if len(line.split()) == 2)}

    def remove(self):
        # A subject killed on Ctrl-C may still be exiting, and no process but
        # the subjects' ever joins this cgroup.
        for _ in range(100):
            try:
                with open(os.path.join(self.path, "cgroup.procs"), encoding="utf-8") as procs:
                    for pid in procs.read().split():
                        try:
                            os.kill(int(pid), signal.SIGKILL)
                        except ProcessLookupError:
                            pass
                os.rmdir(self.path)
                return
            except FileNotFoundError:
                return
            except OSError:
                time.sleep(0.05)
        print(f"could not remove the cgroup {self.path}", file=sys.stderr)


def cores_text(cores):
    return f"{cores:g} core" + ("" if cores == 1 else "s")
