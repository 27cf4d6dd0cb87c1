#!/usr/bin/env python3
"""The shell's benchmark: each figure a ratio against a peer measured in the same run.

    tools/bench/shell_bench.py [build folder]     (default: build/bench, the `bench` preset)

- first paint: cold start of the shell to its first painted page, against the WebKitGTK MiniBrowser
  that Debian ships showing a static page; both started and watched through WebKitWebDriver.
- idle memory: PSS (from /proc/<pid>/smaps_rollup) of the browser process and its web and network
  processes, a few seconds after the first paint, shell against MiniBrowser.
- forwarded call: a command's round trip page -> shell -> service -> page, against a raw round trip
  (one connection, one request, one answer) on the same pipe; plus the bridge's own round trip
  (`app:version`). Reported as not wired while the shell has no command that forwards.
- event relay: events per second from the service to the page with none lost, against the rate at
  which a raw subscriber reads the same stream from the pipe.

The shell runs from a `bench` build (optimized, with the test hooks that let WebDriver drive it) as
an installed per-user copy in a temporary host root with the stand-in service. Without a display the
benchmark runs itself under Xvfb. It ends every process it started, on every path.
"""
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from webdriver import Driver, painted, until  # noqa: E402

MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"
ROUNDS = int(os.environ.get("TOLVANE_BENCH_ROUNDS", "5"))
IDLE_SECONDS = 3
CALLS = 200
EVENTS = 20000
FORWARDED = ["get_status", "service_state"]

