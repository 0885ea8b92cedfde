#!/usr/bin/env python3
"""The web window role under Xvfb on a private session bus: `webview --url`
against a fake agent page with a fake xdg-open first on PATH (links, the
language, the geometry, closing), then the tray's "Open" starting the window
as its child and a second "Open" replacing it. Exits 77 (skipped) when Xvfb,
dbus, xdotool or python3-gi is absent."""
import ctypes, os, signal, subprocess, sys, tempfile, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_fakes import FakeAgent, Watcher, check, children, finish, rerun_on_session_bus, skip, start_xvfb, wait, webkit_env  # noqa: E402

rerun_on_session_bus(__file__, ("Xvfb", "dbus-run-session", "xdotool"))
EXE = sys.argv[1]
VERBOSE = bool(os.environ.get("TRAY_TEST_VERBOSE"))
OUT = None if VERBOSE else subprocess.DEVNULL

# The page reports through image requests to its own origin.
PAGE = """<!DOCTYPE html><html><head><meta charset="utf-8"><title>page</title></head><body>
<a id="ext" href="https://example.org/clicked">out</a>
<script>
function report(what) { new Image().src = "/report?" + what; }
document.addEventListener("DOMContentLoaded", function () {
  window.external.invoke("DOMContentLoaded");
  var tries = 0;
  (function poll() {
    if (window.linkOpener && window.linkOpener.open && window.linkOpener.data) {
      linkOpener.open("file:///etc/passwd");
      linkOpener.open("javascript:alert(1)");
      linkOpener.open("https://example.org/x");
      report("data=" + encodeURIComponent(JSON.stringify(linkOpener.data)));
      setTimeout(function () {
        document.getElementById("ext").click();
        location.href = "file:///etc/hostname";
        setTimeout(function () { report("still=" + encodeURIComponent(location.href)); }, 1000);
      }, 300);
      return;
    }
    if (++tries < 800) setTimeout(poll, 25);
  })();
});
</script></body></html>"""

xvfb, display = start_xvfb("1280x1024x24")

fake_bin = tempfile.mkdtemp()
opened_log = os.path.join(fake_bin, "opened.txt")
with open(os.path.join(fake_bin, "xdg-open"), "w") as f:
    f.write('#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s"\n' % opened_log)
os.chmod(os.path.join(fake_bin, "xdg-open"), 0o755)


def opened():
    try:
        return open(opened_log).read().split()
    except OSError:
        return []


def env_for(lang):
    home = tempfile.mkdtemp()
    data = os.path.join(home, ".config", "Dovra", "tulvo-sync")
    os.makedirs(data)
    open(os.path.join(data, "tray-first-run"), "w").write("done")
    env = {k: v for k, v in os.environ.items() if k not in ("APPDATA", "XDG_CONFIG_HOME", "LC_ALL", "LC_MESSAGES")}
    env.update(HOME=home, XDG_RUNTIME_DIR=tempfile.mkdtemp(), DISPLAY=display, LANG=lang, PATH=fake_bin + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
    return webkit_env(env)


def xdotool(*args):
    r = subprocess.run(["xdotool"] + list(args), env=dict(os.environ, DISPLAY=display), capture_output=True, text=True, timeout=30)
    return r.stdout.strip()


def windows(name="^Tulvo Sync$"):
    out = xdotool("search", "--onlyvisible", "--name", name)
    return [int(w) for w in out.split()] if out else []


def geometry(win):
    out = xdotool("getwindowgeometry", str(win))
    pos = [l.split()[1] for l in out.splitlines() if "Position:" in l]
    size = [l.split()[1] for l in out.splitlines() if "Geometry:" in l]
    return (pos[0] if pos else "", size[0] if size else "")


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong), ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


def xlib():
    """libX11 with the prototypes the checks call."""
    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    return x


def close_window(win):
    """What the title-bar close button does: WM_DELETE_WINDOW to the window."""
    x = xlib()
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x.XFlush.argtypes = [ctypes.c_void_p]
    dpy = x.XOpenDisplay(display.encode())
    ev = XEvent()
    ev.xclient.type = 33  # ClientMessage
    ev.xclient.window = win
    ev.xclient.message_type = x.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
    ev.xclient.format = 32
    ev.xclient.data[0] = x.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
    x.XSendEvent(dpy, win, 0, 0, ctypes.byref(ev))
    x.XFlush(dpy)
    x.XCloseDisplay(dpy)


def icon_longs(win):
    """The number of 32-bit values of the window's _NET_WM_ICON (0: none)."""
    x = xlib()
    x.XGetWindowProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long, ctypes.c_int, ctypes.c_ulong,
                                     ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
                                     ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
    x.XFree.argtypes = [ctypes.c_void_p]
    dpy = x.XOpenDisplay(display.encode())
    kind, fmt, n, after, data = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
    x.XGetWindowProperty(dpy, win, x.XInternAtom(dpy, b"_NET_WM_ICON", 0), 0, 1 << 20, 0, 0, ctypes.byref(kind), ctypes.byref(fmt), ctypes.byref(n),
                         ctypes.byref(after), ctypes.byref(data))
    if data:
        x.XFree(data)
    x.XCloseDisplay(dpy)
    return n.value if fmt.value == 32 else 0


