#!/usr/bin/python3
"""Writes the seed corpus of fuzz_ini: settings files of the shapes the tests use (comments, repeated
sections, CR-LF and stray CR line ends, a byte-order mark, numbers and dates of every kind).
Usage: tests/fuzz/ini/make_seeds.py <folder>"""
import os
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
seeds = [
    b"; ZorvCapture settings\n[View]\nLanguage = de \nNight=1\n\n[Camera]\nGain=120\nExposure=1,5\nStart=2025/01/02 03:04:05\n",
    b"\xef\xbb\xbf[A]\r\nk=1\r\nk=2\r\n[b]\r\nx=$1F\r\n[a]\r\nm=0x10\r\n# end\r\n",
    b"[S]\nk=1\n[T]\r\r\nx=2\n",
    b"stray before\n[S]\n=novalue\nnoequals\n[ Spaced ]\n\tkey\t=\t v \n[]\nt=12:30:00\nd=2024/02/30\n",
    b"[Float]\na=2e3\nb=-0,25\nc=nan\nd=inf\ne=1e400\nf=+-1\n[Int]\ni=-2147483648\nj=9223372036854775807\nk=-0x8000000000000000\n",
]
for i, data in enumerate(seeds):
    with open(os.path.join(out, "seed%d.cfg" % i), "wb") as f:
        f.write(data)
print(len(seeds), "seeds in", out)
