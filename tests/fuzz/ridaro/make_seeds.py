# Writes seeds of fuzz_ridaro_session and fuzz_ridaro_cmdline into the two folders given, and of
# fuzz_ridaro_request (the requests an Alpaca client sends, one per file) into a third when given.
import os
import sys

SEP = b"\n====\n"


def http(method, target, form=b"", accept=b""):
    head = method + b" " + target + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    if accept:
        head += b"Accept: " + accept + b"\r\n"
    if method == b"PUT":
        head += b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n" % len(form)
    return head + b"\r\n" + form


def part(flags, request):
    return bytes([flags]) + request


session, cmdline = sys.argv[1], sys.argv[2]
request = sys.argv[3] if len(sys.argv) > 3 else None
for d in (session, cmdline) + ((request,) if request else ()):
    os.makedirs(d, exist_ok=True)
cam = b"/api/v1/camera/0/"
ids = b"&ClientID=7&ClientTransactionID=11"
camera = [
    part(1, http(b"PUT", cam + b"connected", b"Connected=True" + ids)),
    part(1, http(b"GET", cam + b"cameraxsize?ClientID=7")),
    part(1, http(b"PUT", cam + b"binx", b"BinX=2" + ids)),
    part(1, http(b"PUT", cam + b"startexposure", b"Duration=0.5&Light=True" + ids)),
    part(0x21, http(b"GET", cam + b"imageready?ClientID=7")),
    part(5, http(b"GET", cam + b"imagearray?ClientID=7", accept=b"application/imagebytes")),
    part(1, http(b"GET", cam + b"imagearray?ClientID=7")),
    part(1, http(b"PUT", cam + b"abortexposure", ids[1:])),
]
devices = [
    part(1, http(b"PUT", b"/api/v1/telescope/0/connected", b"Connected=True" + ids)),
    part(1, http(b"PUT", b"/api/v1/telescope/0/unpark", ids[1:])),
    part(1, http(b"PUT", b"/api/v1/telescope/0/slewtocoordinatesasync",
                 b"RightAscension=5.5&Declination=-5" + ids)),
    part(0x41, http(b"GET", b"/api/v1/telescope/0/slewing")),
    part(1, http(b"PUT", b"/api/v1/telescope/0/moveaxis", b"Axis=0&Rate=1.5" + ids)),
    part(1, http(b"PUT", b"/api/v1/focuser/0/connected", b"Connected=True" + ids)),
    part(1, http(b"PUT", b"/api/v1/focuser/0/move", b"Position=1200" + ids)),
    part(1, http(b"PUT", b"/api/v1/filterwheel/0/connected", b"Connected=True" + ids)),
    part(1, http(b"PUT", b"/api/v1/filterwheel/0/position", b"Position=2" + ids)),
    part(1, http(b"GET", b"/management/v1/configureddevices")),
    part(0, http(b"GET", b"/zorvridaro/status")),
    part(0, b"PUT /zorvridaro/setup\n"),
]
for name, parts in (("camera", camera), ("devices", devices), ("mixed", camera[:4] + devices[:3] + camera[4:])):
    with open(os.path.join(session, name), "wb") as f:
        f.write(SEP.join(parts))

csv = (b"gain;e_per_adu;read_noise_e;read_noise_adu;full_well_e;dynamic_range_ev;offset_adu;saturation_adu;r2\r\n"
       b"0;4.0000;3.200;0.800;16000;12.29;210.5;4000.0;0.9992\r\n"
       b"100;2.0000;2.400;1.200;8000;11.70;220.5;4000.0;0.9990\r\n")
cfg = (b"[General]\nVersion=1\n[Camera]\nColor=1\nWidth=96\nHeight=64\nPixelUm=3.76\n"
       b"[Optics]\nFocalMm=400\nApertureMm=80\nPADeg=30\nMagLimit=14\nVignette=0.3\nDust=4\n"
       b"[Sky]\nSqm=19\nExtinction=0.3\nSeeing=3\nSatRate=2\nDso=1\nBodies=1\n"
       b"[Mount]\nPEArcsec=10\nPEPeriodS=600\nPolarAltArcmin=5\nPolarAzArcmin=-3\n"
       b"[Sensor]\nHot=0.001\nCosmic=5\nAmpGlow=20\nBits=12\n")
seeds = {
    "plain": cfg + SEP + b"" + SEP + b"" + SEP + b"\x05",
    "options": cfg + SEP + b"--mono\n-simfocal\n1250,5\n-simcosmic\n1e30\n-simpe\n3,5:600\n-simpolar\n5:-3\n"
               b"-simbits\n10\n-simglow\n50\n-simsat\n4\n-simhot\n0.01" + SEP + b"" + SEP + b"\x0a",
    "sensor": b"[Sensor]\nPtcFile=x\n" + SEP + b"-simsensor\n@csv\n--color" + SEP + csv + SEP + b"\x08",
}
for name, data in seeds.items():
    with open(os.path.join(cmdline, name), "wb") as f:
        f.write(data)

# fuzz_ridaro_request: the piece size in which the bytes arrive, the client's flags, the request.
if request:
    for i, p in enumerate(camera + devices):
        with open(os.path.join(request, "request%02d" % i), "wb") as f:
            f.write(bytes([(7 * i) % 64, p[0] | 1]) + p[1:])
