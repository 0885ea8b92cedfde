#!/usr/bin/env python3
"""Side-by-side benchmark of the agent syncing two local folders.

For each tree set (see gen_tree.py) and each task direction ("Right": a
one-way task from L to R; "Bi": a two-way task), the real agent runs
headless in a fresh home folder with one real-time fs task, and the script
measures:
  - initial sync: from the agent's start to its "Finished Processing" line
    for the first patch;
  - latency: from a new file's close on one side to its full appearance on
    the other (both directions for "Bi");
  - no-op full resync: the agent restarted after a run that ended while
    processing (state file "3") compares both live trees; from its "now
    launching a full resync" line until the task's state file says idle;
  - peak RSS of each agent process, as the kernel's high-water mark of the
    agent itself (VmHWM, sampled from /proc until it stops), and its most
    threads at once.
When `rclone` is on PATH, `rclone sync --transfers 5` copies the same tree
beside it (a first copy and a no-op second run), and every agent figure is
also given as a ratio to rclone's on the same set in the same run.

A run counts only when the manifests (path, size, sha256) of both trees
match; the script says so and exits non-zero otherwise.

With --targets s3 (or fs,s3) the other side is a folder of a bucket on a
moto_server that the script starts on a free port: the task is fs://L to
s3://key:secret@127.0.0.1:PORT/<bucket>/root, latency probes go from the
folder to the bucket, and the bucket is checked with boto3 (every file's
key, size and MD5 ETag). rclone then syncs the same tree to another bucket
of the same server, through a remote of type s3 set by RCLONE_CONFIG_*
environment variables.

  sync_bench.py [--agent PATH] [--work DIR] [--sets small,large,many,wide]
                [--modes Right,Bi] [--targets fs,s3] [--probes N] [--repeat N]
                [--json FILE]
"""
import hashlib
import socket
import argparse
import glob
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time
from datetime import datetime

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen_tree  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ANSI = re.compile(r"\x1b\[[0-9;]*m")


def find_agent():
    for pattern in ("build/release/src/tulvo-sync/tulvo-sync", "build/default/src/tulvo-sync/tulvo-sync",
                    "build/*/src/tulvo-sync/tulvo-sync"):
        for p in sorted(glob.glob(os.path.join(REPO, pattern))):
            if os.access(p, os.X_OK) and "san" not in p:
                return p
    return None


def log_time(line):
    stamp = line.split("\t", 1)[0]
    return datetime.strptime(stamp.replace("Z", "+0000"), "%Y-%m-%dT%H:%M:%S.%f%z").timestamp()


class Agent:
    def __init__(self, exe, home):
        self.home = home
        self.log = os.path.join(home, ".config/Dovra/tulvo-sync/logs/sync.log")
        self.out = open(os.path.join(home, "agent.out"), "ab")
        env = dict(os.environ, HOME=home)
        for k in ("APPDATA", "XDG_CONFIG_HOME", "DISPLAY", "WAYLAND_DISPLAY"):
            env.pop(k, None)
        self.started = time.time()
        self.proc = subprocess.Popen([exe, "start", "--headless"], env=env, stdin=subprocess.DEVNULL,
                                     stdout=self.out, stderr=subprocess.STDOUT)
        self.maxrss_kib = None
        self.hwm_kib = 0
        self.threads = 0
        self.sampling = True
        self.sampler = threading.Thread(target=self.sample, daemon=True)
        self.sampler.start()

    def sample(self):
        """The agent's own VmHWM and most threads, read until it stops."""
        path = f"/proc/{self.proc.pid}/status"
        while self.sampling:
            try:
                with open(path) as f:
                    for line in f:
                        if line.startswith("VmHWM:"):
                            self.hwm_kib = max(self.hwm_kib, int(line.split()[1]))
                        elif line.startswith("Threads:"):
                            self.threads = max(self.threads, int(line.split()[1]))
            except (OSError, ValueError, IndexError):
                pass
            time.sleep(0.02)

    def lines(self):
        try:
            with open(self.log, "r", errors="replace") as f:
                return [ANSI.sub("", l) for l in f]
        except FileNotFoundError:
            return []

    def sample_once(self):
        try:
            with open(f"/proc/{self.proc.pid}/status") as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        self.hwm_kib = max(self.hwm_kib, int(line.split()[1]))
        except (OSError, ValueError, IndexError):
            pass

    def wait_line(self, text, after=0.0, timeout=1800):
        """Timestamp of the first log line holding text and logged at or after `after`."""
        end = time.time() + timeout
        while time.time() < end:
            for l in self.lines():
                if text in l:
                    try:
                        t = log_time(l)
                    except ValueError:
                        continue
                    if t >= after:
                        return t
            if self.proc.poll() is not None:
                raise RuntimeError(f"agent ended ({self.proc.returncode}) while waiting for {text!r}")
            time.sleep(0.05)
        raise RuntimeError(f"no {text!r} within {timeout} s")

    def stop(self):
        self.sampling = False
        self.sampler.join()
        self.sample_once()
        self.proc.send_signal(signal.SIGINT)
        deadline = time.time() + 60
        while time.time() < deadline:
            pid, status, usage = os.wait4(self.proc.pid, os.WNOHANG)
            if pid == self.proc.pid:
                self.proc.returncode = os.waitstatus_to_exitcode(status)
                self.maxrss_kib = usage.ru_maxrss
                self.out.close()
                return
            time.sleep(0.05)
        self.proc.kill()
        _, status, usage = os.wait4(self.proc.pid, 0)
        self.proc.returncode = os.waitstatus_to_exitcode(status)
        self.maxrss_kib = usage.ru_maxrss
        self.out.close()


