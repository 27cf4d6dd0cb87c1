#!/usr/bin/env python3
"""Checks the shipped Windows files as the installer would take them from one folder.

    windows_release_check.py <package folder> <page build folder> <catalog.json>... [--version X.Y.Z]

Fails (exit 1) when a program carries a test switch's name, lacks a file of the page's build or a
catalog, has another version in its version resource, or imports a DLL that Windows does not supply;
and when the shell's version resource names another product, description or company, its icon is
not one icon in the ten sizes Explorer and the taskbar use at 32 bits a pixel, or its manifest does
not declare long paths. Prints each file's size and imports, the figures for the release note.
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


# What the shell's version resource says of it, and the sizes of its icon.
DESKTOP_STRINGS = {"ProductName": "Tolvane", "FileDescription": "Tolvane", "CompanyName": "quenby"}
ICON_SIZES = [16, 20, 24, 32, 40, 48, 64, 96, 128, 256]
RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24


def pe_resources(data):
    """{type id: [(name id, bytes)]} of a PE file's resources (first language of each)."""
    lfanew = struct.unpack_from("<I", data, 0x3C)[0]
    if data[lfanew:lfanew + 4] != b"PE\0\0":
        raise ValueError("not a PE file")
    sections, optional_size = struct.unpack_from("<H", data, lfanew + 6)[0], struct.unpack_from("<H", data, lfanew + 20)[0]
    optional = lfanew + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    directories = optional + (112 if magic == 0x20B else 96)
    rsrc_rva = struct.unpack_from("<I", data, directories + 2 * 8)[0]
    table = optional + optional_size

    def offset(rva):
        for i in range(sections):
            vsize, vaddr, rawsize, rawptr = struct.unpack_from("<IIII", data, table + 40 * i + 8)
            if vaddr <= rva < vaddr + max(vsize, rawsize):
                return rawptr + rva - vaddr
        raise ValueError(f"RVA {rva:#x} in no section")

    base = offset(rsrc_rva)

    def entries(at):
        named, ids = struct.unpack_from("<HH", data, base + at + 12)
        for i in range(named + ids):
            name, target = struct.unpack_from("<II", data, base + at + 16 + 8 * i)
            yield name, target

    out = {}
    for type_id, type_target in entries(0):
        for name_id, name_target in entries(type_target & 0x7FFFFFFF):
            _, lang_target = next(entries(name_target & 0x7FFFFFFF))
            rva, size = struct.unpack_from("<II", data, base + lang_target)
            at = offset(rva)
            out.setdefault(type_id, []).append((name_id, data[at:at + size]))
    return out


def version_string(block, key):
    """A StringFileInfo value of a version resource, found by its key."""
    needle = key.encode("utf-16-le") + b"\0\0"
    at = block.find(needle)
    if at < 0:
        return None
    at += len(needle)
    at += (4 - at % 4) % 4
    end = at
    while end + 1 < len(block) and block[end:end + 2] != b"\0\0":
        end += 2
    return block[at:end].decode("utf-16-le")


def icon_faults(name, resources):
    """The group icon's sizes and depths against ICON_SIZES at 32 bits a pixel."""
    groups = resources.get(RT_GROUP_ICON, [])
    if len(groups) != 1:
        return [f"{name}: {len(groups)} icons, expected one"]
    group = groups[0][1]
    count = struct.unpack_from("<H", group, 4)[0]
    faults, sizes = [], []
    for i in range(count):
        width, height, _, _, _, bits, _, _ = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
        width, height = width or 256, height or 256
        sizes.append(width)
        if width != height or bits != 32:
            faults.append(f"{name}: icon image {width}x{height} at {bits} bits, expected square at 32")
    if sorted(sizes) != ICON_SIZES:
        faults.append(f"{name}: icon sizes {sorted(sizes)}, expected {ICON_SIZES}")
    print(f"{name}: icon sizes {', '.join(str(s) for s in sorted(sizes))}")
    return faults


def desktop_faults(name, data):
    """The shell's own version strings, icon and manifest."""
    resources = pe_resources(data)
    faults = icon_faults(name, resources)
    versions = resources.get(RT_VERSION, [])
    block = versions[0][1] if versions else b""
    for key, want in DESKTOP_STRINGS.items():
        got = version_string(block, key)
        if got != want:
            faults.append(f"{name}: version resource {key} is {got!r}, expected {want!r}")
    manifests = resources.get(RT_MANIFEST, [])
    manifest = manifests[0][1].decode("utf-8", "replace") if manifests else ""
    if ">true</longPathAware>" not in manifest:
        faults.append(f"{name}: its manifest does not declare longPathAware")
    return faults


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
        faults += desktop_faults("tolvane_desktop.exe", data)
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
