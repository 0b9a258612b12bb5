"""Compares what Python's email package reads from two messages: the text
as handed over and the text a relay received. Checks the received one is
7-bit in lines of at most 998 octets, then that both have the same decoded
Subject and the same leaf parts (content type and decoded payload, its line
breaks as LF: Python reads those of an 8bit part so, where base64 keeps
CR LF).
Prints "same N parts" and exits 0, or prints the first difference and
exits 1.

Usage: fitted_parts_check.py ORIGINAL RECEIVED
"""
import email
import sys
from email import policy


def leaves(path):
    with open(path, "rb") as f:
        msg = email.message_from_binary_file(f, policy=policy.default)
    parts = []
    for part in msg.walk():
        if part.is_multipart() or part.get_content_type() == "message/rfc822":
            continue
        data = part.get_payload(decode=True) or b""
        parts.append((part.get_content_type(), data.replace(b"\r\n", b"\n")))
    return str(msg["Subject"]), parts


with open(sys.argv[2], "rb") as f:
    received = f.read()
for number, line in enumerate(received.split(b"\r\n"), 1):
    if len(line) > 998 or any(b > 127 for b in line):
        print(f"received line {number} is not 7-bit in at most 998 octets")
        sys.exit(1)
subject, original = leaves(sys.argv[1])
got_subject, got = leaves(sys.argv[2])
if subject != got_subject:
    print(f"Subject {got_subject!r} where {subject!r} was sent")
    sys.exit(1)
if len(got) != len(original):
    print(f"{len(got)} parts where {len(original)} were sent")
    sys.exit(1)
for i, (a, b) in enumerate(zip(original, got)):
    if a != b:
        print(f"part {i + 1}: {b[0]} of {len(b[1])} bytes where {a[0]} of {len(a[1])} bytes was sent")
        sys.exit(1)
print(f"same {len(got)} parts")
