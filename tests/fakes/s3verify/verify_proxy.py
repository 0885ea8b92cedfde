#!/usr/bin/python3
"""A signature-checking proxy in front of an S3 server.

Every request is checked with botocore's Version 4 signer (header and
presigned forms); streaming bodies are decoded chunk by chunk with each
chunk signature checked. A request that fails a check is answered 403
SignatureDoesNotMatch; the others are forwarded with their decoded bodies.
Prints "PORT <n>" once it listens on 127.0.0.1.
"""
import argparse
import datetime
import hashlib
import hmac
import http.client
import http.server
import json
import sys
import urllib.parse

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

STREAMING = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD"
EMPTY = hashlib.sha256(b"").hexdigest()


class Rejected(Exception):
    pass


def canonical_query(raw, drop=()):
    pairs = urllib.parse.parse_qsl(raw, keep_blank_values=True)
    enc = lambda s: urllib.parse.quote(s, safe="-_.~")
    return "&".join(enc(k) + "=" + enc(v) for k, v in pairs if k not in drop)


def signing_key(secret, date, region):
    k = ("AWS4" + secret).encode()
    for part in (date, region, "s3", "aws4_request"):
        k = hmac.new(k, part.encode(), hashlib.sha256).digest()
    return k


class Verifier:
    def __init__(self, access, secret):
        self.access, self.secret = access, secret

    def signature(self, method, raw_path, query, headers, signed, amz_date, region, token, payload):
        req = AWSRequest(method=method, url="http://" + headers.get("host", "") + raw_path +
                         ("?" + query if query else ""))
        for name in signed:
            if name == "host":
                continue
            if name not in headers:
                raise Rejected("signed header %s missing" % name)
            req.headers[name] = headers[name]
        req.headers["host"] = headers.get("host", "")
        req.context["timestamp"] = amz_date
        auth = S3SigV4Auth(Credentials(self.access, self.secret, token), "s3", region)
        to_sign = auth.headers_to_sign(req)
        if sorted(to_sign) != sorted(signed):
            raise Rejected("signed headers %s != %s" % (sorted(to_sign), sorted(signed)))
        path = urllib.parse.quote(urllib.parse.unquote(raw_path), safe="/~")
        cr = "\n".join([method, path, auth.canonical_query_string(req),
                        auth.canonical_headers(to_sign) + "\n", auth.signed_headers(to_sign), payload])
        return auth.signature(auth.string_to_sign(req, cr), req), cr

    def check(self, method, raw_path, query, headers, body):
        """Returns the body to forward and the headers to change."""
        q = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
        if "X-Amz-Signature" in q:
            cred = q["X-Amz-Credential"].split("/")
            if cred[0] != self.access:
                raise Rejected("unknown key")
            amz_date = q["X-Amz-Date"]
            t = datetime.datetime.strptime(amz_date, "%Y%m%dT%H%M%SZ")
            if datetime.datetime.utcnow() > t + datetime.timedelta(seconds=int(q["X-Amz-Expires"])):
                raise Rejected("expired")
            signed = q["X-Amz-SignedHeaders"].split(";")
            sig, cr = self.signature(method, raw_path, canonical_query(query, ("X-Amz-Signature",)), headers, signed,
                                     amz_date, cred[2], q.get("X-Amz-Security-Token"), "UNSIGNED-PAYLOAD")
            if sig != q["X-Amz-Signature"]:
                raise Rejected("presigned signature mismatch; canonical request:\n" + cr)
            return body, {}
        auth = headers.get("authorization", "")
        if not auth.startswith("AWS4-HMAC-SHA256 "):
            raise Rejected("not signed with version 4")
        parts = dict(p.strip().split("=", 1) for p in auth[len("AWS4-HMAC-SHA256 "):].split(","))
        cred = parts["Credential"].split("/")
        if cred[0] != self.access:
            raise Rejected("unknown key")
        signed = parts["SignedHeaders"].split(";")
        payload = headers.get("x-amz-content-sha256", "")
        amz_date = headers.get("x-amz-date", "")
        sig, cr = self.signature(method, raw_path, canonical_query(query), headers, signed, amz_date, cred[2],
                                 headers.get("x-amz-security-token"), payload)
        if sig != parts["Signature"]:
            raise Rejected("signature mismatch; canonical request:\n" + cr)
        if payload == STREAMING:
            decoded = self.decode_chunks(body, sig, amz_date, cred[1], cred[2])
            want = int(headers.get("x-amz-decoded-content-length", "-1"))
            if len(decoded) != want:
                raise Rejected("decoded length %d != %d" % (len(decoded), want))
            return decoded, {"x-amz-content-sha256": "UNSIGNED-PAYLOAD"}
        if payload != "UNSIGNED-PAYLOAD" and hashlib.sha256(body).hexdigest() != payload:
            raise Rejected("payload hash mismatch")
        return body, {}

    def decode_chunks(self, body, seed, amz_date, date, region):
        key = signing_key(self.secret, date, region)
        scope = "/".join([date, region, "s3", "aws4_request"])
        prev, out, pos = seed, b"", 0
        while True:
            eol = body.index(b"\r\n", pos)
            size_hex, _, sig = body[pos:eol].decode().partition(";chunk-signature=")
            size = int(size_hex, 16)
            data = body[eol + 2:eol + 2 + size]
            if body[eol + 2 + size:eol + 4 + size] != b"\r\n":
                raise Rejected("bad chunk framing")
            sts = "\n".join(["AWS4-HMAC-SHA256-PAYLOAD", amz_date, scope, prev, EMPTY, hashlib.sha256(data).hexdigest()])
            want = hmac.new(key, sts.encode(), hashlib.sha256).hexdigest()
            if sig != want:
                raise Rejected("chunk signature mismatch")
            prev, out, pos = sig, out + data, eol + 4 + size
            if size == 0:
                if pos != len(body):
                    raise Rejected("data after the final chunk")
                return out


