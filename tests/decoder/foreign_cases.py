"""Messages written by Python's email package, and Python's reading of them.

  foreign_cases.py write DIR
      writes one message per case into DIR (DIR/<case>.eml) and prints the
      case names;
  foreign_cases.py check MESSAGE REPORT EXTRACTED [SUBJECT]
      reads MESSAGE with policy=email.policy.default and compares what it
      finds with our decoder's JSON report (file REPORT) and the files our
      decoder extracted into the folder EXTRACTED; prints every difference
      and exits with 1 when there is one. A SUBJECT given is the subject
      expected instead of Python's reading (a broken encoded word, which
      Python decodes after dropping the blank inside it and which we show
      as it stands).

Which leaf is the body, which the alternative body and which an attachment
follows the decoder's rule (the first text part on the first branch, the first
alternative of another type beside it, every other leaf); everything else
(boundaries, parameters, names, transfer decoding, charsets) is Python's.
"""
import base64
import email
import email.policy
import json
import os
import re
import sys
from email.message import EmailMessage
from email.mime.application import MIMEApplication
from email.mime.base import MIMEBase
from email.mime.message import MIMEMessage
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

PNG = bytes(range(256)) * 3
GIF = b"GIF89a" + bytes(range(255, -1, -1)) * 2
PDF = b"%PDF-1.4\n" + bytes((i * 7) % 256 for i in range(5000))


def heads(msg, subject="Test message"):
    msg["From"] = "Ann Example <ann@example.com>"
    msg["To"] = "Bob <bob@example.com>, carol@example.com"
    msg["Subject"] = subject
    msg["Date"] = "Tue, 22 Dec 2026 09:00:00 +0000"
    msg["Message-ID"] = "<case.%d@example.com>" % len(subject)
    return msg


def attachment(data, maintype, subtype, filename=None):
    part = MIMEApplication(data, subtype) if maintype == "application" else MIMEBase(maintype, subtype)
    if maintype != "application":
        part.set_payload(data)
        email.encoders.encode_base64(part)
    if filename is not None:
        part.add_header("Content-Disposition", "attachment", filename=filename)
    return part


def text_attachment(text, filename, charset="us-ascii"):
    part = MIMEText(text, "plain", charset)
    part.add_header("Content-Disposition", "attachment", filename=filename)
    return part


def related_in_alternative():
    msg = heads(EmailMessage(), "Related HTML")
    msg.set_content("Plain version\n")
    msg.add_alternative("<html><body><img src=\"cid:logo\"><img src=\"cid:dot\"></body></html>\n", subtype="html")
    html = msg.get_payload()[1]
    html.add_related(PNG, "image", "png", cid="<logo>", filename="logo.png")
    html.add_related(GIF, "image", "gif", cid="<dot>")
    return msg.as_bytes()


def related_first_in_mixed():
    msg = heads(EmailMessage(), "Related first")
    msg.set_content("<p>HTML only <img src=\"cid:a\"></p>\n", subtype="html")
    msg.add_related(PNG, "image", "png", cid="<a>", filename="a.png")
    msg.add_related(GIF, "image", "gif", cid="<b>", filename="b.gif")
    msg.add_attachment(PDF, "application", "pdf", filename="report.pdf")
    return msg.as_bytes()


def signed():
    inner = MIMEMultipart("mixed")
    inner.attach(MIMEText("Signed text\n", "plain", "us-ascii"))
    inner.attach(attachment(PDF, "application", "pdf", "signed.pdf"))
    msg = heads(MIMEMultipart("signed", protocol="application/pgp-signature", micalg="pgp-sha256"), "Signed")
    msg.attach(inner)
    msg.attach(MIMEApplication(b"-----BEGIN PGP SIGNATURE-----\n\nabc\n-----END PGP SIGNATURE-----\n",
                               "pgp-signature", email.encoders.encode_7or8bit))
    return msg.as_bytes()


def nested_mixed():
    inner = MIMEMultipart("mixed")
    inner.attach(text_attachment("seven bit\n\nwith blank lines\n\n\n", "a.txt"))
    inner.attach(attachment(PNG, "application", "octet-stream", "b.bin"))
    msg = heads(MIMEMultipart("mixed"), "Nested mixed")
    msg.attach(MIMEText("Outer text\n", "plain", "us-ascii"))
    msg.attach(inner)
    msg.attach(attachment(GIF, "application", "octet-stream", "c.bin"))
    # Written with CR LF line ends, as on the wire.
    return msg.as_bytes(policy=msg.policy.clone(linesep="\r\n"))


