#!/usr/bin/env python3
"""Signs and checks packets with Python's own hmac and zlib, so that the
tests judge the wire format with code that shares nothing with the agent's.

  auth_tool.py sign KEYFILE TYPE < text
      the frame of TYPE whose payload is text and the "mac" pair, as hex
  auth_tool.py verify KEYFILE < frames
      for each frame (hex, one a line): "ok", or "bad" and why
"""
import hashlib
import hmac
import re
import sys
import zlib


def read_keys(path):
    with open(path, "rb") as f:
        lines = f.read().split(b"\n")
    return [k for k in (line.rstrip(b" \t\r") for line in lines) if k]


def mac_of(key, kind, text):
    return hmac.new(key, kind + b":" + text, hashlib.sha256).hexdigest().encode()


def sign(key, kind, text):
    payload = text + b";mac=" + mac_of(key, kind, text)
    return b"!" + kind + b":" + zlib.compress(payload, 6)


def verify(keys, frame):
    if len(frame) <= 5 or frame[0:1] != b"!":
        return "bad frame"
    kind = frame[1:4]
    try:
        text = zlib.decompress(frame[5:])
    except zlib.error:
        return "bad zlib"
    at = text.rfind(b";mac=")
    if at < 0:
        return "bad unsigned"
    sent = text[at + 5:]
    if not re.fullmatch(rb"[0-9a-f]{64}", sent):
        return "bad mac text"
    if not hmac.compare_digest(sent, mac_of(keys[0], kind, text[:at])):
        return "bad signature"
    times = [p for p in text[:at].split(b";") if p.split(b"=", 1)[0] == b"time"]
    if len(times) != 1 or not re.fullmatch(rb"time=\d+(\.\d+)?", times[0]):
        return "bad time"
    return "ok"


def main():
    keys = read_keys(sys.argv[2])
    if sys.argv[1] == "sign":
        sys.stdout.write(sign(keys[0], sys.argv[3].encode(), sys.stdin.buffer.read()).hex())
        return
    for line in sys.stdin:
        if line.strip():
            print(verify(keys, bytes.fromhex(line.strip())))


main()
