#!/usr/bin/env python3
"""Fails when code built for Windows turns narrow text into a path or opens a file by a narrow name.

    check_narrow_paths.py <nm> [--sources <file or folder>... --] <library.a | object>...

Under mingw-w64 a std::filesystem::path made from char text widens it byte by byte (the C runtime's
"C" locale), so "C:\\\u7167" becomes three Latin-1 characters; a narrow file stream name goes through
the ANSI code page. Text becomes a path only through platform::path_from_utf8. A path made from a
string literal (char[N]: ASCII names written in the source) is harmless and allowed; one made from a
std::string, a string_view, a char pointer or char iterators is not. Each such construction,
implicit ones included, instantiates the path template for its source type in the object that makes
it (the libraries are built without optimisation in the test build), and a narrow stream open
references the char overloads: both are visible in the objects' symbols. So are a wide string
widened byte by byte from narrow characters (std::wstring(s.begin(), s.end())), a C runtime open by a
narrow name (fopen(p.string().c_str())), and path::string() itself, which narrows through the ANSI
code page (the platform's helper platform::path_display converts without it).

What the symbols cannot tell is whether a string literal is ASCII: the sources given after
--sources are read for a narrow literal with bytes beyond ASCII that is made into a path (a folder:
its C++ sources built for Windows, the host backend's and the tests' left out).
"""
import os
import re
import subprocess
import sys

PATH_TEMPLATE = re.compile(r"std::filesystem::__cxx11::path::(path|operator/=|operator\+=|append|concat)<")
OTHER_CHARS = re.compile(r"\b(wchar_t|char8_t|char16_t|char32_t)\b")
LITERAL = re.compile(r"char( const)? \[\d+\]")
DEFINED = re.compile(r"^[0-9a-f]+ [TWVtwv] ")
WIDE_STRING = re.compile(r"std::__cxx11::basic_string<wchar_t, std::char_traits<wchar_t>, std::allocator<wchar_t> >::"
                         r"(basic_string|_M_construct|assign|append|insert|_M_replace_dispatch)<")
PATH_TO_NARROW = re.compile(r"std::filesystem::__cxx11::path::(generic_)?string(\[abi:cxx11\])?(\(\)|<char[,>])")
NARROW_OPEN = [
    (re.compile(r"^ +U (__imp_)?(fopen|fopen_s|freopen|_open|_sopen|_sopen_s|_fsopen)$"),
     "a C runtime file opened by a narrow name"),
    (re.compile(r"^ +U std::basic_(?:i|o|)fstream<char, std::char_traits<char> >::(?:basic_(?:i|o|)fstream|open)"
                r"\((?:char const\*|std::__cxx11::basic_string<char)"),
     "a file stream opened by a narrow name"),
    (re.compile(r"^ +U std::basic_filebuf<char, std::char_traits<char> >::open\(char const\*"),
     "a file buffer opened by a narrow name"),
]


def first_template_argument(text, start):
    """The first argument of the template argument list opening at text[start - 1] == '<'."""
    depth, i = 1, start
    while i < len(text):
        c = text[i]
        if c == "<":
            depth += 1
        elif c == ">":
            depth -= 1
            if depth == 0:
                return text[start:i]
        elif c == "," and depth == 1:
            return text[start:i]
        i += 1
    return text[start:]


def narrow_path_source(line):
    """The narrow source type a path is made from on this line of nm's output, or None."""
    if not DEFINED.match(line):
        return None
    m = PATH_TEMPLATE.search(line)
    if not m:
        return None
    source = first_template_argument(line, m.end()).strip()
    if OTHER_CHARS.search(source) or LITERAL.fullmatch(source) or "char" not in source:
        return None
    return source


def narrow_wide_source(line):
    """The narrow source a wide string is widened from, byte by byte, on this line, or None."""
    if not DEFINED.match(line):
        return None
    m = WIDE_STRING.search(line)
    if not m:
        return None
    source = first_template_argument(line, m.end()).strip()
    if OTHER_CHARS.search(source) or "char" not in source:
        return None
    return source