STATIC_PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>Tolvane</title>
<style>body{margin:0;font:15px sans-serif;display:flex;height:100vh;background:#f8f5ef}
nav{width:215px;background:#eeeae4;padding:24px}main{padding:24px;flex:1}</style></head>
<body><nav><h2>Tolvane</h2><p>Overview</p><p>Photos</p><p>Family &amp; devices</p><p>Activity</p>
<p>Settings</p></nav><main><h1>Overview</h1><p>A static page.</p></main></body></html>
"""

# Runs before the page's own script: wraps the push entry the page defines, so that the benchmark
# sees every relayed event ("bench" events carry a sequence number) without changing the page.
PRELUDE = """(() => {
  const define = Object.defineProperty;
  const seen = { bursts: [] };
  window.__tvBench = seen;
  const note = (m) => {
    const msg = typeof m === 'string' ? JSON.parse(m) : m;
    const p = msg && msg.t === 'event' && msg.event === 'daemon-event' ? msg.payload : null;
    if (!p || p.event !== 'bench') return;
    const now = performance.now();
    if (p.seq === 0) seen.bursts.push({ first: now, last: now, count: 0, next: 0, ordered: true });
    const b = seen.bursts[seen.bursts.length - 1];
    if (!b) return;
    if (p.seq !== b.next) b.ordered = false;
    b.next = p.seq + 1; b.count += 1; b.last = now;
  };
  Object.defineProperty = function (target, key, desc) {
    if (target === window && key === '__tvIpc' && desc && desc.value && desc.value.deliver) {
      const deliver = desc.value.deliver;
      desc = { ...desc, value: Object.freeze({ deliver: (m) => { note(m); return deliver(m); } }) };
    }
    return define.call(Object, target, key, desc);
  };
})();
"""

ROUND_TRIPS = """
const [command, count] = arguments, done = arguments[arguments.length - 1];
(async () => {
  const call = () => fetch('ipc://localhost/' + command, { method: 'POST', body: '{}' });
  const first = await call();
  if (!first.ok) { done({ error: await first.text() }); return; }
  // The page's clock is coarse: the mean over the whole run, not a median of single calls.
  const start = performance.now();
  for (let i = 0; i < count; i++) await (await call()).text();
  done({ mean: (performance.now() - start) / count });
})().catch((e) => done({ error: String(e) }));
"""


# Where the first paint's time goes, read from the page once it has painted: the navigation's start
# (epoch ms, to set against the moment the browser was asked for) and the first contentful paint.
PAINT_TIMES = """
const paint = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');
return [performance.timeOrigin, paint ? paint.startTime : null];
"""

PROCESS_KINDS = {"WebKitWebProces": "web", "WebKitNetworkPr": "network"}


def pss_kib(pids):
    """PSS in KiB by process kind: the browser (the shell or MiniBrowser), its web and network processes."""
    out = {"browser": 0, "web": 0, "network": 0}
    for pid in pids:
        try:
            with open(f"/proc/{pid}/comm") as f:
                kind = PROCESS_KINDS.get(f.read().strip(), "browser")
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        out[kind] += int(line.split()[1])
        except OSError:
            pass
    return out


def with_marker(marker):
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if marker in f.read().split(b"\0"):
                    out.append(int(entry))
        except OSError:
            pass
    return out


def end_all(marker):
    for sig in (signal.SIGTERM, signal.SIGKILL):
        for pid in with_marker(marker):
            try:
                os.kill(pid, sig)
            except OSError:
                pass
        limit = time.monotonic() + 5
        while with_marker(marker) and time.monotonic() < limit:
            time.sleep(0.1)
        if not with_marker(marker):
            return


class Pipe:
    """The service's pipe in the host root, spoken to directly as the shell does."""

    def __init__(self, root):
        pipes = os.path.join(root, "pipes")
        names = [n for n in os.listdir(pipes) if os.path.exists(os.path.join(pipes, n + ".owner"))]
        if len(names) != 1:
            raise SystemExit(f"bench: expected one service pipe in {pipes}, found {names}")
        self.path = os.path.join(pipes, names[0])
        read = lambda suffix: open(self.path + suffix).read().strip()  # noqa: E731
        self.preamble = f"TVHOSTPIPE1 {read('.owner')} {read('.session')}\n".encode()

    def connect(self, method):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(self.path)
        request = json.dumps({"id": method, "method": method, "params": {}}, separators=(",", ":"))
        s.sendall(self.preamble + request.encode() + b"\n")
        return s, s.makefile("rb")

    def round_trip(self):
        s, lines = self.connect("status")
        with s, lines:
            if not lines.readline():
                raise SystemExit("bench: the service closed the pipe without an answer")

    def read_events(self, count):
        """Seconds from the first to the last of `count` events read from one subscription."""
        s, lines = self.connect("events.subscribe")
        with s, lines:
            lines.readline()
            first = None
            for i in range(count):
                if not lines.readline():
                    raise SystemExit(f"bench: the raw subscription ended after {i} events")
                first = first or time.perf_counter()
            return time.perf_counter() - first


def first_paint(driver, binary, args, navigate, selector):
    """Seconds from asking for the browser to its first painted page; the steps on the way (ms from
    the same moment: the navigation's start, the first contentful paint); the idle PSS by process."""
    start, wall = time.perf_counter(), time.time() * 1000
    session = driver.new_session(binary, args)
    try:
        if navigate:
            driver.call("POST", f"{session}/url", {"url": navigate})
        until("bench: the first paint", 60, lambda: painted(driver, session, selector))
        took = time.perf_counter() - start
        origin, contentful = driver.run(session, PAINT_TIMES)
        steps = {"navigation": origin - wall, "contentful": origin - wall + (contentful or 0)}
        time.sleep(IDLE_SECONDS)
        return took, steps, pss_kib(driver.browser_pids())
    finally:
        driver.end_session(session)


def ratio_line(name, value, peer, unit, goal_text, ok):
    print(f"{name}: {value:.1f} {unit} against {peer:.1f} {unit}: {value / peer:.2f}x "
          f"(goal {goal_text}: {'met' if ok else 'missed'})")


def main():
    repo = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(repo, "build", "bench"))
    if not os.environ.get("DISPLAY"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1280x800x24", sys.executable,
                               os.path.abspath(__file__), build])
    shell_dir = os.path.join(build, "shell")
    desktop = os.path.join(shell_dir, "tolvane_desktop")
    for program in (desktop, MINIBROWSER, os.path.join(build, "standin", "tvx-demo-host")):
        if not os.access(program, os.X_OK):
            raise SystemExit(f"bench: {program} is missing (cmake --preset bench && cmake --build --preset bench)")

    work = tempfile.mkdtemp(prefix="tolvane-bench-")
    root = os.path.join(work, "host")
    marker = f"TOLVANE_HOST_ROOT={root}".encode()
    os.makedirs(os.path.join(work, "runtime"), mode=0o700)
    os.environ.update({"TOLVANE_HOST_ROOT": root, "LOCALAPPDATA": "C:\\Users\\bench\\AppData\\Local",
                       "APPDATA": "C:\\Users\\bench\\AppData\\Roaming", "USERDOMAIN": "BENCH", "USERNAME": "bench",
                       "XDG_RUNTIME_DIR": os.path.join(work, "runtime"),
                       "TOLVANE_TEST_PAGE_PRELUDE": os.path.join(work, "prelude.js")})
    with open(os.path.join(work, "prelude.js"), "w") as f:
        f.write(PRELUDE)
    static = os.path.join(work, "static.html")
    with open(static, "w") as f:
        f.write(STATIC_PAGE)
    try:
        subprocess.run([os.path.join(build, "standin", "tvx-demo-host"), shell_dir, os.path.join(work, "library")],
                       check=True, stdout=subprocess.DEVNULL)
        with Driver() as driver:
            measure(driver, desktop, static, root)
    finally:
        end_all(marker)
        shutil.rmtree(work, ignore_errors=True)


