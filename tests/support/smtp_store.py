"""A real SMTP server for the tests: aiosmtpd on a loopback port the kernel
picks. Prints the port on standard output once it listens, then stores each
accepted message in the folder given as the first argument: NNNN.eml holds the
data as received (dots restored, without the final "."), NNNN.env the envelope
sender and then one recipient a line. Runs until it is killed."""

import asyncio
import os
import socket
import sys

from aiosmtpd.smtp import SMTP


class Store:
    def __init__(self, folder):
        self.folder = folder
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.folder, "%04d" % self.count)
        with open(base + ".eml", "wb") as f:
            f.write(envelope.original_content)
        lines = [envelope.mail_from] + list(envelope.rcpt_tos)
        with open(base + ".env.part", "w", encoding="utf-8", errors="surrogateescape") as f:
            f.write("\n".join(lines) + "\n")
        os.rename(base + ".env.part", base + ".env")
        return "250 OK stored"


async def main(folder):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    sock.listen(16)
    handler = Store(folder)
    loop = asyncio.get_running_loop()
    # A fixed host name spares the name lookup aiosmtpd makes otherwise.
    await loop.create_server(
        lambda: SMTP(handler, hostname="tarnwick-test", decode_data=False), sock=sock)
    print(sock.getsockname()[1], flush=True)
    await asyncio.Event().wait()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1]))
