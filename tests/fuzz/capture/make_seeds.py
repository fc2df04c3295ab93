# Writes seeds of fuzz_capture_settings and fuzz_capture_cmdline into the two folders given.
import os
import sys

settings, cmdline = sys.argv[1], sys.argv[2]
for d in (settings, cmdline):
    os.makedirs(d, exist_ok=True)
files = {
    "window": b"[Window]\r\nLeft=10\r\nTop=20\r\nWidth=1400\r\nHeight=900\r\nMaximized=0\r\n"
              b"[Toolbar]\r\nVersion=3\r\nItems=connect,expose,live,stack\r\n"
              b"[View]\r\nNightMode=1\r\nZoomScale=2.5\r\nReticle=2\r\nReticleX=0.25\r\nReticleR=0.1\r\n"
              b"[Layout]\r\nDevicesPage=2\r\n[Mount]\r\nKind=1\r\n[Guide]\r\nAggression=0.7\r\n",
    "profiles": b"[View]\nZoomScale=100\nReticleR=5\nReticleX=nan\nReticle=9\n"
                b"[Profile.Night]\nReticle=3\nGain=222\nOffset=1\nBin=2\nReadoutMode=1\nExposure=30\n"
                b"Cooler=1\nTargetTemp=-10\n[profile.orion (m42)]\nBin=99\nReadoutMode=-1\n[Profile.]\n",
    "toolbar": b"[Toolbar]\nVersion=1\nItems=,,a,b,connect,connect\n[Capture]\nFormat=7\nLimitKind=-3\n",
}
for name, data in files.items():
    with open(os.path.join(settings, name), "wb") as f:
        f.write(data)
params = {
    "connect": "-connect\nsim\n-connect\nalpaca:127.0.0.1:11111:0\n-connect\nindi:localhost:7624:CCD Simulator\n",
    "devices": "-mount\nalpaca:127.0.0.1:11111:0\n-wheel\nqhycfw:L,R,G,B\n-focuser\nindi:h:7624:Focuser\n"
               "-mount\nsim\n-wheel\nascom:Some.Wheel\n",
    "jobs": "-live\n-stack\n-profile\nNight\n-center\n05:35:17\n-05:23:28\n-goto\nM42\n-capturedir=~/x/\n"
            "-sequence=plan.txt\n-inditrace\nlog.txt\n-simcosmic\n5\n-simsky\n",
}
for name, text in params.items():
    with open(os.path.join(cmdline, name), "w") as f:
        f.write(text)
