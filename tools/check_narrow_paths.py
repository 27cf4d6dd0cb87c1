#!/usr/bin/env python3
"""Fails when code built for Windows turns narrow text into a path or opens a file by a narrow name.

    check_narrow_paths.py <nm> <library.a>...

Under mingw-w64 a std::filesystem::path made from char text widens it byte by byte (the C runtime's
"C" locale), so "C:\\\u7167" becomes three Latin-1 characters; a narrow file stream name goes through
the ANSI code page. Text becomes a path only through platform::path_from_utf8. A path made from a
string literal (char[N]: ASCII names written in the source) is harmless and allowed; one made from a
std::string, a string_view, a char pointer or char iterators is not. Each such construction,
implicit ones included, instantiates the path template for its source type in the object that makes
it (the libraries are built without optimisation in the test build), and a narrow stream open
references the char overloads: both are visible in the objects' symbols.
"""
import re
import subprocess
import sys

PATH_TEMPLATE = re.compile(r"std::filesystem::__cxx11::path::(path|operator/=|operator\+=|append|concat)<")
OTHER_CHARS = re.compile(r"\b(wchar_t|char8_t|char16_t|char32_t)\b")
LITERAL = re.compile(r"char( const)? \[\d+\]")
DEFINED = re.compile(r"^[0-9a-f]+ [TWVtwv] ")
NARROW_OPEN = [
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


def main():
    nm, libraries = sys.argv[1], sys.argv[2:]
    faults = []
    for library in libraries:
        out = subprocess.run([nm, "-C", library], check=True, capture_output=True, text=True).stdout
        member = "?"
        for line in out.splitlines():
            if line.endswith(":") and not line.startswith(" "):
                member = line[:-1]
                continue
            where = f"{library.rsplit('/', 1)[-1]}({member})"
            source = narrow_path_source(line)
            if source:
                faults.append(f"{where}: a path made from {source}")
            for pattern, what in NARROW_OPEN:
                if pattern.search(line):
                    faults.append(f"{where}: {what}")
    for fault in sorted(set(faults)):
        print(fault)
    if faults:
        print("Text becomes a path through platform::path_from_utf8, and files open by path.", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
