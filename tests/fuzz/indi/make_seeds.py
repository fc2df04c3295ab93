#!/usr/bin/python3
"""Writes the seed corpora of the INDI fuzz targets: the recorded simulator streams of
tests/fixtures/indi and the hand-written streams of the INDI tests, each behind a 4-byte read-size
seed (stream and client targets) or a flag byte (parse target).
Usage: tests/fuzz/indi/make_seeds.py <folder>   (writes <folder>/stream, <folder>/parse, <folder>/client)"""
import os
import sys

ROOT = os.path.dirname(os.path.abspath(__file__)) + "/../../.."
out = sys.argv[1]

streams = []
for name in sorted(os.listdir(ROOT + "/tests/fixtures/indi")):
    with open(ROOT + "/tests/fixtures/indi/" + name, "rb") as f:
        streams.append(f.read())

# The shapes the tests write: vectors of every kind, self-closing and cut tags, comments and
# declarations, quoted ">", references, messages, deletions, BLOBs plain, compressed and large.
# In a stream, 0xFF k repeats the byte before it (k + 1) * 512 times and 0xFE ends a read.
hand = [
    b'<?xml version="1.0"?>\n<defNumberVector device="D" name="N"><defNumber name="X">1</defNumber>'
    b"<defNumber name='Y' label=\"a>b\">2</defNumber></defNumberVector>\n stray text </closing>"
    b'<getProperties version="1.7"/>\r\n<message device="D" message="x"><!-- a > comment \'with " quotes --></message>\n',
    b'<defSwitchVector device="Dev" name="MODE" rule="OneOfMany" perm="rw" state="Idle">'
    b'<defSwitch name="A">On</defSwitch><defSwitch name="B">Off</defSwitch></defSwitchVector>\n'
    b'<setSwitchVector device="Dev" name="MODE" state="Busy"><oneSwitch name="B">On</oneSwitch></setSwitchVector>\n'
    b'<defNumberVector device="Dev" name="NUM" perm="rw" state="Ok"><defNumber name="X" min="-5" max="5" step="0.5">'
    b' 1.5 </defNumber><defNumber name="RA" format="%010.6m">12:30:00</defNumber></defNumberVector>\n'
    b'<setNumberVector device="Dev" name="NUM" state="Alert" message="m"><oneNumber name="X" min="nan" max="1e9">'
    b'inf</oneNumber></setNumberVector>\n<delProperty device="Dev" name="NUM"/>\n<delProperty device="Dev"/>\n',
    b'<defSwitchVector device="W" name="CONNECTION" rule="OneOfMany" state="Ok"><defSwitch name="CONNECT">On'
    b'</defSwitch></defSwitchVector>\n<defNumberVector device="W" name="FILTER_SLOT" perm="rw" state="Ok">'
    b'<defNumber name="FILTER_SLOT_VALUE" min="1" max="1e9">3</defNumber></defNumberVector>\n',
    b'<defBLOBVector device="C" name="CCD1"><defBLOB name="CCD1"/></defBLOBVector>\n'
    b'<setBLOBVector device="C" name="CCD1" state="Ok"><oneBLOB name="CCD1" size="9" format=".fits">\n'
    b'U0lNUExFICA9\n</oneBLOB></setBLOBVector>\n'
    b'<setBLOBVector device="C" name="CCD1" state="Ok"><oneBLOB name="CCD1" size="12" format=".fits.z">'
    b'eJzLSM3JyVcozy/KSQEAGgQEXQ==</oneBLOB></setBLOBVector>\n'
    b'<setBLOBVector device="C" name="CCD1"><oneBLOB name="CCD1" size="4" format=".stream">QUJD\xff\xff'
    b'&amp;</oneBLOB></setBLOBVector>\n',
    b'<oneBLOB name="B">A\xff\x88&amp;BB</oneBLOB><a><b/',
    b'<oneBLOB name="B">A\xff\x88&amp;B\xfeB</oneBLOB>\n<message device="D" message="a\xfe&amp;\xfe;"/>',
    b'<a>' * 33 + b'</a>',
    b'<message device="D" message="&lt;&#65;&#x42;&#233;&bogus;&#;&abcdefghijkl;"/>\n',
]

def write(folder, items):
    os.makedirs(folder, exist_ok=True)
    for i, data in enumerate(items):
        with open("%s/seed-%02d" % (folder, i), "wb") as f:
            f.write(data)

seeded = [b"\x00\x00\x30\x39" + s for s in streams + hand]
write(out + "/stream", seeded)
write(out + "/client", seeded)
# The parse target takes one element text: the hand-written streams as they stand (with and
# without large texts left in place) and a cut element.
write(out + "/parse", [bytes([flag]) + s for s in hand for flag in (0, 1)] + [b"\x00<a><b/", b"\x01" + streams[0][:2000]])
