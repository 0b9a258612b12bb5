"""A fake OAuth2 provider for the tests: an HTTPS server (Python's
http.server, the test's certificate) on a loopback port the kernel picks.
Prints the port once it listens, then serves until it is killed. Its state
lives in the folder given as the first argument:

  client         "CLIENT_ID SECRET" (SECRET "-" for a public client)
  refresh        the one refresh token it accepts now
  lifetime       expires_in of the access tokens it issues (default 3600)
  rotate         when present, each refresh issues a new refresh token and
                 voids the old one
  tokens         the access tokens it issued, "TOKEN EXPIRY" a line; the
                 SMTP test server takes only those not yet expired
  grants.log     one line per token request: "refresh ok", "refresh refused",
                 "code ok", "device pending", ...

Endpoints: POST /token (grant types refresh_token, authorization_code with
PKCE S256, and the device code), GET /authorize (answers with a redirect to
redirect_uri carrying the code and state, as a browser would be sent after
the user agreed), POST /device (the device authorization), GET
/device/approve?user_code=... (the user agreeing on another device)."""

import base64
import hashlib
import http.server
import json
import os
import secrets
import ssl
import sys
import threading
import time
import urllib.parse

STATE = sys.argv[1]
lock = threading.Lock()
codes = {}    # code -> (challenge, redirect_uri, client_id)
devices = {}  # device_code -> {"user_code", "approved", "polls"}


def path(name):
    return os.path.join(STATE, name)


def read(name, default=""):
    try:
        with open(path(name), encoding="utf-8") as f:
            return f.read().strip()
    except FileNotFoundError:
        return default


def write(name, text):
    tmp = path(name + ".part")
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.rename(tmp, path(name))


def log(line):
    with open(path("grants.log"), "a", encoding="utf-8") as f:
        f.write(line + "\n")


def issue(with_refresh):
    lifetime = int(read("lifetime", "3600"))
    token = "at-" + secrets.token_urlsafe(24)
    with open(path("tokens"), "a", encoding="utf-8") as f:
        f.write("%s %f\n" % (token, time.time() + lifetime))
    reply = {"access_token": token, "token_type": "Bearer", "expires_in": lifetime}
    if with_refresh:
        refresh = "rt-" + secrets.token_urlsafe(24)
        write("refresh", refresh)
        reply["refresh_token"] = refresh
    return reply


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def client_ok(self, form):
        client_id, _, secret = read("client").partition(" ")
        if form.get("client_id") != client_id:
            return False
        return secret == "-" or form.get("client_secret") == secret

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        form = dict(urllib.parse.parse_qsl(self.rfile.read(length).decode()))
        route = urllib.parse.urlparse(self.path).path
        with lock:
            if route == "/device":
                if form.get("client_id") != read("client").partition(" ")[0]:
                    return self.reply(401, {"error": "invalid_client"})
                device_code = "dc-" + secrets.token_urlsafe(16)
                user_code = "WDJB-MJHT"
                devices[device_code] = {"user_code": user_code, "approved": False, "polls": 0}
                log("device start scope=" + form.get("scope", ""))
                return self.reply(200, {"device_code": device_code, "user_code": user_code,
                                        "verification_uri": "https://127.0.0.1:%d/device" % self.server.server_port,
                                        "expires_in": 300, "interval": 1})
            if route != "/token":
                return self.reply(404, {"error": "not_found"})
            if not self.client_ok(form):
                log("client refused")
                return self.reply(401, {"error": "invalid_client", "error_description": "Unknown client."})
            grant = form.get("grant_type")
            if grant == "refresh_token":
                if form.get("refresh_token") != read("refresh"):
                    log("refresh refused")
                    return self.reply(400, {"error": "invalid_grant",
                                            "error_description": "Token has been expired or revoked."})
                log("refresh ok")
                return self.reply(200, issue(os.path.exists(path("rotate"))))
            if grant == "authorization_code":
                entry = codes.pop(form.get("code", ""), None)
                verifier = form.get("code_verifier", "")
                digest = base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()
                if (entry is None or entry[0] != digest or entry[1] != form.get("redirect_uri")
                        or entry[2] != form.get("client_id")):
                    log("code refused")
                    return self.reply(400, {"error": "invalid_grant", "error_description": "Bad code or verifier."})
                log("code ok")
                return self.reply(200, issue(True))
            if grant == "urn:ietf:params:oauth:grant-type:device_code":
                entry = devices.get(form.get("device_code", ""))
                if entry is None:
                    return self.reply(400, {"error": "invalid_grant"})
                entry["polls"] += 1
                if not entry["approved"]:
                    # The second poll is told to slow down, as providers do.
                    error = "slow_down" if entry["polls"] == 2 else "authorization_pending"
                    log("device " + error)
                    return self.reply(400, {"error": error})
                del devices[form["device_code"]]
                log("device ok")
                return self.reply(200, issue(True))
            return self.reply(400, {"error": "unsupported_grant_type"})

    def do_GET(self):
        url = urllib.parse.urlparse(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        with lock:
            if url.path == "/authorize":
                if (query.get("response_type") != "code" or query.get("code_challenge_method") != "S256"
                        or query.get("client_id") != read("client").partition(" ")[0]):
                    return self.reply(400, {"error": "invalid_request"})
                code = "code-" + secrets.token_urlsafe(16)
                codes[code] = (query.get("code_challenge"), query.get("redirect_uri"), query.get("client_id"))
                log("authorize scope=" + query.get("scope", ""))
                target = query["redirect_uri"] + "?" + urllib.parse.urlencode(
                    {"code": code, "state": query.get("state", "")})
                self.send_response(302)
                self.send_header("Location", target)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if url.path == "/device/approve":
                for entry in devices.values():
                    if entry["user_code"] == query.get("user_code"):
                        entry["approved"] = True
                        return self.reply(200, {"approved": True})
                return self.reply(404, {"error": "no such code"})
        return self.reply(404, {"error": "not_found"})


def main():
    cert, key = sys.argv[2], sys.argv[3]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_port, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