def digest():
    msg = heads(MIMEMultipart("digest"), "Digest")
    for n in (1, 2):
        sub = heads(MIMEText("Message number %d\n" % n, "plain", "us-ascii"), "Part %d" % n)
        part = MIMEMessage(sub)
        # Without a type of its own a digest part is message/rfc822.
        del part["Content-Type"]
        del part["MIME-Version"]
        part.set_default_type("message/rfc822")
        msg.attach(part)
    return msg.as_bytes()


def rfc2231():
    msg = heads(EmailMessage(), "RFC 2231")
    msg.set_content("See the files.\n")
    msg.add_attachment(PDF, "application", "pdf", filename="Gr\u00fc\u00dfe aus K\u00f6ln \u20ac " + "x" * 60 + ".pdf")
    msg.add_attachment(PNG, "image", "png", filename=("iso-8859-1", "", "caf\u00e9.png"))
    msg.set_boundary("b2231=_x")
    # The boundary itself as an RFC 2231 parameter, with a language.
    return msg.as_bytes().replace(b'boundary="b2231=_x"', b"boundary*=us-ascii'en'b2231%3D_x", 1)


def rfc2047_name():
    msg = heads(MIMEMultipart("mixed"), "RFC 2047 name")
    msg.attach(MIMEText("Body\n", "plain", "us-ascii"))
    part = MIMEApplication(PNG, "octet-stream")
    word = "=?utf-8?b?" + base64.b64encode("\u00dcbersicht.bin".encode()).decode() + "?="
    part.add_header("Content-Disposition", "attachment", filename=word)
    msg.attach(part)
    return msg.as_bytes()


def trailing_blank_boundaries():
    msg = heads(MIMEMultipart("mixed"), "Trailing blanks")
    msg.attach(MIMEText("Body text\n", "plain", "us-ascii"))
    msg.attach(attachment(PDF, "application", "pdf", "t.pdf"))
    text = msg.as_bytes()
    b = msg.get_boundary().encode()
    # RFC 2046 allows blanks after a boundary line.
    text = text.replace(b"--" + b + b"--\n", b"--" + b + b"--  \t\n").replace(b"--" + b + b"\n", b"--" + b + b" \t \n")
    return text


def bare_text_type():
    msg = heads(MIMEText("Read me as text/plain\nsecond line\n", "plain", "us-ascii"), "Bare text")
    msg.replace_header("Content-Type", "text")
    return msg.as_bytes()


def broken_word_and_folded_to():
    msg = MIMEMultipart("alternative")
    msg["From"] = "Ann Example <ann@example.com>"
    msg["To"] = "Bob <bob@example.com>,\n \"Sales: Team\" <sales@example.com>,\n dave@example.com"
    msg["Subject"] = "=?utf-8?B?SGVs bG8=?="
    msg.attach(MIMEText("Gr\u00fc\u00dfe aus K\u00f6ln\n", "plain", "iso-8859-1"))
    msg.attach(MIMEText("<p>Gr\u00fc\u00dfe</p>\n", "html", "utf-8"))
    return msg.as_bytes()


def utf8_subject_and_text_files():
    msg = heads(EmailMessage(), "Gr\u00fc\u00dfe")
    msg.set_content("Stra\u00dfe\n", charset="utf-8")
    # A quoted-printable text attachment ending in blank lines, then one in 7 bit.
    msg.add_attachment("caf\u00e9 line\n\nlast\n\n\n", subtype="plain", charset="iso-8859-1", cte="quoted-printable",
                       filename="qp.txt")
    msg.add_attachment("plain line\n\n", subtype="plain", charset="us-ascii", cte="7bit", filename="seven.txt")
    msg.add_attachment("x-log line\n", subtype="x-log", charset="us-ascii", filename="run.log")
    return msg.as_bytes()