def make_handler(verifier, upstream, log):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def read_body(self):
            if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                out = b""
                while True:
                    size = int(self.rfile.readline().split(b";")[0], 16)
                    if size == 0:
                        self.rfile.readline()
                        return out
                    out += self.rfile.read(size)
                    self.rfile.readline()
            return self.rfile.read(int(self.headers.get("Content-Length", "0")))

        def handle_any(self):
            body = self.read_body()
            raw_path, _, query = self.path.partition("?")
            # The server reads header bytes as Latin-1; sign them as the
            # client did, as UTF-8.
            headers = {k.lower(): v.encode("latin-1").decode("utf-8", "replace") for k, v in self.headers.items()}
            entry = {"method": self.command, "path": self.path}
            try:
                fwd_body, changes = verifier.check(self.command, raw_path, query, headers, body)
            except (Rejected, KeyError, ValueError) as e:
                entry["rejected"] = str(e)
                log.write(json.dumps(entry) + "\n")
                log.flush()
                msg = ("<Error><Code>SignatureDoesNotMatch</Code><Message>%s</Message></Error>" %
                       str(e).replace("&", "&amp;").replace("<", "&lt;")).encode()
                self.send_response(403)
                self.send_header("Content-Length", str(len(msg)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(msg)
                return
            entry["accepted"] = True
            log.write(json.dumps(entry) + "\n")
            log.flush()
            out = {k: v for k, v in self.headers.items()
                   if k.lower() not in ("content-length", "transfer-encoding", "content-encoding", "connection")}
            for k, v in changes.items():
                out = {ok: ov for ok, ov in out.items() if ok.lower() != k}
                out[k] = v
            out["Content-Length"] = str(len(fwd_body))
            conn = http.client.HTTPConnection(upstream, timeout=60)
            conn.request(self.command, self.path, body=fwd_body, headers=out)
            resp = conn.getresponse()
            data = resp.read()
            self.send_response(resp.status, resp.reason)
            for k, v in resp.getheaders():
                if k.lower() not in ("content-length", "transfer-encoding", "connection", "date", "server"):
                    self.send_header(k, v)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(data)
            conn.close()

        do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = handle_any

    return Handler


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--upstream", required=True)
    ap.add_argument("--access-key", required=True)
    ap.add_argument("--secret-key", required=True)
    ap.add_argument("--log", default="/dev/null")
    a = ap.parse_args()
    log = open(a.log, "a")
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                             make_handler(Verifier(a.access_key, a.secret_key), a.upstream, log))
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
