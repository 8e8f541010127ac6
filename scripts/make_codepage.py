#!/usr/bin/env python3
"""Writes a code page table in the Unicode Consortium's three-column layout
(code, Unicode value, comment, separated by tabs) from Python's codec of the
same name. Usage: make_codepage.py windows-1250 > data/codepages/windows-1250.txt"""
import sys
import unicodedata

name = sys.argv[1] if len(sys.argv) > 1 else "windows-1250"
codec = name.replace("windows-", "cp")
print(f"#\n#    Name:     {name} to Unicode table\n#    Generated from Python's {codec} codec\n#")
print("#    Format: Three tab-separated columns\n#        Column #1 is the code (in hex)")
print("#        Column #2 is the Unicode (in hex as 0xXXXX)\n#        Column #3 the Unicode name (follows a comment sign, '#')\n#")
for code in range(256):
    try:
        char = bytes([code]).decode(codec)
    except UnicodeDecodeError:
        print(f"0x{code:02X}\t      \t#UNDEFINED")
        continue
    try:
        label = unicodedata.name(char)
    except ValueError:
        label = f"<control-{code:04X}>"
    print(f"0x{code:02X}\t0x{ord(char):04X}\t#{label}")
