"""WebKitWebDriver for the demo and the shell benchmark: the driver on a free loopback port, plain
W3C WebDriver requests to it, and the processes it started."""
import json
import os
import socket
import subprocess
import time
import urllib.error
import urllib.request


def until(what, seconds, check):
    """Polls `check` every 0.1 s until it answers true; stops the program after `seconds`."""
    limit = time.monotonic() + seconds
    while True:
        try:
            if check():
                return
        except OSError:
            pass
        if time.monotonic() > limit:
            raise SystemExit(f"{what} not within {seconds} s")
        time.sleep(0.1)


def error_text(error):
    """One line for a failed request: the driver's own words where it answered with an error."""
    text = str(error)
    if isinstance(error, urllib.error.HTTPError):
        try:
            value = json.loads(error.read() or b"null")["value"]
            text = f"{value.get('error', error.code)}: {value.get('message', '')}"
        except (OSError, ValueError, TypeError, KeyError, AttributeError):
            pass
    return " ".join(text.split()) or type(error).__name__


def children_by_parent():
    out = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                # The name may hold spaces and parentheses: the fields after it start at the last ")".
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        out.setdefault(ppid, []).append(int(entry))
    return out


def descendants(pid):
    tree, out, todo = children_by_parent(), [], [pid]
    while todo:
        for child in tree.get(todo.pop(), []):
            out.append(child)
            todo.append(child)
    return out


class Driver:
    """The driver process, ended (with the browsers it started) when the `with` block ends."""

    def __enter__(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        self.process = subprocess.Popen(["/usr/bin/WebKitWebDriver", f"--port={port}"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.base = f"http://127.0.0.1:{port}"
        until("WebKitWebDriver", 10, lambda: self.call("GET", "/status", timeout=2)["value"]["ready"])
        return self

    def __exit__(self, *_):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    def call(self, method, path, body=None, timeout=60):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=timeout) as answer:
            return json.loads(answer.read() or b"null")

    def new_session(self, binary, args):
        """A session on `binary`: its "/session/<id>" path."""
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": binary, "args": args}}}}
        return "/session/" + self.call("POST", "/session", caps)["value"]["sessionId"]

    def browser_running(self):
        """Whether the browser the driver started still runs."""
        return bool(children_by_parent().get(self.process.pid))

    def wait_browser_gone(self, seconds):
        """Waits, at most `seconds`, until the browser the driver started has ended; whether it has."""
        limit = time.monotonic() + seconds
        while self.browser_running():
            if time.monotonic() > limit:
                return False
            time.sleep(0.1)
        return True

    def end_session(self, session):
        """Ends the session and waits, at most 10 s, until the browser the driver started is gone
        (a service the browser started may outlive it: the caller ends that)."""
        try:
            self.call("DELETE", session, timeout=10)
        except OSError:
            pass
        self.wait_browser_gone(10)

    def run(self, session, script, args=(), asynchronous=False):
        kind = "async" if asynchronous else "sync"
        return self.call("POST", f"{session}/execute/{kind}", {"script": script, "args": list(args)})["value"]

    def browser_pids(self):
        """The browser the driver started and every process below it (web and network processes)."""
        return descendants(self.process.pid)


# Resolves true once the browser has painted twice after `selector` matched an element with
# content and the fonts are loaded; false while it has not.
PAINTED = """
const selector = arguments[0], done = arguments[arguments.length - 1];
const element = document.querySelector(selector);
if (!element || element.childElementCount === 0) { done(false); return; }
document.fonts.ready.then(() => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));
"""


def painted(driver, session, selector):
    return driver.run(session, PAINTED, [selector], asynchronous=True) is True
