#!/usr/bin/env python3
"""Photographs every page of the running window for the demo, through WebKitWebDriver.

    demo_photos.py <tolvane_desktop> <out folder>

Starts the driver, which starts the window (a test build, so automation is allowed), waits for each
page to have painted (bounded waits, no fixed sleeps), writes demo-<route>.png per page and ends the
session and the driver. The caller ends whatever is left on any other path.
"""
import base64
import json
import os
import socket
import subprocess
import sys
import time
import urllib.request

ROUTES = ["overview", "photos", "devices", "log", "settings"]
MOUNT_SECONDS = 60
PAGE_SECONDS = 20


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    def __init__(self, base):
        self.base = base

    def call(self, method, path, body=None, timeout=60):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=timeout) as answer:
            return json.loads(answer.read() or b"null")

    def run(self, session, script, asynchronous=False):
        kind = "async" if asynchronous else "sync"
        return self.call("POST", f"{session}/execute/{kind}", {"script": script, "args": []})["value"]


def until(what, seconds, check):
    limit = time.monotonic() + seconds
    while True:
        try:
            if check():
                return
        except OSError:
            pass
        if time.monotonic() > limit:
            raise SystemExit(f"demo: {what} not within {seconds} s")
        time.sleep(0.1)


# Resolves once the browser has painted twice after the page for `route` is in the document and
# its fonts are loaded.
PAINTED = """
const route = arguments[0], done = arguments[arguments.length - 1];
const main = document.querySelector(`main.content[data-page="${route}"]`);
if (!main || main.childElementCount === 0) { done(false); return; }
document.fonts.ready.then(() => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));
"""


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    desktop, out = sys.argv[1:]
    port = free_port()
    driver_process = subprocess.Popen(["/usr/bin/WebKitWebDriver", f"--port={port}"],
                                      stdout=subprocess.DEVNULL)
    driver = Driver(f"http://127.0.0.1:{port}")
    session = None
    try:
        until("the driver", 10, lambda: driver.call("GET", "/status", timeout=2)["value"]["ready"])
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": desktop, "args": ["--automation"]}}}}
        session = "/session/" + driver.call("POST", "/session", caps)["value"]["sessionId"]
        until("the page", MOUNT_SECONDS, lambda: driver.run(
            session, "return !!document.querySelector('main.content');"))
        for route in ROUTES:
            driver.run(session, f"location.hash = '#/{route}'; return null;")
            script = {"script": PAINTED, "args": [route]}
            until(f"the {route} page", PAGE_SECONDS,
                  lambda: driver.call("POST", f"{session}/execute/async", script)["value"] is True)
            png = base64.b64decode(driver.call("GET", f"{session}/screenshot")["value"])
            if len(png) < 1000:
                raise SystemExit(f"demo: the {route} page's screenshot is empty")
            path = os.path.join(out, f"demo-{route}.png")
            with open(path, "wb") as f:
                f.write(png)
            print(f"demo: {path}")
    finally:
        if session:
            try:
                driver.call("DELETE", session, timeout=10)
            except OSError:
                pass
        driver_process.terminate()
        try:
            driver_process.wait(10)
        except subprocess.TimeoutExpired:
            driver_process.kill()
            driver_process.wait()


if __name__ == "__main__":
    main()
