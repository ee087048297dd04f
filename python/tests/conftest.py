"""Fixtures: corapi-sim over every transport, and a small HTTP server of
our own that echoes a call's parameters back after a chosen delay."""

import os
import re
import socket
import subprocess
import tempfile
import threading
import xml.etree.ElementTree as ET

import pytest

BUILD = os.path.join(os.path.dirname(__file__), "..", "..", "build")
CORAPI_SIM = os.environ.get("CORAPI_SIM", os.path.join(BUILD, "simulator", "corapi-sim"))
REQTOOL = os.environ.get("REQTOOL", os.path.join(BUILD, "reqtool", "reqtool"))


class Sim:
    """corapi-sim as a child process; ports read from the lines it prints first."""

    def __init__(self, *options):
        self.process = subprocess.Popen([CORAPI_SIM, "-p", "0", *options],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        text=True)
        # The HTTP line, one per other listener, the certificate's.
        expected = 1 + sum(options.count(flag) for flag in ("-q", "-r", "-s"))
        lines = [self.process.stdout.readline() for _ in range(expected)]
        found = {}
        for line in lines:
            match = re.match(r"corapi-sim (socket mode |rpc |)listening on (.*)", line.strip())
            if match:
                found[match.group(1).strip() or "http"] = match.group(2)
        self.port = int(found["http"].rsplit(":", 1)[1])
        self.qsm_port = int(found["socket mode"].rsplit(":", 1)[1]) if "socket mode" in found else None

    def stop(self):
        self.process.kill()
        self.process.wait()
        self.process.stdout.close()


@pytest.fixture(scope="session")
def sims():
    """A plain simulator (HTTP, socket mode, RPC) and one serving HTTPS."""
    folder = tempfile.mkdtemp(prefix="corvex-py-")
    os.environ["CORAPI_SIM_RPC_SOCKET"] = os.path.join(folder, "rpc.sock")
    plain, tls = Sim("-q", "0", "-r"), Sim("-s")
    yield {"http": plain.port, "socket": plain.qsm_port, "rpc": None, "https": tls.port}
    plain.stop()
    tls.stop()


def server_for(corvex, sims, transport, password="secret", **options):
    return corvex.Server("127.0.0.1", "root", password, transport=transport,
                         port=sims[transport], **options)


class EchoServer:
    """HTTP on loopback: each call is answered, after delay seconds (or when
    released), with a passed result holding the API element's children."""

    def __init__(self, delay=0.0):
        self.delay = delay
        self.requests = []
        self.received = threading.Event()
        self.released = threading.Event()
        self.listener = socket.create_server(("127.0.0.1", 0), backlog=64)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            data = b""
            while b"\r\n\r\n" not in data:
                piece = conn.recv(65536)
                if not piece:
                    return
                data += piece
            head, body = data.split(b"\r\n\r\n", 1)
            length = int(re.search(rb"(?i)content-length:\s*(\d+)", head).group(1))
            while len(body) < length:
                body += conn.recv(65536)
            self.requests.append(body)
            self.received.set()
            self.released.wait(self.delay)
            text = re.sub(r"\sxmlns='[^']*'|\sxmlns=\"[^\"]*\"", "", body.decode())
            api = ET.fromstring(re.sub(r"<!DOCTYPE[^>]*>", "", text))[0]
            outputs = "".join(ET.tostring(child, encoding="unicode") for child in api)
            reply = ("<?xml version='1.0' encoding='UTF-8' ?><corvex version='1.20'>"
                     "<results status=\"passed\">%s</results></corvex>" % outputs).encode()
            try:
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nConnection: close\r\n"
                             b"Content-Length: %d\r\n\r\n" % len(reply) + reply)
            except OSError:
                pass

    def close(self):
        self.released.set()
        self.listener.close()


@pytest.fixture
def echo():
    server = EchoServer()
    yield server
    server.close()


def free_port():
    """A loopback port nothing listens on."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