def write_config(home, left, right, direction, right_uri=None):
    data = os.path.join(home, ".config/Dovra/tulvo-sync")
    os.makedirs(data, exist_ok=True)
    task = {"Uuid": "bench", "Label": "bench", "LeftURI": "fs://" + left, "RightURI": right_uri or "fs://" + right,
            "Direction": direction, "SelectiveRoots": None, "Realtime": True, "RealtimePaused": False,
            "LoopInterval": "", "HardInterval": ""}
    with open(os.path.join(data, "config.json"), "w") as f:
        json.dump({"Tasks": [task], "Authorities": []}, f)
    return os.path.join(data, "bench", "state")


def probe(src, dst, name, size=4096, timeout=120):
    """Seconds from the close of a new file in src to its full copy in dst."""
    data = os.urandom(size)
    with open(os.path.join(src, name), "wb") as f:
        f.write(data)
    closed = time.time()
    target = os.path.join(dst, name)
    while time.time() - closed < timeout:
        try:
            if os.path.getsize(target) == size:
                with open(target, "rb") as f:
                    if f.read() == data:
                        return time.time() - closed
        except OSError:
            pass
        time.sleep(0.002)
    raise RuntimeError(f"{name} did not reach {dst} within {timeout} s")


def same_trees(left, right):
    ml, mr = gen_tree.manifest(left), gen_tree.manifest(right)
    return ml == mr, len(ml)


def wait_state(path, want, timeout=1800):
    end = time.time() + timeout
    while time.time() < end:
        try:
            with open(path) as f:
                if f.read().strip() == want:
                    return time.time()
        except OSError:
            pass
        time.sleep(0.005)
    raise RuntimeError(f"state file never read {want!r}")


def run_agent(exe, work, set_name, direction, probes):
    base = os.path.join(work, f"{set_name}-{direction}")
    shutil.rmtree(base, ignore_errors=True)
    home, left, right = (os.path.join(base, n) for n in ("home", "L", "R"))
    for d in (home, left, right):
        os.makedirs(d)
    files = gen_tree.generate(set_name, left)
    state = write_config(home, left, right, direction)
    r = {"set": set_name, "task": direction, "files": files}

    agent = Agent(exe, home)
    done = agent.wait_line("Finished Processing")
    r["initial_s"] = done - agent.started
    ok, n = same_trees(left, right)
    if not ok:
        raise RuntimeError(f"{set_name}/{direction}: trees differ after the initial sync")
    lat = [probe(left, right, f"probe-l-{i}.bin") for i in range(probes)]
    if direction == "Bi":
        lat += [probe(right, left, f"probe-r-{i}.bin") for i in range(probes)]
    r["latency_median_s"] = statistics.median(lat)
    r["latency_max_s"] = max(lat)
    time.sleep(3)  # let the last patch finish and its state reach the file
    agent.stop()
    r["hwm_initial_mib"] = agent.hwm_kib / 1024
    r["threads_initial"] = agent.threads

    # A restart after a run that ended while processing: a full resync of
    # two equal trees.
    with open(state, "w") as f:
        f.write("3")
    agent = Agent(exe, home)
    launched = agent.wait_line("now launching a full resync")
    idle = wait_state(state, "0")
    r["noop_resync_s"] = idle - launched
    agent.stop()
    r["hwm_resync_mib"] = agent.hwm_kib / 1024
    r["threads_resync"] = agent.threads
    ok, n = same_trees(left, right)
    if not ok:
        raise RuntimeError(f"{set_name}/{direction}: trees differ after the resync")
    r["manifest_entries"] = n
    r["manifests_match"] = True
    shutil.rmtree(base, ignore_errors=True)
    return r


