#!/usr/bin/env python3
"""The tray process under Xvfb on a private session bus: a fake
StatusNotifierWatcher records the item it registers, the menu is read over
dbusmenu, and a fake agent (a small websocket server) feeds task states and
records commands. Exits 77 (skipped) when Xvfb, dbus or python3-gi is absent."""
import os, re, signal, subprocess, sys, tempfile, time, urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_fakes import FakeAgent, Watcher, check, children, finish, make_cert, rerun_on_session_bus, start_xvfb, state, wait  # noqa: E402

rerun_on_session_bus(__file__)

from gi.repository import GLib  # noqa: E402

EXE = sys.argv[1]

watcher = Watcher()
bus = watcher.bus
items = watcher.items  # (bus name, object path)
layout = watcher.layout
labels = watcher.labels

xvfb, display = start_xvfb()


def start_tray(lang, agent, strict=False, scheme="http", extra_env=None):
    """The tray against the agent; its output goes to tray.log in `run`."""
    home = tempfile.mkdtemp()
    run = tempfile.mkdtemp()
    data = os.path.join(home, ".config", "Dovra", "tulvo-sync")
    os.makedirs(data)
    open(os.path.join(data, "tray-first-run"), "w").write("done")
    env = {k: v for k, v in os.environ.items() if k not in ("APPDATA", "LC_ALL", "LC_MESSAGES")}
    env.update(HOME=home, XDG_RUNTIME_DIR=run, DISPLAY=display, LANG=lang, GDK_BACKEND="x11", NO_AT_BRIDGE="1", **(extra_env or {}))
    del items[:]
    out = None if os.environ.get("TRAY_TEST_VERBOSE") else open(os.path.join(run, "tray.log"), "wb")
    p = subprocess.Popen([EXE, "systray", "--url", "%s://127.0.0.1:%d" % (scheme, agent.port)], env=env, stdout=out, stderr=out)
    item = wait(lambda: items[0] if items else None, 40 if strict else 10)
    if item is None and not strict:
        # The registration itself is checked by the first run; here the item
        # is found by the tray's process id.
        item = wait(lambda: by_pid(p.pid), 20)
    if item is None:
        print("no item; tray exit code %r" % p.poll(), flush=True)
    return p, item, run


def by_pid(pid):
    dbus = ("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus")
    names = bus.call_sync(*dbus, "ListNames", None, None, 0, 5000, None).unpack()[0]
    for n in names:
        if not n.startswith(":"):
            continue
        try:
            if bus.call_sync(*dbus, "GetConnectionUnixProcessID", GLib.Variant("(s)", (n,)), None, 0, 5000, None).unpack()[0] == pid:
                return (n, "/org/ayatana/NotificationItem/tulvo_sync")
        except GLib.Error:
            pass
    return None


def exits_zero(p, what):
    try:
        check(p.wait(timeout=15) == 0, what)
    except subprocess.TimeoutExpired:
        check(False, what + " (still running)")


# English: the entries in order with their enabled state, the task titles,
# the icon file, and Quit sending "quit".
agent = FakeAgent([state("u1", "Work", 3), state("u2", "Backup", 4)])
tray, item, run = start_tray("en_US.UTF-8", agent, strict=True)
check(item is not None, "the tray registers a StatusNotifierItem")
if item:
    want = ["Open", "Pause all", "|", "Backup (error!)", "Work (syncing)", "Create Task", "|", "Resync all", "About", "Quit"]
    got = wait(lambda: labels(item) == want and labels(item))
    check(got == want, "English menu %r" % labels(item))
    entries = layout(item)[1]
    check(all(e for _, _, e in entries), "every entry enabled while connected: %r" % entries)
    icons = [f for f in os.listdir(run) if f.startswith("systray_temp_icon_") and f.endswith(".png")]
    check(len(icons) >= 1, "icon files under XDG_RUNTIME_DIR: %r" % icons)
    quit_id = [i for i, l, _ in entries if l == "Quit"][0]
    bus.call_sync(item[0], layout(item)[0], "com.canonical.dbusmenu", "Event",
                  GLib.Variant("(isvu)", (quit_id, "clicked", GLib.Variant("s", ""), 0)), None, 0, 5000, None)
    check(wait(lambda: agent.got('"Cmd":"quit"')), "Quit sends CMD quit")
    exits_zero(tray, "the tray quits by itself when the agent does not end it")
