#!/usr/bin/env python3
"""Photographs every page of the running window for the demo, through WebKitWebDriver.

    demo_photos.py <tolvane_desktop> <out folder>

The driver starts the window (a test build, so automation is allowed); each page is photographed
once it has painted (bounded waits, no fixed sleeps) into demo-<route>.png; then the session and the
driver end. The caller ends whatever is left on any other path.
"""
import base64
import os
import sys

from webdriver import Driver, painted, until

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


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    desktop, out = sys.argv[1:]
    with Driver() as driver:
        session = driver.new_session(desktop, ["--automation"])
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
            driver.end_session(session)


if __name__ == "__main__":
    main()