def run_rclone(rclone, work, set_name):
    base = os.path.join(work, f"{set_name}-rclone")
    shutil.rmtree(base, ignore_errors=True)
    left, right = os.path.join(base, "L"), os.path.join(base, "R")
    os.makedirs(left)
    os.makedirs(right)
    files = gen_tree.generate(set_name, left)
    r = {"set": set_name, "task": "rclone sync --transfers 5", "files": files}
    for key in ("initial_s", "noop_resync_s"):
        t0 = time.time()
        p = subprocess.Popen([rclone, "sync", "--transfers", "5", left, right], stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
        _, status, usage = os.wait4(p.pid, 0)
        r[key] = time.time() - t0
        if os.waitstatus_to_exitcode(status) != 0:
            raise RuntimeError(f"rclone failed: {p.stderr.read().decode(errors='replace')}")
        r["rss_mib"] = max(r.get("rss_mib", 0), usage.ru_maxrss / 1024)
    ok, n = same_trees(left, right)
    if not ok:
        raise RuntimeError(f"{set_name}/rclone: trees differ")
    r["manifest_entries"] = n
    r["manifests_match"] = True
    shutil.rmtree(base, ignore_errors=True)
    return r


# ---- the S3 target: a moto_server of the run's own ---------------------------------

S3_KEY, S3_SECRET = "benchkey", "benchsecret"


class Moto:
    def __init__(self, work):
        exe = shutil.which("moto_server")
        if not exe:
            raise RuntimeError("moto_server is not on PATH")
        import boto3  # the check of the bucket; Debian's python3-boto3 or the image's
        from botocore.config import Config
        with socket.socket() as sk:
            sk.bind(("127.0.0.1", 0))
            self.port = sk.getsockname()[1]
        self.endpoint = f"127.0.0.1:{self.port}"
        self.log = open(os.path.join(work, "moto.out"), "ab")
        self.proc = subprocess.Popen([exe, "-H", "127.0.0.1", "-p", str(self.port)], stdout=self.log,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        self.s3 = boto3.client("s3", endpoint_url="http://" + self.endpoint, aws_access_key_id=S3_KEY,
                               aws_secret_access_key=S3_SECRET, region_name="us-east-1",
                               config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 10},
                                             max_pool_connections=16))
        end = time.time() + 60
        while time.time() < end:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("moto_server did not listen within 60 s")

    def bucket(self, name):
        self.s3.create_bucket(Bucket=name)
        return name

    def objects(self, bucket, prefix):
        """Relative key -> (size, ETag without quotes), identity objects left out."""
        out = {}
        for page in self.s3.get_paginator("list_objects_v2").paginate(Bucket=bucket, Prefix=prefix):
            for o in page.get("Contents", []):
                rel = o["Key"][len(prefix):]
                if gen_tree.skipped(os.path.basename(rel)):
                    continue
                out[rel] = (o["Size"], o["ETag"].strip('"'))
        return out

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        self.log.close()


def md5_manifest(root):
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for fn in filenames:
            if gen_tree.skipped(fn):
                continue
            p = os.path.join(dirpath, fn)
            with open(p, "rb") as f:
                data = f.read()
            out[os.path.relpath(p, root)] = (len(data), hashlib.md5(data).hexdigest())
    return out


def same_in_bucket(moto, left, bucket, prefix):
    ml, mb = md5_manifest(left), moto.objects(bucket, prefix)
    return ml == mb, len(ml)


def probe_s3(moto, src, bucket, key, name, size=4096, timeout=120):
    """Seconds from the close of a new file in src to its object in the bucket."""
    data = os.urandom(size)
    want = hashlib.md5(data).hexdigest()
    with open(os.path.join(src, name), "wb") as f:
        f.write(data)
    closed = time.time()
    while time.time() - closed < timeout:
        try:
            h = moto.s3.head_object(Bucket=bucket, Key=key + name)
            if h["ETag"].strip('"') == want:
                return time.time() - closed
        except Exception:  # not there yet
            pass
        time.sleep(0.005)
    raise RuntimeError(f"{name} did not reach the bucket within {timeout} s")