tray.kill()
agent.drop()


def tray_log(run):
    try:
        return open(os.path.join(run, "tray.log"), errors="replace").read()
    except OSError:
        return ""


# A secure agent: the tray checks its certificate against the trusted ones
# (here the file SSL_CERT_FILE names) and the URL's host; a certificate it
# does not trust leaves it disconnected, saying why in its log.
cert = make_cert()
for trusted, name in ((cert[0], "trusted"), (make_cert()[0], "untrusted")):
    agent = FakeAgent([state("u1", "Work", 3)], tls=cert)
    tray, item, run = start_tray("en_US.UTF-8", agent, scheme="https", extra_env={"SSL_CERT_FILE": trusted, "SSL_CERT_DIR": "/nonexistent"})
    check(item is not None, "https, %s: registered" % name)
    if item and name == "trusted":
        check(wait(lambda: "Work (syncing)" in labels(item)), "https: task titles %r" % labels(item))
        check(wait(lambda: layout(item)[1][0][2]), "https: Open enabled once connected")
        check(watcher.click(item, "Quit") and wait(lambda: agent.got('"Cmd":"quit"')), "https: Quit sends CMD quit")
    elif item:
        why = "Error while opening WS Connection TLS handshake with the agent failed: certificate verify failed (self-signed certificate)"
        check(wait(lambda: why in tray_log(run)), "https, untrusted: the log says why: %r" % tray_log(run)[-2000:])
        check(not layout(item)[1][0][2], "https, untrusted: Open stays disabled")
        check(not agent.received, "https, untrusted: nothing was sent to the agent")
        tray.send_signal(signal.SIGTERM)
        exits_zero(tray, "https, untrusted: SIGTERM ends the tray with code 0")
    tray.kill()
    agent.drop()

# French and German labels; dropping the agent disables Open; SIGTERM quits.
for lang, open_label, quit_label in (("fr_FR.UTF-8", "Ouvrir", "Quitter"), ("de_DE.UTF-8", "Öffnen", "Verlassen")):
    agent = FakeAgent([])
    tray, item, _ = start_tray(lang, agent)
    check(item is not None, lang + ": registered")
    if item:
        check(wait(lambda: (labels(item) or [None])[0] == open_label), "%s: first entry %r" % (lang, labels(item)))
        check(quit_label in labels(item), "%s: %s in %r" % (lang, quit_label, labels(item)))
        check(wait(lambda: layout(item)[1][0][2]), lang + ": Open enabled once connected")
        agent.drop()
        check(wait(lambda: not layout(item)[1][0][2]), lang + ": Open disabled once the agent is gone")
        tray.send_signal(signal.SIGTERM)
        exits_zero(tray, lang + ": SIGTERM ends the tray with code 0")
    tray.kill()
    agent.drop()



def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    try:  # a zombie has ended
        return open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


# The agent: without --headless it runs the tray as its child, relays the
# child's lines into sync.log and, on SIGTERM, ends the child's group; with
# --headless it starts no child.
def read(path):
    try:
        return open(path, errors="replace").read()
    except OSError:
        return ""


def serves(log, home):
    """True once the agent serves its own control server, False when another
    process took its port first (agents of parallel tests compete for the
    same ports), None while unknown."""
    text = read(log)
    ports = re.findall(r"Starting HttpServer on localhost:([0-9]+)", text)
    if ports:
        try:
            direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))
            ask = urllib.request.Request("http://127.0.0.1:%s/config" % ports[-1], headers={"Host": "localhost:" + ports[-1]})
            with direct.open(ask, timeout=5) as r:
                if home in r.read().decode(errors="replace"):
                    return True
        except (OSError, ValueError):
            pass
    return False if "Address already in use" in text else None


def end_agent(p):
    for pid, _ in children(p.pid):
        try:
            os.killpg(pid, signal.SIGKILL)
        except OSError:
            pass
    p.kill()
    p.wait()


