# Writes seeds of fuzz_star_import (eight control bytes, the catalogue name and a line end, then a
# star list) into the folder given.
import os
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
seeds = {
    "semicolon": bytes([3, 3, 2, 2, 3, 2, 4, 0x90]) + b"../../victim/precious\n# my list\nra;dec;mag\n10.5;41.2;8.1\n10.6;41.3;9.9\n",
    "hms": bytes([0x81, 2, 2, 4, 3, 3, 4, 5]) + b"my list\nname ra dec mag bv\nA 00 42 44.3 +41 16 09 3.4 0.9\n"
           b"B 05:35:17 -05:23:28 4.0 -0.1\n",
    "tabs": bytes([2, 2, 2, 2, 3, 2, 4, 5]) + b"sub/dir\nid\tra\tdec\tv\tbv\n1\t83.8\t-5.4\t6.0\t0.2\n2\t84\t-5\t7\t\n",
    "detect": bytes([0x80, 2, 0, 0, 0, 0, 0, 0xF0]) + b"Hipparcos M 45.v2\nRAJ2000,DEJ2000,Vmag,B-V\n201.3,-43.0,5.5,0.4\n",
}
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