def measure(driver, desktop, static, root):
    runs = {"shell": [], "bare": []}
    # Interleaved, so that a busy moment of the machine falls on both.
    for _ in range(ROUNDS):
        runs["shell"].append(first_paint(driver, desktop, ["--automation"], None, "main.content"))
        runs["bare"].append(first_paint(driver, MINIBROWSER, ["--automation"], "file://" + static, "main"))
    median = statistics.median

    def of(who, pick):
        return median(pick(run) for run in runs[who])

    shell_paint, bare_paint = of("shell", lambda r: r[0]), of("bare", lambda r: r[0])
    shell_pss, bare_pss = of("shell", lambda r: sum(r[2].values())), of("bare", lambda r: sum(r[2].values()))
    print(f"rounds: {ROUNDS} (medians)")
    ratio_line("first paint", shell_paint * 1000, bare_paint * 1000, "ms",
               "1.1x the bare window", shell_paint <= 1.1 * bare_paint)
    print("  ms from the request, shell / bare: navigation starts "
          f"{of('shell', lambda r: r[1]['navigation']):.0f} / {of('bare', lambda r: r[1]['navigation']):.0f}; "
          f"first contentful paint {of('shell', lambda r: r[1]['contentful']):.0f} / "
          f"{of('bare', lambda r: r[1]['contentful']):.0f}; painted twice with fonts ready "
          f"{shell_paint * 1000:.0f} / {bare_paint * 1000:.0f}")
    ratio_line("idle memory (PSS)", shell_pss / 1024, bare_pss / 1024, "MiB",
               "1.3x the bare window", shell_pss <= 1.3 * bare_pss)
    print("  MiB by process, shell / bare: " + "; ".join(
        f"{kind} {of('shell', lambda r: r[2][kind]) / 1024:.1f} / {of('bare', lambda r: r[2][kind]) / 1024:.1f}"
        for kind in ("browser", "web", "network")))

    pipe = Pipe(root)
    raw = []
    for _ in range(CALLS):
        start = time.perf_counter()
        pipe.round_trip()
        raw.append((time.perf_counter() - start) * 1000)
    raw_ms = median(raw)

    session = driver.new_session(desktop, ["--automation"])
    try:
        until("bench: the page", 60, lambda: painted(driver, session, "main.content"))
        bridge = driver.run(session, ROUND_TRIPS, ["app:version", CALLS], asynchronous=True)
        if "mean" in bridge:
            print(f"bridge round trip (app:version): {bridge['mean']:.3f} ms; raw pipe round trip: {raw_ms:.3f} ms")
        for command in FORWARDED:
            forwarded = driver.run(session, ROUND_TRIPS, [command, CALLS], asynchronous=True)
            if "mean" in forwarded:
                value = forwarded["mean"]
                print(f"forwarded call ({command}): {value:.3f} ms against a raw round trip of {raw_ms:.3f} ms: "
                      f"{value / raw_ms:.2f}x (goal 2x + 1 ms: {'met' if value <= 2 * raw_ms + 1 else 'missed'})")
                break
        else:
            print(f"forwarded call: not wired ({forwarded.get('error')}); raw pipe round trip {raw_ms:.3f} ms")
    finally:
        driver.end_session(session)
    relay(driver, desktop, pipe, root)


def relay(driver, desktop, pipe, root):
    # Every subscription gets the same stream, then the service closes it; the shell subscribes
    # again after its retry pause, so the page sees whole streams once it listens. The stream is
    # scripted before the shell starts, as its one subscription is held open otherwise.
    faults = os.path.join(root, "standin", "faults.json")
    lines = [json.dumps({"event": "bench", "seq": i, "text": "x" * 64}, separators=(",", ":")) for i in range(EVENTS)]
    os.makedirs(os.path.dirname(faults), exist_ok=True)
    with open(faults, "w") as f:
        json.dump({"events.subscribe": {"do": "events", "lines": lines, "then": "close"}}, f)
    session = None
    try:
        raw_rate = EVENTS / pipe.read_events(EVENTS)
        session = driver.new_session(desktop, ["--automation"])
        whole = "return window.__tvBench.bursts.find((b) => b.count >= %d || (b !== window.__tvBench.bursts.at(-1))) || null;"
        burst = {}

        def done():
            burst["b"] = driver.run(session, whole % EVENTS)
            return burst["b"] is not None

        until("bench: a relayed event stream", 60, done)
    finally:
        if session:
            driver.end_session(session)
        os.remove(faults)
    b = burst["b"]
    lost = EVENTS - b["count"]
    seconds = max(b["last"] - b["first"], 1e-3) / 1000
    rate = b["count"] / seconds
    print(f"event relay: {rate:.0f} events/s to the page, {lost} lost, {'in' if b['ordered'] else 'out of'} order, "
          f"against {raw_rate:.0f} events/s read raw from the pipe: {rate / raw_rate:.2f}x "
          f"(goal 20000 events/s with none lost: {'met' if rate >= 20000 and lost == 0 else 'missed'})")


if __name__ == "__main__":
    main()
