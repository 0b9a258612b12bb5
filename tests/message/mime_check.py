"""Checks one message text written by the encoder against an expectation,
with Python's email package as the MIME parser and sharutils' uudecode for
UU blocks. Prints OK, or FAIL and what differed; the exit status says which.

Usage: mime_check.py EXPECT.json MESSAGE WORKDIR
"""
import email
import json
import os
import subprocess
import sys
from email.utils import getaddresses


def fail(text):
    print("FAIL:", text)
    sys.exit(1)


def lines(data):
    """Text of a decoded payload with LF line ends and no trailing breaks."""
    if isinstance(data, bytes):
        data = data.decode("latin-1")
    return data.replace("\r\n", "\n").rstrip("\n")


def check_part(part, exp, path):
    if part.defects:
        fail(f"{path}: parser defects {part.defects}")
    if part.get_content_type() != exp["type"]:
        fail(f"{path}: type {part.get_content_type()!r}, expected {exp['type']!r}")
    for key, actual in (("charset", part.get_param("charset")),
                        ("filename", part.get_filename()),
                        ("disposition", part.get_content_disposition())):
        if key in exp and actual != exp[key]:
            fail(f"{path}: {key} {actual!r}, expected {exp[key]!r}")
    if "parts" in exp:
        if not part.is_multipart():
            fail(f"{path}: not multipart")
        subs = part.get_payload()
        if len(subs) != len(exp["parts"]):
            fail(f"{path}: {len(subs)} parts, expected {len(exp['parts'])}")
        for i, (sub, sub_exp) in enumerate(zip(subs, exp["parts"])):
            check_part(sub, sub_exp, f"{path}.{i}")
        return
    if part.is_multipart():
        fail(f"{path}: unexpectedly multipart")
    data = part.get_payload(decode=True)
    if "file" in exp:
        with open(exp["file"], "rb") as f:
            want = f.read()
        if data != want:
            fail(f"{path}: {len(data)} bytes differ from the {len(want)} of {exp['file']}")
    if "text_file" in exp:
        with open(exp["text_file"], "rb") as f:
            want = lines(f.read())
        if lines(data) != want:
            fail(f"{path}: text differs from {exp['text_file']}:\n{lines(data)!r}\n{want!r}")
    if "text" in exp and lines(data) != lines(exp["text"]):
        fail(f"{path}: text {lines(data)!r}, expected {lines(exp['text'])!r}")


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        exp = json.load(f)
    message_path, workdir = sys.argv[2], sys.argv[3]
    with open(message_path, "rb") as f:
        raw = f.read()
    if not raw.endswith(b"\r\n") or b"\n" in raw.replace(b"\r\n", b""):
        fail("not every line ends in CR LF")
    msg = email.message_from_bytes(raw)
    for name, want in exp.get("headers", {}).items():
        values = msg.get_all(name, [])
        if len(values) != 1 or values[0].replace("\r\n", "") != want:
            fail(f"header {name}: {values!r}, expected {want!r}")
    for name in exp.get("absent", []):
        if msg.get(name) is not None:
            fail(f"header {name} present: {msg.get(name)!r}")
    for name in ("From", "To", "Cc"):
        if name.lower() in exp:
            got = [list(a) for a in getaddresses(msg.get_all(name, []))]
            if got != exp[name.lower()]:
                fail(f"{name} addresses {got!r}, expected {exp[name.lower()]!r}")
    for text in exp.get("absent_text", []):
        if text.encode("latin-1") in raw:
            fail(f"{text!r} occurs in the message")
    if "tree" in exp:
        check_part(msg, exp["tree"], "message")
    if "uu" in exp:
        # uudecode takes the first block of a file: hand it one block at a time.
        blocks, current = [], None
        for line in raw.split(b"\r\n"):
            if current is None and line.startswith(b"begin "):
                current = [line]
            elif current is not None:
                current.append(line)
                if line == b"end":
                    blocks.append(b"\r\n".join(current) + b"\r\n")
                    current = None
        if len(blocks) != len(exp["uu"]):
            fail(f"{len(blocks)} UU blocks, expected {len(exp['uu'])}")
        for i, block in enumerate(blocks):
            block_path = os.path.join(workdir, f"block{i}.uu")
            with open(block_path, "wb") as f:
                f.write(block)
            out = subprocess.run(["uudecode", block_path], cwd=workdir, capture_output=True, timeout=20)
            if out.returncode != 0:
                fail(f"uudecode of block {i}: {out.stderr!r}")
        for name, original in exp["uu"]:
            with open(os.path.join(workdir, name), "rb") as f, open(original, "rb") as g:
                if f.read() != g.read():
                    fail(f"uudecode of {name} differs from {original}")
    print("OK")


main()
