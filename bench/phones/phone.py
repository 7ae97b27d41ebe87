#!/usr/bin/python3
"""A simulated phone: streams pictures over the pairing server's WebSocket.

Usage: phone.py HOST PORT TOKEN NAME FPS BYTES SECONDS
Each binary message is BYTES long: FF D8, a comment segment holding the
sequence number and the wall-clock time of sending, filler, FF D9. The
program checks no more than the first two bytes, so this stands for a JPEG
of that size. At the end it prints "sent N" on standard output.
"""
import base64
import os
import socket
import ssl
import struct
import sys
import time


def frame(payload):
    mask = os.urandom(4)
    n = len(payload)
    head = bytes([0x82])
    if n < 126:
        head += bytes([0x80 | n])
    elif n <= 0xFFFF:
        head += bytes([0x80 | 126]) + struct.pack("!H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack("!Q", n)
    keys = (mask * (n // 4 + 1))[:n]
    masked = (int.from_bytes(payload, "big") ^ int.from_bytes(keys, "big")).to_bytes(n, "big")
    return head + mask + masked


def picture(seq, size):
    note = f"seq {seq} sent {time.time():.6f}".encode()
    comment = b"\xff\xfe" + struct.pack("!H", len(note) + 2) + note
    body = b"\xff\xd8" + comment
    return body + b"\x00" * (size - len(body) - 2) + b"\xff\xd9"


def main():
    host, port, token, name = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    fps, size, seconds = float(sys.argv[5]), int(sys.argv[6]), float(sys.argv[7])
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.set_alpn_protocols(["http/1.1"])
    sock = context.wrap_socket(socket.create_connection((host, port), timeout=60),
                               server_hostname=host)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall((f"GET /stream?t={token}&name={name} HTTP/1.1\r\nHost: {host}:{port}\r\n"
                  f"Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                  f"Sec-WebSocket-Key: {key}\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += sock.recv(1)
    if b" 101 " not in head.split(b"\r\n")[0]:
        sys.exit("not upgraded: " + head.decode())
    start = time.monotonic()
    seq = 0
    while time.monotonic() - start < seconds:
        sock.sendall(frame(picture(seq, size)))
        seq += 1
        pause = start + seq / fps - time.monotonic()
        if pause > 0:
            time.sleep(pause)
    sock.sendall(b"\x88\x82" + os.urandom(4) + b"\x00\x00")
    sock.close()
    print(f"sent {seq}")


main()
