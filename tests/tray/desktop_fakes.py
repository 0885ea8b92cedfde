"""Shared pieces of the desktop tests: the re-run under a private session
bus, Xvfb, a fake agent (the "/status" websocket and, for other requests, a
page), a fake StatusNotifierWatcher and dbusmenu helpers. Exits 77 (skipped)
when a tool is missing."""
import atexit, base64, hashlib, json, os, shutil, socket, ssl, subprocess, sys, tempfile, threading, time

failures = []


def skip(msg):
    print("SKIP: " + msg)
    sys.exit(77)


def rerun_on_session_bus(script, tools=("Xvfb", "dbus-run-session")):
    """In the outer run (script EXE [ARGS]), checks the tools and runs the script
    again as script EXE [ARGS] inner under dbus-run-session; returns in the
    inner run."""
    if sys.argv[-1] != "inner":
        for tool in tools:
            if not shutil.which(tool):
                skip(tool + " is not installed")
        try:
            import gi  # noqa: F401
        except ImportError:
            skip("python3-gi is not installed")
        os.execvp("dbus-run-session", ["dbus-run-session", "--", sys.executable, script] + sys.argv[1:] + ["inner"])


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


def finish():
    print("FAILED: %d" % len(failures) if failures else "PASSED")
    sys.exit(1 if failures else 0)


def make_cert(names="DNS:localhost,IP:127.0.0.1"):
    """A self-signed certificate for `names` (a subjectAltName value): (cert
    file, key file)."""
    d = tempfile.mkdtemp()
    atexit.register(shutil.rmtree, d, True)
    cert, key = os.path.join(d, "cert.pem"), os.path.join(d, "key.pem")
    r = subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "1",
                        "-subj", "/CN=tulvo-test-agent", "-addext", "subjectAltName=" + names, "-keyout", key, "-out", cert],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if r.returncode != 0:
        skip("openssl could not make a test certificate")
    return cert, key


class FakeAgent:
    """The agent's "/status" websocket: answers PING with PONG and the states.
    Plain requests get `page` (HTML) and are recorded in `requests`. With
    `tls` (cert file, key file) it speaks only TLS."""

    def __init__(self, states, page="<html><body>agent</body></html>", tls=None):
        self.states = states
        self.page = page
        self.tls = None
        if tls:
            self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.tls.load_cert_chain(*tls)
        self.received = []
        self.requests = []
        self.conns = []
        self.lock = threading.Lock()
        self.srv = socket.socket()
        self.srv.bind(("127.0.0.1", 0))
        self.srv.listen(16)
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
        if self.tls:
            try:
                c = self.tls.wrap_socket(c, server_side=True)
            except (OSError, ssl.SSLError):  # a client that refuses the certificate
                c.close()
                return
        req = b""
        while b"\r\n\r\n" not in req:
            d = c.recv(4096)
            if not d:
                return
            req += d
        keys = [l.split(b":", 1)[1].strip() for l in req.split(b"\r\n") if l.lower().startswith(b"sec-websocket-key:")]
        if not keys:
            path = req.split(b"\r\n", 1)[0].split(b" ")[1].decode()
            with self.lock:
                self.requests.append(path)
            body = self.page.encode()
            try:
                c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nConnection: close\r\n"
                          b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
                c.close()
            except OSError:
                pass
            return
        acc = base64.b64encode(hashlib.sha1(keys[0] + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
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

    def requested(self, needle):
        with self.lock:
            return [r for r in self.requests if needle in r]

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


class Watcher:
    """A StatusNotifierWatcher on the session bus recording registered items
    as (bus name, object path)."""

    def __init__(self):
        from gi.repository import Gio, GLib
        self.GLib = GLib
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.items = []
        self.bus.register_object("/StatusNotifierWatcher", Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0],
                                 self.on_call, self.on_prop, None)
        Gio.bus_own_name_on_connection(self.bus, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE, None, None)
        threading.Thread(target=GLib.MainLoop().run, daemon=True).start()
        # The name is taken asynchronously; a tray started before that would
        # fall back to the notification-area protocol of X.
        owned = lambda: self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                                           GLib.Variant("(s)", ("org.kde.StatusNotifierWatcher",)), None, 0, 5000, None).unpack()[0]
        wait(owned, 15)

    def on_call(self, conn, sender, path, iface, method, params, inv):
        if os.environ.get("TRAY_TEST_VERBOSE"):
            print("watcher call", sender, method, params, flush=True)
        if method == "RegisterStatusNotifierItem":
            arg = params.unpack()[0]
            self.items.append((sender, arg) if arg.startswith("/") else (arg, "/StatusNotifierItem"))
        inv.return_value(None)

    def on_prop(self, conn, sender, path, iface, prop):
        GLib = self.GLib
        return {"RegisteredStatusNotifierItems": GLib.Variant("as", [i[0] + i[1] for i in self.items]),
                "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
                "ProtocolVersion": GLib.Variant("i", 0)}[prop]

    def layout(self, item):
        GLib = self.GLib
        menu = self.bus.call_sync(item[0], item[1], "org.freedesktop.DBus.Properties", "Get",
                                  GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")), None, 0, 5000, None).unpack()[0]
        rev, root = self.bus.call_sync(item[0], menu, "com.canonical.dbusmenu", "GetLayout", GLib.Variant("(iias)", (0, -1, [])),
                                       None, 0, 5000, None).unpack()
        out = []
        for child in root[2]:
            cid, props, _ = child
            if props.get("visible", True):
                out.append((cid, props.get("label", "|" if props.get("type") == "separator" else ""), props.get("enabled", True)))
        return menu, out

    def labels(self, item):
        try:
            return [l for _, l, _ in self.layout(item)[1]]
        except self.GLib.Error:
            return []

    def click(self, item, label):
        GLib = self.GLib
        menu, entries = self.layout(item)
        ids = [i for i, l, _ in entries if l == label]
        if not ids:
            return False
        self.bus.call_sync(item[0], menu, "com.canonical.dbusmenu", "Event",
                           GLib.Variant("(isvu)", (ids[0], "clicked", GLib.Variant("s", ""), 0)), None, 0, 5000, None)
        return True


def children(pid):
    """The live child processes of pid: [(pid, argv)]."""
    out = []
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                st = open("/proc/%s/stat" % d).read()
                args = open("/proc/%s/cmdline" % d, "rb").read().split(b"\0")
            except OSError:
                continue
            fields = st.rsplit(")", 1)[1].split()
            if int(fields[1]) == pid and fields[0] != "Z":
                out.append((int(d), [a.decode() for a in args if a]))
    return out


def start_xvfb(size="640x480x24"):
    """Xvfb on a display of its own choosing: (process, ":N")."""
    rfd, wfd = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(wfd), "-screen", "0", size, "-nolisten", "tcp"], pass_fds=(wfd,),
                            stderr=subprocess.DEVNULL)
    os.close(wfd)
    display = ":" + os.read(rfd, 64).decode().strip()
    # rfd stays open: Xvfb writes its number again at every server reset
    # (when the last client has gone) and would die on a closed pipe.
    if display == ":":
        skip("Xvfb did not start")
    return xvfb, display


def webkit_env(env):
    """What WebKitGTK needs under Xvfb in a container; the sandbox cannot start
    as root there, so it is turned off only then."""
    env.update(GDK_BACKEND="x11", NO_AT_BRIDGE="1", WEBKIT_DISABLE_COMPOSITING_MODE="1", LIBGL_ALWAYS_SOFTWARE="1")
    if os.geteuid() == 0:
        env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1"
    return env
