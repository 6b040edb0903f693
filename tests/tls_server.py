#!/usr/bin/env python3
"""A loopback HTTPS server for the lookup tests and benchmarks.

  tls_server.py certs DIR
      Makes a throw-away PKI in DIR with the openssl command:
        ca.pem                      the test CA that clients trust
        server.pem, server.key      signed by it, for IP:127.0.0.1 and DNS:localhost
        wronghost.pem, .key         signed by it, for DNS:wrong.invalid only
        stranger.pem, .key          for 127.0.0.1 too, but signed by a CA nobody trusts

  tls_server.py serve --cert C --key K --routes FILE --log FILE --port-file FILE
      Serves on 127.0.0.1 at a free port (written to --port-file once listening), HTTP/1.1 with
      keep-alive. Each request is looked up in the routes file, read anew every time, first as
      "path?query" and then as the path alone. A route is an object:
        {"status": 200, "body": "text"}   the answer (default status 200, empty body)
        {"stall": 60}                     send nothing for that many seconds, then hang up
        {"trickle": 2, ...}               send the headers, then the body one byte every that many seconds
        {"size": 2000000, ...}            pad the body with blanks to that many bytes
        {"file": "/path", ...}            the body is that file's bytes (for bodies too large to
                                          read with the routes at every request)
      Unknown paths get 404. Every request is appended to the log file as one JSON line with its
      path, raw query, headers (name lower-cased, in order) and the client port of its connection.
"""
import argparse
import http.server
import json
import os
import pathlib
import socketserver
import ssl
import subprocess
import sys
import threading
import time


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_ca(name, cwd):
    openssl("req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.pem", "-days", "2",
            "-subj", f"/CN=Ostrel test {name}",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=cwd)


def make_leaf(name, ca, san, cwd):
    openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", "/CN=localhost", cwd=cwd)
    ext = pathlib.Path(cwd, f"{name}.ext")
    ext.write_text(f"subjectAltName={san}\nbasicConstraints=CA:FALSE\n"
                   "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.pem", "-CAkey", f"{ca}.key",
            "-CAcreateserial", "-days", "2", "-extfile", ext.name, "-out", f"{name}.pem", cwd=cwd)


def make_certs(directory):
    os.makedirs(directory, exist_ok=True)
    make_ca("ca", directory)
    make_ca("other-ca", directory)
    make_leaf("server", "ca", "IP:127.0.0.1,DNS:localhost", directory)
    make_leaf("wronghost", "ca", "DNS:wrong.invalid", directory)
    make_leaf("stranger", "other-ca", "IP:127.0.0.1,DNS:localhost", directory)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # headers and body go out as separate writes

    def log_message(self, *args):
        pass

    def do_GET(self):
        path, _, query = self.path.partition("?")
        with self.server.log_lock, open(self.server.log_file, "a") as log:
            log.write(json.dumps({"path": path, "query": query,
                                  "headers": [[k.lower(), v] for k, v in self.headers.items()],
                                  "conn": self.client_address[1]}) + "\n")
        try:
            routes = json.loads(pathlib.Path(self.server.routes_file).read_text() or "{}")
        except FileNotFoundError:
            routes = {}
        route = routes.get(self.path, routes.get(path))
        if route is None:
            route = {"status": 404, "body": "not found"}
        if "stall" in route:
            time.sleep(route["stall"])
            self.close_connection = True
            return
        if "file" in route:
            body = pathlib.Path(route["file"]).read_bytes()
        else:
            body = route.get("body", "").encode()
        body += b" " * max(0, route.get("size", 0) - len(body))
        status = route.get("status", 200)
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if "trickle" in route:
            for i in range(len(body)):
                time.sleep(route["trickle"])
                self.wfile.write(body[i:i + 1])
            return
        self.wfile.write(body)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def finish_request(self, request, client_address):
        # The handshake runs in the connection's own thread, so a stalled client holds up no one.
        try:
            request = self.tls.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return  # a client that refused our certificate
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass  # clients hanging up mid-answer are part of the tests


def serve(args):
    server = Server(("127.0.0.1", 0), Handler)
    server.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server.tls.load_cert_chain(args.cert, args.key)
    server.routes_file = args.routes
    server.log_file = args.log
    server.log_lock = threading.Lock()
    tmp = args.port_file + ".tmp"
    pathlib.Path(tmp).write_text(str(server.server_address[1]))
    os.rename(tmp, args.port_file)
    server.serve_forever()


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    certs = sub.add_parser("certs")
    certs.add_argument("directory")
    run = sub.add_parser("serve")
    for option in ("--cert", "--key", "--routes", "--log", "--port-file"):
        run.add_argument(option, required=True)
    args = parser.parse_args()
    if args.command == "certs":
        make_certs(args.directory)
    else:
        serve(args)


if __name__ == "__main__":
    sys.exit(main())
