# Writes seeds of fuzz_annotate (ASTAP's result, a deep-sky list, three control bytes) into the
# folder given as argument.
import os
import sys

SEP = b"\n====\n"
out = sys.argv[1]
os.makedirs(out, exist_ok=True)
ini = (b"PLTSOLVD=T\nCRPIX1=50.5\nCRPIX2=40.5\nCRVAL1=83.82\nCRVAL2=-5.39\n"
       b"CD1_1=-5.5e-3\nCD1_2=1e-5\nCD2_1=0\nCD2_2=5.5e-3\nCROTA2=0.1\nWARNING=few stars\n")
astap = (b"M42/NGC1976,-5.39,83.82,40,ORION NEBULA,900,600,0\n"
         b"NGC1977,-4.82,83.85,70,,200,100,45\n"
         b"IC434,-2.45,85.25,75,HORSEHEAD,600,100,10\n")
ngc = (b"Name;Type;RA;Dec;Const;MajAx;MinAx;PosAng;B-Mag;V-Mag;J-Mag;H-Mag;K-Mag;SurfBr;Hubble;Pax;Pm-RA;"
       b"Pm-Dec;RadVel;Redshift;Cstar U-Mag;Cstar B-Mag;Cstar V-Mag;M;NGC;IC;Cstar Names;Identifiers;"
       b"Common names;NED notes;OpenNGC notes;Sources\n"
       b"NGC1976;HII;05:35:16.48;-05:23:22.8;Ori;90.00;60.00;0;;4.00;;;;;;;;;;;;;;042;;;;;Orion Nebula;;;\n"
       b"NGC1977;RfN;05:35:15.00;-04:50:00.0;Ori;20.00;10.00;45;;7.00;;;;;;;;;;;;;;;;;;;;;;\n")
seeds = {
    "astap": ini + SEP + astap + SEP + bytes([0, 50, 40]),
    "openngc": ini + SEP + ngc + SEP + bytes([1, 50, 40]),
    "wide": ini.replace(b"5.5e-3", b"5.5e-2") + SEP + astap + SEP + bytes([0x36, 255, 200]),
}
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