# The window role on a page of the fake agent.
for lang, code in (("fr_FR.UTF-8", "fr"), ("de_DE.UTF-8", "de")):
    open(opened_log, "w").close()
    agent = FakeAgent([], PAGE)
    url = "http://127.0.0.1:%d/page" % agent.port
    p = subprocess.Popen([EXE, "webview", "--url", url], env=env_for(lang), stdout=OUT, stderr=OUT)
    check(wait(lambda: agent.requested("/page?lang=" + code), 30), "%s: the page is asked for with ?lang=%s: %r" % (lang, code, agent.requests))
    check(wait(lambda: "https://example.org/x" in opened(), 30), "%s: linkOpener.open reaches xdg-open: %r" % (lang, opened()))
    check(wait(lambda: agent.requested("/report?data=%7B%7D"), 15), "%s: linkOpener.data is {}: %r" % (lang, agent.requests))
    check(wait(lambda: "https://example.org/clicked" in opened(), 15), "%s: a link to another site opens in the browser: %r" % (lang, opened()))
    check(wait(lambda: agent.requested("/report?still="), 15), "%s: the page reports after the navigations" % lang)
    still = agent.requested("/report?still=")
    check(bool(still) and "still=" + "http%3A%2F%2F127.0.0.1%3A" + str(agent.port) + "%2Fpage" in still[0],
          "%s: the window stays on the agent's page: %r" % (lang, still))
    check(not [u for u in opened() if not u.startswith("https://")], "%s: only web addresses reach xdg-open: %r" % (lang, opened()))
    wins = wait(lambda: windows(), 15)
    check(len(wins or []) == 1, "%s: one window titled Tulvo Sync: %r" % (lang, wins))
    if wins:
        check(wait(lambda: geometry(wins[0]) == ("190,212", "900x600"), 15), "%s: 900x600 centred: %r" % (lang, geometry(wins[0])))
        close_window(wins[0])
        try:
            code_ = p.wait(timeout=20)
        except subprocess.TimeoutExpired:
            code_ = None
        check(code_ == 0, "%s: closing the window ends the process with 0 (%r)" % (lang, code_))
    p.kill()
    p.wait()
    agent.drop()


# The tray's "Open": the window as the tray's child on the agent's page; a
# second "Open" replaces it.
watcher = Watcher()
agent = FakeAgent([], "<!DOCTYPE html><html><body>agent page</body></html>")
tray = subprocess.Popen([EXE, "systray", "--url", "http://127.0.0.1:%d" % agent.port], env=env_for("en_US.UTF-8"), stdout=OUT, stderr=OUT)
item = wait(lambda: watcher.items[0] if watcher.items else None, 40)
check(item is not None, "the tray registers its item")
if item:
    check(wait(lambda: watcher.layout(item)[1][0][2], 20), "Open is enabled once connected")
    views = lambda: [c for c in children(tray.pid) if "webview" in c[1]]
    check(watcher.click(item, "Open"), "Open is in the menu")
    first = wait(views, 20)
    check(bool(first) and first[0][1][1:] == ["webview", "--url", "http://127.0.0.1:%d" % agent.port], "the tray starts the window: %r" % first)
    check(wait(lambda: agent.requested("/?lang=en"), 30), "the window asks for the agent's page: %r" % agent.requests)
    check(wait(lambda: len(windows()) == 1, 20), "one window: %r" % windows())
    # Started as the running image, it still goes by the program's name.
    for kind in ("--class", "--classname"):
        named = xdotool("search", "--onlyvisible", kind, "^tulvo-sync$").split()
        check([int(w) for w in named] == windows(), "the window's %s is tulvo-sync: %r" % (kind[2:], named))
    check(bool(windows()) and icon_longs(windows()[0]) > 2, "the window has the application's icon")
    if first:
        check(watcher.click(item, "Open"), "Open again")
        second = wait(lambda: [v for v in views() if v[0] != first[0][0]], 20)
        check(bool(second), "a second Open starts a new window")
        check(wait(lambda: first[0][0] not in [v[0] for v in views()], 20), "the first window's process has ended")
        check(wait(lambda: len(windows()) == 1 and len(views()) == 1, 20), "one window at a time: %r %r" % (windows(), views()))
        check(len(agent.requested("/?lang=en")) >= 2 or wait(lambda: len(agent.requested("/?lang=en")) >= 2, 20), "the new window loads the page")
        check(not opened() or "http://127.0.0.1:%d" % agent.port not in opened(), "no browser fallback: %r" % opened())
    tray.send_signal(signal.SIGTERM)
    try:
        tray_code = tray.wait(timeout=20)
        check(tray_code == 0, "the tray ends on SIGTERM with 0 (%r)" % tray_code)
    except subprocess.TimeoutExpired:
        check(False, "the tray ends on SIGTERM")
    check(wait(lambda: not windows(), 20), "the window ends with the tray: %r" % windows())
tray.kill()
agent.drop()

xvfb.terminate()
finish()
