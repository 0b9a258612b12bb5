"""Writes test messages with Python's email package into the folder given.

Reads data.bin and notes.txt from that folder and writes mixed.eml,
alternative.eml, single.eml and utf8subject.eml.
"""
import sys
from email.header import Header
from email.mime.application import MIMEApplication
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

folder = sys.argv[1]
data = open(folder + "/data.bin", "rb").read()
notes = open(folder + "/notes.txt", "rb").read().decode("latin-1")


def address_headers(msg, subject):
    msg["From"] = "Ann Example <ann@example.com>"
    msg["To"] = "Bob <bob@example.com>, carol@example.com"
    msg["Subject"] = subject


def save(msg, name):
    with open(folder + "/" + name, "wb") as f:
        f.write(msg.as_bytes())


mixed = MIMEMultipart("mixed")
address_headers(mixed, Header("Caf\xe9 au lait", "iso-8859-1"))
mixed.attach(MIMEText("Hello from Python\nSecond line\n", "plain", "us-ascii"))
binary = MIMEApplication(data)
binary.add_header("Content-Disposition", "attachment", filename="data.bin")
mixed.attach(binary)
text = MIMEText(notes, "plain", "iso-8859-1")
text.add_header("Content-Disposition", "attachment", filename="notes.txt")
mixed.attach(text)
save(mixed, "mixed.eml")

alternative = MIMEMultipart("alternative")
address_headers(alternative, "Two versions")
alternative.attach(MIMEText("Plain text\n", "plain", "us-ascii"))
alternative.attach(MIMEText("<p>HTML</p>\n", "html", "us-ascii"))
save(alternative, "alternative.eml")

single = MIMEApplication(data, "pdf")
address_headers(single, "Only a file")
single.add_header("Content-Disposition", "attachment", filename="report.pdf")
save(single, "single.eml")

utf8 = MIMEText("body\n", "plain", "us-ascii")
address_headers(utf8, Header("Gr\u00fc\u00dfe", "utf-8"))
save(utf8, "utf8subject.eml")
