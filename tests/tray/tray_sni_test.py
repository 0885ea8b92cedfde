#!/usr/bin/env python3
"""The tray process under Xvfb on a private session bus: a fake
StatusNotifierWatcher records the item it registers, the menu is read over
dbusmenu, and a fake agent (a small websocket server) feeds task states and
records commands. Exits 77 (skipped) when Xvfb, dbus or python3-gi is absent."""
import base64, hashlib, json, os, shutil, signal, socket, subprocess, sys, tempfile, threading, time


def skip(msg):
    print("SKIP: " + msg)
    sys.exit(77)


if len(sys.argv) == 2:
    for tool in ("Xvfb", "dbus-run-session"):
        if not shutil.which(tool):
            skip(tool + " is not installed")
    try:
        import gi  # noqa: F401
    except ImportError:
        skip("python3-gi is not installed")
    os.execvp("dbus-run-session", ["dbus-run-session", "--", sys.executable, __file__, sys.argv[1], "inner"])

from gi.repository import Gio, GLib  # noqa: E402

EXE = sys.argv[1]
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL: " + what, flush=True)


def wait(pred, limit=15.0):
    end = time.time() + limit
    while time.time() < end:
        v = pred()
        if v:
            return v
        time.sleep(0.05)
    return pred()


class FakeAgent:
    """The agent's "/status" websocket: answers PING with PONG and the states."""

    def __init__(self, states):
        self.states = states
        self.received = []
        self.conns = []
        self.lock = threading.Lock()
        self.srv = socket.socket()
        self.srv.bind(("127.0.0.1", 0))
        self.srv.listen(4)
        self.port = self.srv.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                c, _ = self.srv.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(c,), daemon=True).start()

    @staticmethod
    def frame(text):
        b = text.encode()
        n = len(b)
        head = bytes([0x81, n]) if n < 126 else bytes([0x81, 126]) + n.to_bytes(2, "big") if n < 65536 else bytes([0x81, 127]) + n.to_bytes(8, "big")
        return head + b

    def serve(self, c):
        req = b""
        while b"\r\n\r\n" not in req:
            d = c.recv(4096)
            if not d:
                return
            req += d
        key = [l.split(b":", 1)[1].strip() for l in req.split(b"\r\n") if l.lower().startswith(b"sec-websocket-key:")][0]
        acc = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
        c.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + acc + b"\r\n\r\n")
        with self.lock:
            self.conns.append(c)
        f = c.makefile("rb")
        try:
            while True:
                h = f.read(2)
                if len(h) < 2:
                    return
                n = h[1] & 0x7F
                if n == 126:
                    n = int.from_bytes(f.read(2), "big")
                elif n == 127:
                    n = int.from_bytes(f.read(8), "big")
                mask = f.read(4) if h[1] & 0x80 else b"\0\0\0\0"
                data = bytes(b ^ mask[i % 4] for i, b in enumerate(f.read(n)))
                if h[0] & 0x0F == 8:
                    return
                if h[0] & 0x0F != 1:
                    continue
                text = data.decode()
                with self.lock:
                    self.received.append(text)
                if json.loads(text).get("Type") == "PING":
                    c.sendall(self.frame(json.dumps({"Type": "PONG", "Content": "Hello new client!"})))
                    for s in self.states:
                        c.sendall(self.frame(json.dumps({"Type": "STATE", "Content": s})))
        except OSError:
            return

    def got(self, needle):
        with self.lock:
            return any(needle in r for r in self.received)

    def drop(self):
        try:
            self.srv.shutdown(socket.SHUT_RDWR)  # wakes the accept and stops listening
        except OSError:
            pass
        self.srv.close()
        with self.lock:
            for c in self.conns:
                try:
                    c.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass


def state(uuid, label, status):
    info = {"Stats": None, "Connected": True, "WatcherActive": True, "LastConnection": "0001-01-01T00:00:00Z"}
    return {"UUID": uuid, "Config": {"Uuid": uuid, "Label": label, "LeftURI": "fs:///a", "RightURI": "fs:///b", "Direction": "Bi"},
            "Status": status, "LastSyncTime": "0001-01-01T00:00:00Z", "LastOpsTime": "0001-01-01T00:00:00Z",
            "LeftInfo": info, "RightInfo": info}


WATCHER_XML = """<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
<signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
<signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
<signal name="StatusNotifierHostRegistered"/>
</interface></node>"""

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
items = []  # (bus name, object path)


def on_call(conn, sender, path, iface, method, params, inv):
    if os.environ.get("TRAY_TEST_VERBOSE"):
        print("watcher call", sender, method, params, flush=True)
    if method == "RegisterStatusNotifierItem":
        arg = params.unpack()[0]
        items.append((sender, arg) if arg.startswith("/") else (arg, "/StatusNotifierItem"))
    inv.return_value(None)


