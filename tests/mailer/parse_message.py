"""Reads a message text from the file named by the first argument with
Python's email package and prints what a reader sees, one item a line:
  H <name>: <value>          selected header fields, parsed
  P <type> <file name or -> <hex of the decoded payload>
  D <defect>                 parser defects, if any
"""
import sys
from email import message_from_bytes, policy

with open(sys.argv[1], "rb") as f:
    msg = message_from_bytes(f.read(), policy=policy.default)

for name in ("From", "To", "Cc", "Bcc", "Subject", "Date", "Reply-To", "Organization",
             "Priority", "X-MSMail-Priority", "X-Confirm-Reading-To", "X-mailer", "X-Job"):
    for value in msg.get_all(name, []):
        print(f"H {name}: {value}")

for part in msg.walk():
    if part.is_multipart():
        continue
    payload = part.get_payload(decode=True) or b""
    print(f"P {part.get_content_type()} {part.get_filename() or '-'} {payload.hex()}")

for part in msg.walk():
    for defect in part.defects:
        print(f"D {type(defect).__name__}")