def run_agent_s3(exe, work, moto, set_name, direction, probes):
    base = os.path.join(work, f"{set_name}-{direction}-s3")
    shutil.rmtree(base, ignore_errors=True)
    home, left = os.path.join(base, "home"), os.path.join(base, "L")
    for d in (home, left):
        os.makedirs(d)
    files = gen_tree.generate(set_name, left)
    bucket = moto.bucket(f"agent-{set_name}-{direction}".lower())
    uri = f"s3://{S3_KEY}:{S3_SECRET}@{moto.endpoint}/{bucket}/root"
    state = write_config(home, left, None, direction, uri)
    r = {"set": set_name, "task": f"{direction} fs -> s3", "files": files}

    agent = Agent(exe, home)
    done = agent.wait_line("Finished Processing")
    r["initial_s"] = done - agent.started
    ok, n = same_in_bucket(moto, left, bucket, "root/")
    if not ok:
        raise RuntimeError(f"{set_name}/{direction}/s3: folder and bucket differ after the initial sync")
    lat = [probe_s3(moto, left, bucket, "root/", f"probe-l-{i}.bin") for i in range(probes)]
    r["latency_median_s"] = statistics.median(lat)
    r["latency_max_s"] = max(lat)
    time.sleep(3)
    agent.stop()
    r["hwm_initial_mib"] = agent.hwm_kib / 1024
    r["threads_initial"] = agent.threads

    with open(state, "w") as f:
        f.write("3")
    agent = Agent(exe, home)
    launched = agent.wait_line("now launching a full resync")
    idle = wait_state(state, "0")
    r["noop_resync_s"] = idle - launched
    agent.stop()
    r["hwm_resync_mib"] = agent.hwm_kib / 1024
    r["threads_resync"] = agent.threads
    ok, n = same_in_bucket(moto, left, bucket, "root/")
    if not ok:
        raise RuntimeError(f"{set_name}/{direction}/s3: folder and bucket differ after the resync")
    r["manifest_entries"] = n
    r["manifests_match"] = True
    shutil.rmtree(base, ignore_errors=True)
    return r