CASES = {
    "related_in_alternative": related_in_alternative,
    "related_first_in_mixed": related_first_in_mixed,
    "signed": signed,
    "nested_mixed": nested_mixed,
    "digest": digest,
    "rfc2231": rfc2231,
    "rfc2047_name": rfc2047_name,
    "trailing_blank_boundaries": trailing_blank_boundaries,
    "bare_text_type": bare_text_type,
    "broken_word_and_folded_to": broken_word_and_folded_to,
    "utf8_subject_and_text_files": utf8_subject_and_text_files,
}


def write(folder):
    for name, make in CASES.items():
        with open(os.path.join(folder, name + ".eml"), "wb") as f:
            f.write(make())
        print(name)


def is_leaf(part):
    return not part.is_multipart() or part.get_content_type() == "message/rfc822"


def leaf_bytes(part):
    if part.get_content_type() == "message/rfc822":
        return part.get_payload(0).as_bytes()
    data = part.get_payload(decode=True)
    # A quoted-printable line break stands for CR LF (RFC 2045); Python gives LF.
    if (part.get("Content-Transfer-Encoding") or "").lower() == "quoted-printable":
        data = re.sub(rb"\r?\n", b"\r\n", data)
    return data


def classify(msg):
    found = {"body": None, "alt": None, "items": []}

    def walk(part, branch):
        ctype = part.get_content_type()
        if not is_leaf(part):
            body_before = found["body"] is not None
            for i, kid in enumerate(part.get_payload()):
                kid_branch = "other"
                if i == 0 and branch != "other":
                    kid_branch = branch
                elif (branch == "first" and ctype == "multipart/alternative" and found["body"] is not None
                      and not body_before):
                    kid_branch = "alt"
                walk(kid, kid_branch)
            return
        attach = part.get_content_disposition() == "attachment"
        if branch == "first" and found["body"] is None and part.get_content_maintype() == "text" and not attach:
            found["body"] = part
            return
        n = len(found["items"])
        body_type = found["body"].get_content_type() if found["body"] is not None else None
        if branch == "alt" and found["alt"] is None and not attach and ctype != body_type:
            found["alt"] = part
            found["items"].append(("_alt.%d" % n, part))
            return
        name = part.get_filename() or ("att.%d.eml" % n if ctype == "message/rfc822" else "att.%d" % n)
        found["items"].append((name, part))

    walk(msg, "first")
    return found


def lines(text):
    parts = re.split(r"\r\n|\r|\n", text)
    if parts and parts[-1] == "":
        parts.pop()
    return parts


def check(message, report_file, extracted, subject=None):
    problems = []
    # From bytes: a file object would be read with its CR LF turned into LF.
    msg = email.message_from_bytes(open(message, "rb").read(), policy=email.policy.default)
    report = json.load(open(report_file, encoding="utf-8"))
    found = classify(msg)

    def same(what, ours, theirs):
        if ours != theirs:
            problems.append("%s: ours %r, Python's %r" % (what, ours, theirs))

    same("subject", report["subject"], subject if subject is not None else str(msg["subject"] or ""))
    same("date", report["date"], str(msg["date"] or ""))
    same("message_id", report["message_id"], str(msg["message-id"] or ""))
    to = msg["to"].addresses if msg["to"] else ()
    same("to", [(a["name"], a["address"]) for a in report["to"]], [(a.display_name, a.addr_spec) for a in to])
    body = found["body"]
    theirs = lines(body.get_content()) if body is not None else []
    same("body", report["body"] if report["body"] != [""] else [], theirs)
    alt = found["alt"]
    same("alternative", report["alternative"],
         None if alt is None else {"content_type": alt.get_content_type(), "size": len(leaf_bytes(alt))})

    want = {name.encode(): part for name, part in found["items"] if part is not alt}
    got = set(os.listdir(os.fsencode(extracted)))
    same("files", sorted(got), sorted(want))
    for name in sorted(got & set(want)):
        data = open(os.path.join(os.fsencode(extracted), name), "rb").read()
        part = want[name]
        if part.get_content_type() == "message/rfc822":
            data = email.message_from_bytes(data, policy=email.policy.default).as_bytes()
        if data != leaf_bytes(part):
            problems.append("%s: %d bytes, Python's %d: %r... / %r..." %
                            (name.decode(), len(data), len(leaf_bytes(part)), data[-40:], leaf_bytes(part)[-40:]))
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    if sys.argv[1] == "write":
        write(sys.argv[2])
    else:
        sys.exit(check(*sys.argv[2:6]))
