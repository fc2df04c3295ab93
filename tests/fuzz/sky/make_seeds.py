# Writes one seed per reader of fuzz_sky_files into the folder given as argument.
import os
import struct
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)


def seed(name, data):
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)


seed("ini", b"\x00PLTSOLVD=T\nCRPIX1=50.5\nCRPIX2=40.5\nCRVAL1=82.5\nCRVAL2=-5.0\n"
     b"CD1_1=-5.5e-4\nCD1_2=1e-6\nCD2_1=0\nCD2_2=5.5e-4\nWARNING=few stars\n")

hdr = bytearray(1251)
struct.pack_into("<i", hdr, 0, 1251)
hdr[4:12] = b"CDCNEB 1"
hdr[12:15] = b"NGC"
hdr[16:22] = b"OpenNG"
struct.pack_into("<ii", hdr, 66, 48, 1)
struct.pack_into("<i", hdr, 102, 60)
fields = [(1, 1, 4), (2, 5, 4), (3, 9, 12), (4, 21, 1), (5, 22, 2), (6, 24, 2), (7, 26, 4), (8, 30, 4),
          (10, 34, 2), (12, 36, 6), (18, 42, 4)]
for i, pos, length in fields:
    struct.pack_into("<i", hdr, 206 + 4 * (i - 1), pos)
    struct.pack_into("<i", hdr, 426 + 4 * (i - 1), length)
hdr[646 + 11 * 17:646 + 11 * 17 + 1] = b"M"
rec = bytearray(48)
struct.pack_into("<II", rec, 0, 38000000, 470000000)
rec[8:14] = b"NGC224"
rec[20] = 1
struct.pack_into("<hhffh", rec, 21, 3400, 13500, 178.0, 63.0, 35)
rec[35:37] = b"Sb"
rec[41:43] = b"31"
seed("cdc", b"\x01" + bytes(hdr) + bytes(rec) * 3)

tile = bytearray(b" " * 108) + bytes([1, 5])
tile += bytes([0xFF, 0xFF, 0xFF, 128 - 128, 16 + 80])
tile += bytes([1, 2, 3, 4, 5]) * 4
tile += bytes([0xFF, 0xFF, 0xFF, 127, 16 + 120]) + bytes([9, 8, 7, 6, 5])
seed("tile", b"\x02" + bytes(tile))

seed("astap", b"\x03RA,DEC,name\nheader\n25644,148876,M31/NGC224/Andromeda_Galaxy,1780,700,35\n"
     b"492810,102810,M3/NGC5272,180\n10800,108000,NGC70/UGC174,14,9\r\n")
seed("openngc", b"\x04Name;Type;RA;Dec;MajAx;MinAx;PosAng;B-Mag;V-Mag;SurfBr;Hubble;M\n"
     b"NGC0224;G;00:42:44.35;+41:16:08.6;177.83;69.66;35;4.29;3.44;23.63;Sb;031\n"
     b"NGC0002;Dup;00:07:17.10;+27:40:42.0;;;;;;;;\n")
