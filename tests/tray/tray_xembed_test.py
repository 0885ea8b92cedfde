#!/usr/bin/env python3
"""The tray's XEmbed fallback: with no StatusNotifierWatcher on the session
bus, the icon docks into `trayer` under Xvfb; screenshots of the idle and the
error state must show the picture's colour inside the tray's area. The PNGs
are kept in the folder given as the second argument. Exits 77 (skipped) when
Xvfb, dbus, trayer, imagemagick or python3-gi is absent."""
import os, subprocess, sys, tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_fakes import FakeAgent, check, finish, rerun_on_session_bus, start_xvfb, state, wait  # noqa: E402

rerun_on_session_bus(__file__, ("Xvfb", "dbus-run-session", "trayer", "import", "convert", "xdotool"))
EXE, OUTDIR = sys.argv[1], sys.argv[2]
os.makedirs(OUTDIR, exist_ok=True)
VERBOSE = bool(os.environ.get("TRAY_TEST_VERBOSE"))
OUT = None if VERBOSE else subprocess.DEVNULL

# The pictures' main colours (tulvo-sync/app/tray/icons.h).
IDLE, ERROR = "2F7FD8", "D83A2F"
# The panel: 160 x 32 at the top left corner, black.
PANEL = (0, 0, 160, 32)

xvfb, display = start_xvfb("640x480x24")
xenv = dict(os.environ, DISPLAY=display)
trayer = subprocess.Popen(["trayer", "--edge", "top", "--align", "left", "--widthtype", "pixel", "--width", str(PANEL[2]),
                           "--heighttype", "pixel", "--height", str(PANEL[3]), "--SetDockType", "false", "--SetPartialStrut", "false",
                           "--expand", "false", "--transparent", "false", "--tint", "0x000000", "--distance", "0"],
                          env=xenv, stdout=OUT, stderr=OUT)


def colours(png, box):
    """Pixel counts by colour ("RRGGBB") inside box (x, y, w, h) of a PNG."""
    x, y, w, h = box
    out = subprocess.run(["convert", png, "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage", "-format", "%c", "histogram:info:-"],
                         capture_output=True, text=True, timeout=30).stdout
    counts = {}
    for line in out.splitlines():
        # "     123: (47,127,216) #2F7FD8 srgb(47,127,216)"
        parts = line.split()
        if len(parts) >= 3 and parts[0].endswith(":") and parts[2].startswith("#"):
            counts[parts[2][1:7].upper()] = counts.get(parts[2][1:7].upper(), 0) + int(parts[0][:-1])
    return counts


def shot(path):
    subprocess.run(["import", "-window", "root", path], env=xenv, stdout=OUT, stderr=OUT, timeout=30)
    return path


check(wait(lambda: subprocess.run(["xdotool", "search", "--class", "trayer"], env=xenv, capture_output=True).returncode == 0, 20),
      "trayer shows its panel")

# The error picture carries a white cross; the idle one is a plain disc.
for name, task_status, want, other, marks in (("idle", 0, IDLE, ERROR, False), ("error", 4, ERROR, IDLE, True)):
    home = tempfile.mkdtemp()
    data = os.path.join(home, ".config", "Dovra", "tulvo-sync")
    os.makedirs(data)
    open(os.path.join(data, "tray-first-run"), "w").write("done")
    env = {k: v for k, v in os.environ.items() if k not in ("APPDATA", "XDG_CONFIG_HOME", "LC_ALL", "LC_MESSAGES")}
    env.update(HOME=home, XDG_RUNTIME_DIR=tempfile.mkdtemp(), DISPLAY=display, LANG="en_US.UTF-8", GDK_BACKEND="x11", NO_AT_BRIDGE="1")
    agent = FakeAgent([state("u1", "Work", task_status)])
    tray = subprocess.Popen([EXE, "systray", "--url", "http://127.0.0.1:%d" % agent.port], env=env, stdout=OUT, stderr=OUT)
    png = os.path.join(OUTDIR, "tray-xembed-%s.png" % name)
    # The icon is drawn once the tray has its states; a picture with enough
    # pixels of the colour (the disc is scaled to the panel's height) counts.
    got = wait(lambda: colours(shot(png), PANEL).get(want, 0) >= 60 and colours(png, PANEL), 30)
    counts = colours(png, PANEL)
    check(bool(got), "%s: the panel shows the %s picture (#%s: %d pixels)" % (name, name, want, counts.get(want, 0)))
    check(counts.get(other, 0) == 0, "%s: no pixel of #%s in the panel" % (name, other))
    white = counts.get("FFFFFF", 0)
    check(white >= 20 if marks else white == 0, "%s: white mark pixels in the panel: %d" % (name, white))
    outside = colours(png, (0, PANEL[3], 640, 480 - PANEL[3]))
    check(outside.get(want, 0) == 0, "%s: the picture is inside the panel only" % name)
    print("%s: %s (#%s: %d pixels)" % (name, png, want, counts.get(want, 0)), flush=True)
    tray.terminate()
    try:
        tray.wait(timeout=15)
    except subprocess.TimeoutExpired:
        tray.kill()
    agent.drop()
    # The icon leaves the panel with the tray.
    check(wait(lambda: colours(shot(os.path.join(OUTDIR, "tray-xembed-gone.png")), PANEL).get(want, 0) == 0, 15),
          "%s: the icon is gone once the tray has ended" % name)

trayer.terminate()
xvfb.terminate()
finish()