def icon_name(item):
    try:
        return bus.call_sync(item[0], item[1], "org.freedesktop.DBus.Properties", "Get",
                             GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "IconName")), None, 0, 5000, None).unpack()[0]
    except GLib.Error:
        return None


# The status socket's pings, every PING_PERIOD seconds here instead of 54.
PING_PERIOD = 1.0

for headless in (False, True):
    args = [EXE, "start"] + (["--headless"] if headless else [])
    for attempt in range(10):
        home = tempfile.mkdtemp()
        env = {k: v for k, v in os.environ.items() if k not in ("APPDATA", "XDG_CONFIG_HOME")}
        env.update(HOME=home, XDG_RUNTIME_DIR=tempfile.mkdtemp(), DISPLAY=display, LANG="en_US.UTF-8", GDK_BACKEND="x11", NO_AT_BRIDGE="1",
                   TULVO_STATUS_PING_PERIOD="%gs" % PING_PERIOD)
        data = os.path.join(home, ".config", "Dovra", "tulvo-sync")
        os.makedirs(data)
        open(os.path.join(data, "tray-first-run"), "w").write("done")
        agent_p = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        log = os.path.join(data, "logs", "sync.log")
        ours = wait(lambda: serves(log, home) is not None, 30) and serves(log, home)
        if ours:
            break
        end_agent(agent_p)  # started again on another free port
    check(ours, "the agent serves its control server: %r" % read(log)[-2000:])
    def log_has(needle):
        return needle in read(log)
    if not headless:
        kids = wait(lambda: [c for c in children(agent_p.pid) if "systray" in c[1]])
        check(bool(kids), "the agent starts the tray child: %r" % children(agent_p.pid))
        # A first attempt made before the agent listens is retried 6 s later
        # (and so on for 30 s).
        check(wait(lambda: log_has("Opened WS Connection"), 40), "the tray's lines reach sync.log")
        if kids:
            child = kids[0][0]
            check(os.getpgid(child) == child, "the tray child leads a process group of its own")
            # Connected for more than three ping periods: the tray answers the
            # pings, so the agent never closes its socket, the tray never
            # reconnects, and neither the menu nor the picture change.
            item = wait(lambda: by_pid(child), 20)
            check(item is not None, "the agent's tray registers its item")
            if item:
                check(wait(lambda: layout(item)[1][0][2], 20), "Open enabled once the tray is connected")
                # The picture settles on idle once the (empty) task list came.
                seen = []
                def settled():
                    seen.append(icon_name(item))
                    return len(seen) > 10 and len(set(seen[-10:])) == 1 and seen[-1]
                settled_icon = wait(settled, 20)
                check(bool(settled_icon), "the tray's picture settles: %r" % seen[-12:])
                opened_before = read(log).count("Opened WS Connection")
                end = time.time() + 4 * PING_PERIOD
                samples = []
                while time.time() < end:
                    samples.append((icon_name(item), layout(item)[1][0][2]))
                    time.sleep(0.1)
                check(all(s == (settled_icon, True) for s in samples),
                      "over four ping periods the picture stays %r and Open stays enabled: %r" % (settled_icon, sorted(set(samples), key=str)))
                text = read(log)
                check(text.count("Opened WS Connection") == opened_before == 1 and "Got Error" not in text,
                      "no reconnection over four ping periods: %r" % [l for l in text.splitlines() if "WS Connection" in l or "Got Error" in l])
            start = time.time()
            agent_p.send_signal(signal.SIGTERM)
            try:
                code = agent_p.wait(timeout=15)
            except subprocess.TimeoutExpired:
                code = None
            check(code == 0, "the agent ends on SIGTERM with code 0 (%r)" % code)
            check(wait(lambda: not alive(child), 12 - (time.time() - start)), "the tray child ended with the agent")
    else:
        check(wait(lambda: log_has("http-server") or log_has("supervisor")), "the headless agent logs")
        time.sleep(1)
        check(not [c for c in children(agent_p.pid) if "systray" in c[1]], "a headless agent starts no tray")
        check(not log_has("Starting sub-process"), "a headless agent starts no child")
        agent_p.send_signal(signal.SIGTERM)
        agent_p.wait(timeout=15)
    agent_p.kill()

xvfb.terminate()
finish()