def on_prop(conn, sender, path, iface, prop):
    return {"RegisteredStatusNotifierItems": GLib.Variant("as", [i[0] + i[1] for i in items]),
            "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
            "ProtocolVersion": GLib.Variant("i", 0)}[prop]


bus.register_object("/StatusNotifierWatcher", Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0], on_call, on_prop, None)
Gio.bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE, None, None)
threading.Thread(target=GLib.MainLoop().run, daemon=True).start()

# Xvfb on a display of its own choosing.
rfd, wfd = os.pipe()
xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(wfd), "-screen", "0", "640x480x24", "-nolisten", "tcp"], pass_fds=(wfd,),
                        stderr=subprocess.DEVNULL)
os.close(wfd)
display = ":" + os.read(rfd, 64).decode().strip()
if display == ":":
    skip("Xvfb did not start")


def layout(item):
    menu = bus.call_sync(item[0], item[1], "org.freedesktop.DBus.Properties", "Get",
                         GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")), None, 0, 5000, None).unpack()[0]
    rev, root = bus.call_sync(item[0], menu, "com.canonical.dbusmenu", "GetLayout", GLib.Variant("(iias)", (0, -1, [])),
                              None, 0, 5000, None).unpack()
    out = []
    for child in root[2]:
        cid, props, _ = child
        if props.get("visible", True):
            out.append((cid, props.get("label", "|" if props.get("type") == "separator" else ""), props.get("enabled", True)))
    return menu, out


def labels(item):
    try:
        return [l for _, l, _ in layout(item)[1]]
    except GLib.Error:
        return []


def start_tray(lang, agent, strict=False):
    home = tempfile.mkdtemp()
    run = tempfile.mkdtemp()
    data = os.path.join(home, ".config", "Dovra", "tulvo-sync")
    os.makedirs(data)
    open(os.path.join(data, "tray-first-run"), "w").write("done")
    env = {k: v for k, v in os.environ.items() if k not in ("APPDATA", "LC_ALL", "LC_MESSAGES")}
    env.update(HOME=home, XDG_RUNTIME_DIR=run, DISPLAY=display, LANG=lang, GDK_BACKEND="x11", NO_AT_BRIDGE="1")
    del items[:]
    p = subprocess.Popen([EXE, "systray", "--url", "http://127.0.0.1:%d" % agent.port], env=env,
                         stdout=None if os.environ.get("TRAY_TEST_VERBOSE") else subprocess.DEVNULL, stderr=None if os.environ.get("TRAY_TEST_VERBOSE") else subprocess.DEVNULL)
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
    try:
        check(tray.wait(timeout=15) == 0, "the tray quits by itself when the agent does not end it")
    except subprocess.TimeoutExpired:
        check(False, "the tray quits by itself when the agent does not end it")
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
        try:
            check(tray.wait(timeout=15) == 0, lang + ": SIGTERM ends the tray with code 0")
        except subprocess.TimeoutExpired:
            check(False, lang + ": SIGTERM ends the tray")
    tray.kill()
    agent.drop()



def children(pid):
    out = []
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                st = open("/proc/%s/stat" % d).read()
                args = open("/proc/%s/cmdline" % d, "rb").read().split(b"\0")
            except OSError:
                continue
            if int(st.rsplit(")", 1)[1].split()[1]) == pid:
                out.append((int(d), [a.decode() for a in args if a]))
    return out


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
for headless in (False, True):
    home = tempfile.mkdtemp()
    env = {k: v for k, v in os.environ.items() if k not in ("APPDATA", "XDG_CONFIG_HOME")}
    env.update(HOME=home, XDG_RUNTIME_DIR=tempfile.mkdtemp(), DISPLAY=display, LANG="en_US.UTF-8", GDK_BACKEND="x11", NO_AT_BRIDGE="1")
    data = os.path.join(home, ".config", "Dovra", "tulvo-sync")
    os.makedirs(data)
    open(os.path.join(data, "tray-first-run"), "w").write("done")
    args = [EXE, "start"] + (["--headless"] if headless else [])
    agent_p = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    log = os.path.join(data, "logs", "sync.log")
    def log_has(needle):
        try:
            return needle in open(log, errors="replace").read()
        except OSError:
            return False
    if not headless:
        kids = wait(lambda: [c for c in children(agent_p.pid) if "systray" in c[1]])
        check(bool(kids), "the agent starts the tray child: %r" % children(agent_p.pid))
        check(wait(lambda: log_has("Opened WS Connection")), "the tray's lines reach sync.log")
        if kids:
            child = kids[0][0]
            check(os.getpgid(child) == child, "the tray child leads a process group of its own")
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
print("FAILED: %d" % len(failures) if failures else "PASSED")
sys.exit(1 if failures else 0)
