"""Reads one message written by tarnwick-queue back as other readers do and
checks it against what went in. Prints OK, or FAIL and every difference.

Usage: mime_readback.py MESSAGE WANTED.json WORKDIR

WANTED holds hex byte strings: "subject", "from_name", "body" (each with the
"charset" their bytes are in), "to" ([name, address] pairs) and
"attachments" ([{"name", "file", "text"}]; a text file's line breaks become
CR LF). Readers: Python's email package with policy.default (zero defects on
every part and every header), munpack and ripmime (each attachment's bytes
among the files they extract), and the raw text itself (7-bit, lines of at
most 998 octets, quoted-printable lines of at most 76).
"""
import json
import os
import re
import subprocess
import sys
from email import message_from_bytes, policy

problems = []


def problem(text):
    problems.append(text)


def crlf(data):
    return re.sub(rb"\r\n|\r|\n", b"\r\n", data)


def text_of(hexed, charset):
    return bytes.fromhex(hexed).decode(charset)


def check_raw(raw):
    if any(b > 127 for b in raw):
        problem("8-bit byte in the message")
    if re.search(rb"[^\r]\n|\r[^\n]", raw):
        problem("bare CR or LF in the message")
    for i, line in enumerate(raw.split(b"\r\n")):
        if len(line) > 998:
            problem(f"line {i + 1} has {len(line)} octets")
    if not raw.endswith(b"\r\n"):
        problem("no line end at the end of the message")


def check_python(raw, wanted, expected):
    msg = message_from_bytes(raw, policy=policy.default)
    for part in msg.walk():
        if part.defects:
            problem(f"{part.get_content_type()}: defects {part.defects}")
        for name, value in part.items():
            if getattr(value, "defects", None):
                problem(f"header {name}: defects {value.defects}")
        if part.get("Content-Transfer-Encoding", "").lower() == "quoted-printable":
            for line in part.get_payload(decode=False).split("\n"):
                if len(line.rstrip("\r")) > 76:
                    problem(f"quoted-printable line of {len(line.rstrip())} characters")
    charset = wanted["charset"]
    if "subject" in wanted and str(msg["Subject"]) != text_of(wanted["subject"], charset):
        problem(f"subject {str(msg['Subject'])!r}")
    if "from_name" in wanted and msg["From"].addresses[0].display_name != text_of(wanted["from_name"], charset):
        problem(f"from name {msg['From'].addresses[0].display_name!r}")
    got_to = [[a.display_name, a.addr_spec] for a in msg["To"].addresses]
    want_to = [[text_of(n, charset), a] for n, a in wanted["to"]]
    if got_to != want_to:
        problem(f"To {got_to!r}, expected {want_to!r}")
    files = [p for p in msg.walk() if not p.is_multipart() and p.get_filename()]
    got = [(p.get_filename(), p.get_payload(decode=True)) for p in files]
    want = list(expected)
    if got != want:
        problem(f"attachments {[(n, len(d)) for n, d in got]}, expected {[(n, len(d)) for n, d in want]}")
    if "body" in wanted:
        body = msg.get_body(preferencelist=("plain",))
        want_body = text_of(wanted["body"], charset).replace("\r\n", "\n")
        if body is None or body.get_content().replace("\r\n", "\n") != want_body:
            problem(f"body {body.get_content()[:80] if body else None!r}")
    for key, value in wanted.get("headers", {}).items():
        if str(msg[key]) != value:
            problem(f"header {key}: {str(msg[key])[:80]!r}")


def extracted(folder):
    out = []
    for root, _, names in os.walk(folder):
        for name in names:
            with open(os.path.join(root, name), "rb") as f:
                out.append(f.read())
    return out


def check_extractor(name, command, folder, expected):
    os.makedirs(folder, exist_ok=True)
    run = subprocess.run(command, cwd=folder, capture_output=True, timeout=60)
    if run.returncode != 0:
        problem(f"{name} failed: {run.stderr.decode(errors='replace')[:200]}")
        return
    files = extracted(folder)
    for file_name, data in expected:
        # ripmime keeps the delimiter's CR LF after a decoded text part, for
        # mail of any writer (a message from Python's generator gets the
        # same). Text may come with LF line ends.
        forms = {data, data.replace(b"\r\n", b"\n")}
        framed = {f + b"\r\n" for f in forms} if name == "ripmime" else set()
        if not (forms | framed) & set(files):
            problem(f"{name}: no extracted file holds the bytes of {file_name}")


def main(message, spec_file, work):
    with open(message, "rb") as f:
        raw = f.read()
    with open(spec_file) as f:
        wanted = json.load(f)
    expected = []
    for a in wanted["attachments"]:
        with open(bytes.fromhex(a["file"]), "rb") as f:
            data = f.read()
        expected.append((text_of(a["name"], wanted["charset"]), crlf(data) if a["text"] else data))
    check_raw(raw)
    check_python(raw, wanted, expected)
    nonempty = [(n, d) for n, d in expected if d]
    # munpack reads messages as a local mail store keeps them, with LF line
    # ends (given CR LF it turns every soft break into a stray byte).
    local = os.path.join(work, "local.eml")
    with open(local, "wb") as f:
        f.write(raw.replace(b"\r\n", b"\n"))
    check_extractor("munpack", ["munpack", "-f", "-q", "-t", local], os.path.join(work, "munpack"), nonempty)
    check_extractor("ripmime", ["ripmime", "-i", os.path.abspath(message), "-d", "."], os.path.join(work, "ripmime"),
                    nonempty)
    if problems:
        print("FAIL")
        for p in problems:
            print(" ", p)
        sys.exit(1)
    print("OK")


if __name__ == "__main__":
    main(*sys.argv[1:4])
