#!/usr/bin/env python3
"""Checks the shipped Windows files as the installer would take them from one folder.

    windows_release_check.py <package folder> <page build folder> <catalog.json>... [--version X.Y.Z]

Fails (exit 1) when a program carries a test switch's name, lacks a file of the page's build or a
catalog, has another version in its version resource, or imports a DLL that Windows does not supply.
Prints each file's size and imports, the figures for the release note.
"""
import argparse
import os
import struct
import subprocess
import sys

PROGRAMS = ["tolvane_desktop.exe", "tvx-decoder.exe"]
SHIPPED = PROGRAMS + ["libheif.dll"]
# Names that only a test build may read; a release carrying them could be switched into a test mode.
TEST_SWITCHES = ["TOLVANE_TEST_", "--automation"]
# DLLs every supported Windows has in its system folder (api-ms-win-* are the system's API sets).
SYSTEM_DLLS = {
    "advapi32.dll", "bcrypt.dll", "comctl32.dll", "comdlg32.dll", "crypt32.dll", "dwmapi.dll", "gdi32.dll",
    "kernel32.dll", "msvcrt.dll", "ntdll.dll", "ole32.dll", "oleaut32.dll", "propsys.dll", "rpcrt4.dll",
    "secur32.dll", "shell32.dll", "shlwapi.dll", "user32.dll", "userenv.dll", "uxtheme.dll", "version.dll",
    "winhttp.dll", "ws2_32.dll", "combase.dll", "shcore.dll", "wintrust.dll", "ucrtbase.dll",
}


def both_encodings(text):
    """The text as a program may hold it: narrow (UTF-8) or wide (UTF-16LE)."""
    return [text.encode("utf-8"), text.encode("utf-16-le")]


def imports(objdump, path):
    out = subprocess.run([objdump, "-p", path], check=True, capture_output=True, text=True).stdout
    return [line.split("DLL Name:", 1)[1].strip() for line in out.splitlines() if "DLL Name:" in line]


def fixed_file_version(data):
    """dwFileVersionMS/LS of the VS_FIXEDFILEINFO, found by its signature."""
    at = data.find(struct.pack("<I", 0xFEEF04BD))
    if at < 0:
        return None
    ms, ls = struct.unpack_from("<II", data, at + 8)
    return (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)


def page_files(dist):
    """The page build's files as the shell's table names them ("/index.html", "/assets/...")."""
    names = []
    for folder, _, files in os.walk(dist):
        for f in files:
            rel = os.path.relpath(os.path.join(folder, f), dist).replace(os.sep, "/")
            names.append("/" + rel)
    return sorted(names)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("package")
    ap.add_argument("dist")
    ap.add_argument("catalogs", nargs="+")
    ap.add_argument("--version", default="0.11.1")
    ap.add_argument("--objdump", default="x86_64-w64-mingw32-objdump")
    args = ap.parse_args()

    faults = []
    want_version = tuple(int(x) for x in args.version.split(".")) + (0,)
    for name in SHIPPED:
        path = os.path.join(args.package, name)
        if not os.path.isfile(path):
            faults.append(f"{name}: missing from {args.package}")
            continue
        with open(path, "rb") as f:
            data = f.read()
        dlls = imports(args.objdump, path)
        foreign = [d for d in dlls if d.lower() not in SYSTEM_DLLS and not d.lower().startswith("api-ms-win-")]
        if foreign:
            faults.append(f"{name}: imports DLLs Windows does not supply: {', '.join(foreign)}")
        print(f"{name}: {len(data)} bytes; imports {', '.join(dlls)}")
        if name not in PROGRAMS:
            continue
        for switch in TEST_SWITCHES:
            if any(enc in data for enc in both_encodings(switch)):
                faults.append(f"{name}: carries the test switch name {switch!r}")
        version = fixed_file_version(data)
        if version != want_version:
            faults.append(f"{name}: version resource says {version}, expected {want_version}")
        if not any(enc in data for enc in both_encodings(args.version)):
            faults.append(f"{name}: no version text {args.version} in its version resource")

    desktop = os.path.join(args.package, "tolvane_desktop.exe")
    if os.path.isfile(desktop):
        with open(desktop, "rb") as f:
            data = f.read()
        files = page_files(args.dist)
        if not any(f.startswith("/assets/") for f in files):
            faults.append(f"{args.dist}: not a page build (no assets/)")
        for f in files:
            if f.encode() not in data:
                faults.append(f"tolvane_desktop.exe: the page's file {f} is not embedded")
        for catalog in args.catalogs:
            with open(catalog, "rb") as c:
                if c.read() not in data:
                    faults.append(f"tolvane_desktop.exe: the catalog {catalog} is not embedded whole")
        print(f"tolvane_desktop.exe embeds {', '.join(files)} and {len(args.catalogs)} catalogs")

    for fault in faults:
        print(f"FAIL {fault}", file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
