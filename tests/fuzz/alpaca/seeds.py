#!/usr/bin/python3
"""Writes seed inputs for the Alpaca fuzz targets, in the forms the client tests use.

Usage: seeds.py <decoders corpus folder> <exchange corpus folder>
"""
import json
import os
import struct
import sys


def image_bytes(w, h, planes, ttype, rows, error=0, message=b""):
    fmt = {1: "<h", 2: "<i", 3: "<d", 4: "<f", 5: "<Q", 6: "<B", 7: "<q", 8: "<H", 9: "<I"}[ttype]
    out = struct.pack("<11i", 1, error, 0, 0, 44, 2, ttype, 2 if planes == 1 else 3, w, h, 0 if planes == 1 else planes)
    if error:
        return out + message
    for x in range(w):
        for y in range(h):
            for p in range(planes):
                v = rows[(y * w + x) * planes + p]
                out += struct.pack(fmt, float(v) if ttype in (3, 4) else int(v))
    return out


def json_image(w, h, planes, rows):
    value = []
    for x in range(w):
        col = []
        for y in range(h):
            at = (y * w + x) * planes
            col.append(rows[at] if planes == 1 else rows[at:at + planes])
        value.append(col)
    return json.dumps({"Type": 2, "Rank": 2 if planes == 1 else 3, "Value": value, "ClientTransactionID": 0,
                       "ServerTransactionID": 0, "ErrorNumber": 0, "ErrorMessage": ""}).encode()


def http(body, ctype="application/json", status=200, chunked=False, extra=b""):
    head = b"HTTP/1.1 %d OK\r\nContent-Type: %s\r\n" % (status, ctype.encode()) + extra
    if chunked:
        out = head + b"Transfer-Encoding: chunked\r\n\r\n"
        for i in range(0, len(body), 7):
            piece = body[i:i + 7]
            out += b"%x\r\n" % len(piece) + piece + b"\r\n"
        return out + b"0\r\n\r\n"
    return head + b"Content-Length: %d\r\n\r\n" % len(body) + body


def write(folder, name, data):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def main():
    dec, exc = sys.argv[1], sys.argv[2]
    img = list(range(1, 7))
    rgb = list(range(1, 19))
    for t in range(1, 10):
        write(dec, "ib%d" % t, b"\x00" + image_bytes(3, 2, 1, t, img))
    write(dec, "ib-rgb", b"\x00" + image_bytes(3, 2, 3, 8, rgb))
    write(dec, "ib-error", b"\x00" + image_bytes(3, 2, 1, 8, img, 0x402, b"Camera is busy"))
    write(dec, "json-mono", b"\x01" + json_image(3, 2, 1, img))
    write(dec, "json-rgb", b"\x01" + json_image(3, 2, 3, rgb))
    write(dec, "json-float", b"\x02" + b'{"Value":[[1.5,2e1],[-3,70000]],"ErrorNumber":0}')
    write(dec, "reply-ok", b"\x83" + b'{"Value":true,"ErrorNumber":0,"ErrorMessage":""}')
    write(dec, "reply-error", b"\x83" + b'{"ErrorNumber":1024,"ErrorMessage":"Not implemented"}')
    write(dec, "reply-status", b"\x03" + b"<html>Not found</html>")

    ok = json.dumps({"Value": 5, "ErrorNumber": 0, "ErrorMessage": ""}).encode()
    write(exc, "get", b"\x00\x01" + http(ok))
    write(exc, "get-chunked", b"\x10\x02" + http(ok, chunked=True))
    write(exc, "get-warm", b"\x04\x03" + http(ok))
    write(exc, "put-warm", b"\x05\x04" + http(b'{"ErrorNumber":0,"ErrorMessage":""}'))
    write(exc, "get-close", b"\x08\x05" + http(ok, extra=b"Connection: close\r\n"))
    write(exc, "get-404", b"\x00\x06" + http(b"<html>no</html>", "text/html", 404))
    ib = image_bytes(3, 2, 1, 8, img)
    write(exc, "image-bytes", b"\x02\x07" + http(ib, "application/imagebytes"))
    write(exc, "image-bytes-chunked", b"\x12\x08" + http(ib, "application/imagebytes", chunked=True))
    write(exc, "image-error", b"\x02\x09" + http(image_bytes(3, 2, 1, 8, img, 0x402, b"busy"), "application/imagebytes"))
    write(exc, "image-json", b"\x06\x0a" + http(json_image(3, 2, 1, img)))


if __name__ == "__main__":
    main()
