#!/usr/bin/python3
"""Writes the seed corpus of fuzz_po: the program's own catalogues (resources/translations) and
hand-written entries with continuation lines, escapes, fuzzy flags, contexts and conversions.
Usage: tests/fuzz/po/make_seeds.py <folder>"""
import os
import sys

ROOT = os.path.dirname(os.path.abspath(__file__)) + "/../../.."
out = sys.argv[1]
os.makedirs(out, exist_ok=True)
seeds = {}
tr = ROOT + "/resources/translations"
for name in sorted(os.listdir(tr)):
    if name.endswith(".po"):
        with open(os.path.join(tr, name), "rb") as f:
            seeds[name] = f.read()
seeds["hand.po"] = (
    b'\xef\xbb\xbfmsgid ""\nmsgstr "Content-Type: text/plain; charset=UTF-8\\n"\n\n'
    b'#, fuzzy\nmsgid "Skipped"\nmsgstr "Uebersprungen"\n\n'
    b'msgctxt "menu"\nmsgid "Line one\\n"\n"line two"\nmsgstr "Zeile eins\\n"\n"Zeile zwei"\n\n'
    b'msgid "%d of %s (%.1f%%)"\nmsgstr "%d von %s (%.1f%%)"\n\n'
    b'msgid "%1$s at %2$d"\nmsgstr "%2$d bei %1$s"\n\n'
    b'msgid "wrong %d"\nmsgstr "falsch %s"\n\n'
    b'msgid "tab\\there \\"quoted\\" \\\\ \\q"\nmsgstr "x"\n'
)
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
print(len(seeds), "seeds in", out)