def run_rclone_s3(rclone, work, moto, set_name):
    base = os.path.join(work, f"{set_name}-rclone-s3")
    shutil.rmtree(base, ignore_errors=True)
    left = os.path.join(base, "L")
    os.makedirs(left)
    files = gen_tree.generate(set_name, left)
    bucket = moto.bucket(f"rclone-{set_name}".lower())
    env = dict(os.environ, RCLONE_CONFIG_MOTO_TYPE="s3", RCLONE_CONFIG_MOTO_PROVIDER="Other",
               RCLONE_CONFIG_MOTO_ENDPOINT="http://" + moto.endpoint, RCLONE_CONFIG_MOTO_ACCESS_KEY_ID=S3_KEY,
               RCLONE_CONFIG_MOTO_SECRET_ACCESS_KEY=S3_SECRET, RCLONE_CONFIG_MOTO_REGION="us-east-1",
               RCLONE_CONFIG_MOTO_FORCE_PATH_STYLE="true")
    env.pop("AWS_CA_BUNDLE", None)  # a bundle for https only: rclone refuses it on a plain http endpoint
    r = {"set": set_name, "task": "rclone sync --transfers 5 (s3)", "files": files}
    for key in ("initial_s", "noop_resync_s"):
        t0 = time.time()
        p = subprocess.Popen([rclone, "sync", "--transfers", "5", left, f"moto:{bucket}/root"], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        _, status, usage = os.wait4(p.pid, 0)
        r[key] = time.time() - t0
        if os.waitstatus_to_exitcode(status) != 0:
            raise RuntimeError(f"rclone failed: {p.stderr.read().decode(errors='replace')}")
        r["rss_mib"] = max(r.get("rss_mib", 0), usage.ru_maxrss / 1024)
    ok, n = same_in_bucket(moto, left, bucket, "root/")
    if not ok:
        raise RuntimeError(f"{set_name}/rclone s3: folder and bucket differ")
    r["manifest_entries"] = n
    r["manifests_match"] = True
    shutil.rmtree(base, ignore_errors=True)
    return r


def fmt(v, unit=""):
    return "-" if v is None else (f"{v:.2f}{unit}" if isinstance(v, float) else str(v))


def ratio(v, base):
    return None if v is None or not base else v / base


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--agent", default=os.environ.get("TULVO_SYNC_EXE") or find_agent())
    ap.add_argument("--work", default=os.path.join("/tmp", "tulvo-sync-bench"))
    ap.add_argument("--sets", default="small,large,many,wide")
    ap.add_argument("--modes", default="Right,Bi", help='task directions; "none" runs rclone only')
    ap.add_argument("--targets", default="fs", help="fs (two folders), s3 (a folder and a moto bucket), or both")
    ap.add_argument("--probes", type=int, default=5)
    ap.add_argument("--repeat", type=int, default=1, help="agent runs per set and mode")
    ap.add_argument("--json")
    a = ap.parse_args()
    if not a.agent or not os.access(a.agent, os.X_OK):
        print("no agent executable found; build tulvo-sync or pass --agent", file=sys.stderr)
        return 2
    rclone = shutil.which("rclone")
    print(f"agent: {a.agent}")
    print(f"rclone: {rclone or 'not installed (Debian package rclone)'}")
    results = []
    failed = False
    targets = a.targets.split(",")
    moto = None
    if "s3" in targets:
        os.makedirs(a.work, exist_ok=True)
        try:
            moto = Moto(a.work)
            print(f"moto_server: {moto.endpoint}")
        except (RuntimeError, ImportError) as e:
            print(f"S3 RUNS SKIPPED: {e}", file=sys.stderr)
            failed = True
    for s in a.sets.split(","):
        if moto:
            base = None
            if rclone:
                try:
                    base = run_rclone_s3(rclone, a.work, moto, s)
                    results.append(base)
                    print(json.dumps(base), flush=True)
                except RuntimeError as e:
                    print(f"RUN DOES NOT COUNT: {e}", file=sys.stderr)
                    failed = True
            for m in [x for x in a.modes.split(",") if x != "none"]:
                for _ in range(a.repeat):
                    try:
                        r = run_agent_s3(a.agent, a.work, moto, s, m, a.probes)
                        if base:
                            r["initial_x_rclone"] = ratio(r["initial_s"], base["initial_s"])
                            r["noop_x_rclone"] = ratio(r["noop_resync_s"], base["noop_resync_s"])
                        results.append(r)
                        print(json.dumps(r), flush=True)
                    except RuntimeError as e:
                        print(f"RUN DOES NOT COUNT: {e}", file=sys.stderr)
                        failed = True
        if "fs" not in targets:
            continue
        base = None
        if rclone:
            try:
                base = run_rclone(rclone, a.work, s)
                results.append(base)
                print(json.dumps(base), flush=True)
            except RuntimeError as e:
                print(f"RUN DOES NOT COUNT: {e}", file=sys.stderr)
                failed = True
        for m in [x for x in a.modes.split(",") if x != "none"]:
            for _ in range(a.repeat):
                try:
                    r = run_agent(a.agent, a.work, s, m, a.probes)
                    if base:
                        r["initial_x_rclone"] = ratio(r["initial_s"], base["initial_s"])
                        r["noop_x_rclone"] = ratio(r["noop_resync_s"], base["noop_resync_s"])
                    results.append(r)
                    print(json.dumps(r), flush=True)
                except RuntimeError as e:
                    print(f"RUN DOES NOT COUNT: {e}", file=sys.stderr)
                    failed = True
    print()
    head = ("set", "task", "files", "initial s", "x rclone", "no-op resync s", "x rclone", "latency med s",
            "latency max s", "peak RSS MiB", "threads")
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for r in results:
        rss = r.get("rss_mib") or max(r.get("hwm_initial_mib", 0), r.get("hwm_resync_mib", 0))
        threads = max(r.get("threads_initial", 0), r.get("threads_resync", 0)) or None
        print("| " + " | ".join([r["set"], r["task"], str(r["files"]), fmt(r["initial_s"]), fmt(r.get("initial_x_rclone")),
                                 fmt(r.get("noop_resync_s")), fmt(r.get("noop_x_rclone")),
                                 fmt(r.get("latency_median_s")), fmt(r.get("latency_max_s")), fmt(float(rss)),
                                 fmt(threads)]) + " |")
    if a.json:
        with open(a.json, "w") as f:
            json.dump(results, f, indent=2)
    if moto:
        moto.stop()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
