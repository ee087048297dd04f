#!/usr/bin/python3
"""Calls per second from Python: the corvex module beside http.client plus
xml.etree.ElementTree making and reading the same call, against one
corapi-sim, in alternating rounds. Prints the medians and their ratio.

    /usr/bin/python3 bench/python_bench.py [BUILD_DIR] [CALLS_PER_ROUND]
"""

import base64
import http.client
import os
import statistics
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(TOP, "build"))
CALLS = int(sys.argv[2]) if len(sys.argv) > 2 else 500
ROUNDS = 5
VOLUMES = 20
sys.path.insert(0, os.path.join(BUILD, "python"))
import corvex  # noqa: E402

PATH = "/servlets/corvex.servlets.admin.XMLrequest_vault"
NS = "{http://api.corvex.example/vault/admin}"
HEADERS = {"Authorization": "Basic " + base64.b64encode(b"root:secret").decode(),
           "Content-Type": "text/xml", "Connection": "close"}


def request_body(api):
    return ("<?xml version='1.0' encoding='utf-8' ?>\n"
            "<!DOCTYPE corvex SYSTEM 'file:/etc/corvex_vault.dtd'>\n"
            "<corvex xmlns='http://api.corvex.example/vault/admin' version='1.0'>"
            "<%s/></corvex>" % api).encode()


def by_http_client(port, body):
    """One call as a script would make it without the module: names of the volumes."""
    connection = http.client.HTTPConnection("127.0.0.1", port)
    connection.request("POST", PATH, body, HEADERS)
    reply = connection.getresponse().read()
    connection.close()
    results = ET.fromstring(reply).find(NS + "results")
    if results is None or results.get("status") != "passed":
        raise RuntimeError("the call failed")
    return [info.findtext(NS + "name") for info in results.iter(NS + "volume-info")]


def by_module(server):
    result = server.call("volume-list-info", check=True)
    return [info.findtext("name") for info in result.elem.findall("volumes/volume-info")]


def calls_per_second(call, *args):
    """Calls per second of wall time, and per second of this process's
    processor time (the client's own cost, the simulator's left out)."""
    started, processor = time.perf_counter(), time.process_time()
    for _ in range(CALLS):
        call(*args)
    return (CALLS / (time.perf_counter() - started),
            CALLS / (time.process_time() - processor))


def main():
    sim = subprocess.Popen([os.path.join(BUILD, "simulator", "corapi-sim"), "-p", "0"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        port = int(sim.stdout.readline().strip().rsplit(":", 1)[1])
        server = corvex.Server("127.0.0.1", "root", "secret", port=port)
        for k in range(VOLUMES):
            server.call("volume-create", volume="vol%d" % k, size="1m", check=True)
        body = request_body("volume-list-info")
        assert by_module(server) == by_http_client(port, body)
        ours, theirs = [], []
        for _ in range(ROUNDS):
            ours.append(calls_per_second(by_module, server))
            theirs.append(calls_per_second(by_http_client, port, body))
        print("volume-list-info (%d volumes), %d calls a round, median of %d rounds"
              % (VOLUMES, CALLS, ROUNDS))
        print("%-28s %14s %22s" % ("", "wall calls/s", "client CPU calls/s"))
        mine = [statistics.median(r[k] for r in ours) for k in (0, 1)]
        other = [statistics.median(r[k] for r in theirs) for k in (0, 1)]
        print("%-28s %14.0f %22.0f" % ("corvex module", mine[0], mine[1]))
        print("%-28s %14.0f %22.0f" % ("http.client + xml.etree", other[0], other[1]))
        print("%-28s %13.2fx %21.2fx   (goal >= 3 x)" % ("ratio", mine[0] / other[0],
                                                       mine[1] / other[1]))
    finally:
        sim.kill()
        sim.wait()


if __name__ == "__main__":
    main()
