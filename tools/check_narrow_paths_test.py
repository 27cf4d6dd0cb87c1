#!/usr/bin/env python3
"""The narrow-path guard's rules, on lines of nm's output and of sources as the Windows build has them."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_narrow_paths as guard  # noqa: E402

NARROW = "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >"
WIDE = "std::__cxx11::basic_string<wchar_t, std::char_traits<wchar_t>, std::allocator<wchar_t> >"


class SymbolRules(unittest.TestCase):
    def test_each_narrowing_shows_and_the_wide_forms_do_not(self):
        cases = [
            ("a path from a std::string",
             f"0000000000000000 T std::filesystem::__cxx11::path::path<{NARROW}, std::filesystem::__cxx11::path>"
             f"({NARROW} const&, std::filesystem::__cxx11::path::format)", "shell.a(unity_0_cxx.cxx.obj)",
             "a path made from"),
            ("a path from an ASCII literal",
             "0000000000000000 T std::filesystem::__cxx11::path::path<char [9], std::filesystem::__cxx11::path>"
             "(char const (&) [9], std::filesystem::__cxx11::path::format)", "shell.a(unity_0_cxx.cxx.obj)", None),
            ("a wide string widened from narrow iterators",
             f"0000000000000000 T void {WIDE}::_M_construct<__gnu_cxx::__normal_iterator<char const*, {NARROW} > >"
             f"(__gnu_cxx::__normal_iterator<char const*, {NARROW} >, __gnu_cxx::__normal_iterator<char const*, "
             f"{NARROW} >, std::forward_iterator_tag)", "tolvane_desktop(main_win.cpp.obj)", "widened byte by byte"),
            ("a wide string from wide characters",
             f"0000000000000000 T void {WIDE}::_M_construct<wchar_t const*>(wchar_t const*, wchar_t const*, "
             "std::forward_iterator_tag)", "platform.a(unity_1_cxx.cxx.obj)", None),
            ("path::string()", "00000000 T std::filesystem::__cxx11::path::string() const",
             "decoder.a(unity_0_cxx.cxx.obj)", "ANSI code page"),
            ("path::generic_string()",
             f"00000000 T {NARROW} std::filesystem::__cxx11::path::generic_string<char, std::char_traits<char>, "
             "std::allocator<char> >(std::allocator<char> const&) const", "shell.a(unity_2_cxx.cxx.obj)",
             "ANSI code page"),
            ("path::u8string(), which keeps every character",
             "00000000 T std::filesystem::__cxx11::path::u8string() const",
             "decoder.a(unity_0_cxx.cxx.obj)", None),
            ("a C runtime open by a narrow name", "                 U fopen", "tvx-decoder(main.cpp.obj)",
             "C runtime file opened by a narrow name"),
            ("a C runtime open by a wide name", "                 U _wfopen", "tvx-decoder(main.cpp.obj)", None),
        ]
        for name, line, where, fault in cases:
            with self.subTest(name):
                found = guard.symbol_faults(where, line)
                if fault is None:
                    self.assertEqual(found, [])
                else:
                    self.assertEqual(len(found), 1, found)
                    self.assertIn(fault, found[0])


class SourceRules(unittest.TestCase):
    def test_a_narrow_literal_beyond_ascii_made_into_a_path_shows(self):
        cases = [
            ("constructed", 'auto p = std::filesystem::path("\u7167\u7247");', True),
            ("braced", 'const fs::path p{"\u7167\u7247"};', True),
            ("assigned", 'fs::path p = "\u7167\u7247";', True),
            ("joined", 'auto q = dir / "\u7167\u7247";', True),
            ("written as escapes", 'auto q = dir / "\\xe7\\x85\\xa7";', True),
            ("appended", 'p /= "\u7167\u7247";', True),
            ("a UTF-8 literal", 'auto q = dir / u8"\u7167\u7247";', False),
            ("a wide literal", 'auto q = dir / L"\u7167\u7247";', False),
            ("an ASCII literal", 'auto q = dir / "logs";', False),
            ("a string appended to", 'out += "\u6570\u636e";', False),
            ("a message, not a path", 'std::fprintf(stderr, "#616: \u58f3\u767b\u5f55\u9879");', False),
            ("in a comment", 'int x = 1;  // path("\u7167")', False),
        ]
        for name, line, faulty in cases:
            with self.subTest(name):
                self.assertEqual(bool(guard.source_faults("f.cpp", line)), faulty)

    def test_a_folder_is_read_without_the_host_backend_and_the_tests(self):
        with tempfile.TemporaryDirectory() as root:
            for name in ("a_win.cpp", "a_host.cpp", "a_test.cpp", "a.h", "notes.md"):
                with open(os.path.join(root, name), "w", encoding="utf-8") as f:
                    f.write("\n")
            os.mkdir(os.path.join(root, "gtk"))
            with open(os.path.join(root, "gtk", "w.cpp"), "w", encoding="utf-8") as f:
                f.write("\n")
            found = sorted(os.path.basename(p) for p in guard.windows_sources([root]))
        self.assertEqual(found, ["a.h", "a_win.cpp"])


if __name__ == "__main__":
    unittest.main()
