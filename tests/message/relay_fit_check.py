"""Reads one message with Python's email package (policy default) and
prints what a reader sees: each header's decoded value, then for each leaf
part its content type and its decoded payload as hex, and every defect.

Usage: relay_fit_check.py MESSAGE
"""
import email
import sys
from email import policy

with open(sys.argv[1], "rb") as f:
    msg = email.message_from_binary_file(f, policy=policy.default)
for name in ("Subject", "From", "To", "Comments"):
    if msg[name] is not None:
        print(f"{name}: {msg[name]}")
for part in msg.walk():
    for d in part.defects:
        print("DEFECT", type(d).__name__)
    if part.is_multipart() or part.get_content_type() == "message/rfc822":
        continue
    data = part.get_payload(decode=True) or b""
    print("PART", part.get_content_type(), data.hex())
