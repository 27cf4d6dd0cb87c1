#!/usr/bin/env python3
"""Wraps one PNG (at most 256 pixels a side) in an icon file: a one-entry directory whose image is
the PNG itself, which Windows reads since Vista.

  png_to_ico.py IN.png OUT.ico
"""
import struct
import sys

png = open(sys.argv[1], "rb").read()
if png[:8] != b"\x89PNG\r\n\x1a\n":
    sys.exit(f"{sys.argv[1]}: not a PNG file")
width, height = struct.unpack(">II", png[16:24])
if width > 256 or height > 256:
    sys.exit(f"{sys.argv[1]}: an icon image is at most 256 pixels a side")
# 256 is written as 0; one plane, 32 bits a pixel; the image follows the 6 + 16 byte directory.
entry = struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32, len(png), 6 + 16)
with open(sys.argv[2], "wb") as out:
    out.write(struct.pack("<HHH", 0, 1, 1) + entry + png)