def symbol_faults(where, line):
    """What this line of nm's output shows wrong, for the object `where`."""
    faults = []
    source = narrow_path_source(line)
    if source:
        faults.append(f"{where}: a path made from {source}")
    source = narrow_wide_source(line)
    if source:
        faults.append(f"{where}: a wide string widened byte by byte from {source}")
    if DEFINED.match(line) and PATH_TO_NARROW.search(line):
        faults.append(f"{where}: path::string() narrows a path through the ANSI code page")
    for pattern, what in NARROW_OPEN:
        if pattern.search(line):
            faults.append(f"{where}: {what}")
    return faults


# A narrow literal (no u8, u, U or L prefix) holding a character beyond ASCII, made into a path:
# given to a path's constructor, or joined to a path with / or /= (a += may be a string's: not read).
NARROW_LITERAL = re.compile(r'(?<![\w"])"((?:[^"\\\n]|\\.)*)"')
ESCAPED_BEYOND_ASCII = re.compile(r"\\(x[89a-fA-F][0-9a-fA-F]|[23][0-7][0-7])")
PATH_CONTEXT = re.compile(r'(\bpath\s*[({]|\bpath\s+\w+\s*[({=]|[^/*]/=?\s*$)')


def source_faults(name, text):
    """Narrow literals beyond ASCII that this source makes into a path, one line at a time."""
    faults = []
    for number, line in enumerate(text.splitlines(), 1):
        code = line.split("//", 1)[0] if not line.lstrip().startswith("//") else ""
        for m in NARROW_LITERAL.finditer(code):
            if all(ord(c) < 0x80 for c in m.group(1)) and not ESCAPED_BEYOND_ASCII.search(m.group(1)):
                continue
            if PATH_CONTEXT.search(code[:m.start()]):
                faults.append(f"{name}:{number}: a path made from a narrow literal beyond ASCII")
    return faults


SKIPPED_DIRS = {"gtk", "testdata", "testing", "fuzz_seeds", "node_modules"}


def windows_sources(paths):
    """The files named, and the C++ sources under the folders named that the Windows build compiles."""
    for path in paths:
        if not os.path.isdir(path):
            yield path
            continue
        for root, dirs, files in os.walk(path):
            dirs[:] = sorted(d for d in dirs if d not in SKIPPED_DIRS)
            for f in sorted(files):
                stem, ext = os.path.splitext(f)
                if ext in (".cpp", ".h") and not stem.endswith(("_host", "_test")):
                    yield os.path.join(root, f)


def main():
    nm, rest = sys.argv[1], sys.argv[2:]
    sources = []
    if "--sources" in rest:
        at = rest.index("--sources")
        end = next((i for i in range(at + 1, len(rest)) if rest[i] == "--"), len(rest))
        sources, rest = rest[at + 1:end], rest[:at] + rest[end + 1:]
    faults = []
    for name in windows_sources(sources):
        with open(name, encoding="utf-8", errors="replace") as f:
            faults += source_faults(name, f.read())
    for library in rest:
        out = subprocess.run([nm, "-C", library], check=True, capture_output=True, text=True).stdout
        member = "?" if library.endswith(".a") else ""
        # An object is named with its target's folder (<target>.dir/...): programs' objects share names.
        parts = library.replace("\\", "/").split("/")
        dirs = [i for i, p in enumerate(parts) if p.endswith(".dir")]
        base = "/".join(parts[dirs[-1]:]) if dirs and not library.endswith(".a") else parts[-1]
        for line in out.splitlines():
            if line.endswith(":") and not line.startswith(" "):
                member = line[:-1].rsplit('/', 1)[-1]
                continue
            where = f"{base}({member})" if member else base
            faults += symbol_faults(where, line)
    for fault in sorted(set(faults)):
        print(fault)
    if faults:
        print("Text becomes a path through platform::path_from_utf8, and files open by path.", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
