"""A small SMTP client for `sendmail -bs`: Python's smtplib, as PHP and
Python mailers use it, speaking to the program over a socket pair that is
its standard input and output.

Usage: smtp_stdin_client.py [--message FROM RCPT[,RCPT...] FILE]... -- PROGRAM [ARG]...
Prints one line per message: the server's reply to its data, then the
program's exit status.
"""
import smtplib
import socket
import subprocess
import sys


def main():
    args = sys.argv[1:]
    end = args.index("--")
    wanted, program = args[:end], args[end + 1:]
    messages = []
    while wanted:
        assert wanted[0] == "--message", wanted
        messages.append((wanted[1], wanted[2].split(","), open(wanted[3], "rb").read()))
        wanted = wanted[4:]
    ours, theirs = socket.socketpair()
    child = subprocess.Popen(program, stdin=theirs, stdout=theirs)
    theirs.close()
    client = smtplib.SMTP()
    client.sock = ours
    code, greeting = client.getreply()
    assert code == 220, (code, greeting)
    client.ehlo("client.example")
    for sender, recipients, text in messages:
        client.mail(sender)
        for r in recipients:
            code, reply = client.rcpt(r)
            assert code == 250, (r, code, reply)
        code, reply = client.data(text)
        print(code, reply.decode())
    client.quit()
    ours.close()
    print("exit", child.wait(timeout=30))


main()
