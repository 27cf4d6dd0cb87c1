#!/usr/bin/env python3
"""Photographs every page of the running window for the demo, through WebKitWebDriver.

    demo_photos.py <tolvane_desktop> <out folder>

The driver starts the window (a test build, so automation is allowed); each page is photographed
once it has painted (bounded waits, no fixed sleeps) into demo-<route>.png; then the shell is quit
from its tray, as its user would (TOLVANE_TEST_TRAY_CLICKS names the file its tray reads clicks
from), and the session and the driver end. When the window does not open, one line says why: the
start-up's box when the shell showed one (TOLVANE_TEST_MESSAGE_BOX_LOG names the file it goes to).
Every failure is one line and a non-zero exit, never a traceback; the caller ends whatever is left.
"""
import base64
import os
import sys
import threading
import time

from webdriver import Driver, error_text, painted, until

ROUTES = ["overview", "photos", "devices", "log", "settings"]

# What each page needs before its photograph, beyond having painted: the timeline its thumbnails.
READY = {
    "overview": "return !!document.querySelector('[data-testid=pair-code-input]');",
    "photos": "const tiles = document.querySelectorAll('.photo-tile');"
              "return tiles.length > 0 && [...tiles].every((t) => {"
              " const i = t.querySelector('img.thumb'); return !!i && i.complete && i.naturalWidth > 0; });",
}

# The demo library's pairing request opens its code dialog by itself: the overview shows it, and
# it is closed for the other pages, as a user would.
CLOSE_PAIRING = """
const input = document.querySelector('[data-testid=pair-code-input]');
const dialog = input && input.closest('[role=dialog]');
const close = dialog && dialog.querySelector('button[aria-label]');
if (close) close.click();
return !document.querySelector('[data-testid=pair-code-input]');
"""


def start_box():
    """The text of the box the shell showed as its start failed (its title line left out), as one
    line; empty when it showed none."""
    path = os.environ.get("TOLVANE_TEST_MESSAGE_BOX_LOG")
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            lines = [line.strip() for line in f if line.strip()]
    except (OSError, TypeError):
        return ""
    return " ".join(lines[1:] or lines)


def open_window(driver, desktop, seconds=60):
    """The session on the shell's window; SystemExit saying why when it did not open by `seconds`.
    A shell that cannot start shows its box and ends, while the driver may wait on for it: the box
    is watched beside the driver's answer."""
    answer = {}

    def start():
        try:
            answer["session"] = driver.new_session(desktop, ["--automation"])
        except Exception as error:  # told below, whatever it is
            answer["error"] = error

    starting = threading.Thread(target=start, daemon=True)
    starting.start()
    limit = time.monotonic() + seconds
    while starting.is_alive() and not start_box() and time.monotonic() < limit:
        starting.join(0.1)
    if "session" in answer:
        return answer["session"]
    if start_box():
        raise SystemExit(f"demo: the window did not open; Tolvane says: {start_box()}")
    if "error" in answer:
        raise SystemExit(f"demo: the window did not open: {error_text(answer['error'])}")
    raise SystemExit(f"demo: the window did not open within {seconds} s")


def quit_from_tray(driver, seconds=20):
    """Quits the shell from its tray's menu; whether it ended by `seconds`."""
    clicks = os.environ.get("TOLVANE_TEST_TRAY_CLICKS")
    if not clicks or not driver.browser_running():
        return not driver.browser_running()
    with open(clicks, "w", encoding="utf-8") as f:
        f.write("quit")
    return driver.wait_browser_gone(seconds)


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    desktop, out = sys.argv[1:]
    with Driver() as driver:
        session = open_window(driver, desktop)
        try:
            until("demo: the page", 60, lambda: driver.run(session, "return !!document.querySelector('main.content');"))
            for route in ROUTES:
                driver.run(session, f"location.hash = '#/{route}'; return null;")
                until(f"demo: the {route} page", 20,
                      lambda: painted(driver, session, f'main.content[data-page="{route}"]'))
                if route in READY:
                    until(f"demo: the {route} page's content", 20, lambda: driver.run(session, READY[route]))
                    until(f"demo: the {route} page repainted", 5,
                          lambda: painted(driver, session, f'main.content[data-page="{route}"]'))
                png = base64.b64decode(driver.call("GET", f"{session}/screenshot")["value"])
                if len(png) < 1000:
                    raise SystemExit(f"demo: the {route} page's screenshot is empty")
                path = os.path.join(out, f"demo-{route}.png")
                with open(path, "wb") as f:
                    f.write(png)
                print(f"demo: {path}")
                if route == "overview":
                    until("demo: the pairing dialog closed", 10, lambda: driver.run(session, CLOSE_PAIRING))
        finally:
            if not quit_from_tray(driver):
                print("demo: the shell did not quit from its tray; it is ended", file=sys.stderr)
            driver.end_session(session)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(130)
    except OSError as error:  # the driver's requests (a refusal, a lost connection, a timeout), a file
        sys.exit(f"demo: failed: {error_text(error)}")
    except Exception as error:  # an answer of a shape the demo did not expect
        sys.exit(f"demo: failed: {type(error).__name__}: {' '.join(str(error).split())}")
