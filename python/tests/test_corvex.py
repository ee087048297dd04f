"""The corvex module against corapi-sim over every transport, and against
an echoing server of our own for parameters, time and threads."""

import concurrent.futures
import json
import logging
import subprocess
import threading
import time

import pytest

import corvex
from conftest import REQTOOL, EchoServer, free_port, server_for

TRANSPORTS = ["http", "https", "socket", "rpc"]
REQTOOL_FLAGS = {"http": [], "https": ["-s"], "socket": ["-Q"], "rpc": ["-r"]}


def reqtool_json(sims, transport, *operands):
    port = ["-p", str(sims[transport])] if sims[transport] else []
    run = subprocess.run([REQTOOL, *REQTOOL_FLAGS[transport], *port, "--json", "127.0.0.1",
                          "root", "secret", *operands], capture_output=True, text=True)
    return json.loads(run.stdout)


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_calls_and_results_on_every_transport(sims, transport):
    volume = "pyvol_" + transport
    with server_for(corvex, sims, transport, check=True) as server:
        version = server.call("system-get-version")
        assert (version.passed, version.status, version.reason, version.kind) == (
            True, "passed", None, None)
        assert version.elem.findtext("version").startswith("corapi-sim")
        assert version.explain() is None
        server.call("volume-create", volume=volume, size="20m")
        result = server.call("volume-list-info", {"volume": volume})
        info = result.elem.find("volumes/volume-info")
        assert info.findtext("name") == volume
        assert [e.name for e in result.elem.findall(".//volume-info")] == ["volume-info"]
        assert result.elem.findtext("volumes/nothing", "absent") == "absent"
        assert result.elem.find("volumes").children[0].attrs == {}
        assert "<volume-info>" in result.xml and result.xml.startswith("<results")
        # The same reply through reqtool --json gives the same mapping.
        assert result.to_dict() == reqtool_json(sims, transport, "volume-list-info", "volume",
                                                volume)
        failed = server.call("volume-destroy", volume="no_such_volume", check=False)
        assert failed.to_dict() == reqtool_json(sims, transport, "volume-destroy", "volume",
                                                "no_such_volume")
        server.call("volume-destroy", volume=volume)


# Each failure kind: the exception with check=True, the result without it.
FAILURES = [
    (transport, "connect", corvex.ConnectError, None) for transport in ["http", "https", "socket"]
] + [
    ("rpc", "connect", corvex.ConnectError, "192.0.2.1"),
    ("http", "auth", corvex.AuthError, None),
    ("https", "auth", corvex.AuthError, None),
    ("socket", "auth", corvex.AuthError, None),
] + [(transport, "server", corvex.ServerError, None) for transport in TRANSPORTS]


@pytest.mark.parametrize("transport,kind,error,host", FAILURES)
def test_failure_kinds(sims, transport, kind, error, host):
    port = free_port() if kind == "connect" and transport != "rpc" else sims[transport]
    server = corvex.Server(host or "127.0.0.1", "root", "Zq7-pw" if kind == "auth" else "secret",
                           transport=transport, port=port)
    api, params = ("volume-destroy", {"volume": "no_such_volume"}) if kind == "server" else (
        "system-get-version", None)
    result = server.call(api, params)
    assert (result.passed, result.status, result.kind) == (False, "failed", kind)
    assert result.reason and result.explain()
    with pytest.raises(error) as raised:
        server.call(api, params, check=True)
    assert isinstance(raised.value, corvex.CallError)
    assert (raised.value.reason, raised.value.errno, raised.value.host) == (
        result.reason, result.errno, server.host)
    if kind == "server":
        assert result.errno == 14002
    if kind == "auth":
        assert "Zq7-pw" not in str(raised.value) + repr(server) + repr(result) + result.explain()


def test_parameters_nested_repeated_and_escaped(echo):
    server = corvex.Server("127.0.0.1", "root", "secret", port=echo.port)
    result = server.call("volume-frob", {
        "volumes": {"volume-info": [{"name": "a"}, {"name": "b", "size": 5}]},
        "tag": ["x", "y"], "flag": True, "empty": None,
    }, volume_name="v<&>'\"", ratio=0.5)
    elem = result.elem
    assert [c.name for c in elem] == ["volumes", "tag", "tag", "flag", "empty", "volume-name",
                                      "ratio"]
    assert [v.findtext("name") for v in elem.findall("volumes/volume-info")] == ["a", "b"]
    assert elem.findtext("volumes/volume-info/size") == "5"
    assert [t.text for t in elem.findall("tag")] == ["x", "y"]
    assert (elem.findtext("flag"), elem.find("empty").text) == ("true", None)
    assert (elem.findtext("volume-name"), elem.findtext("ratio")) == ("v<&>'\"", "0.5")
    assert result.to_dict()["results"]["tag"] == ["x", "y"]
    for bad in [{"no name": 1}, {"x": object()}, {"x": [[1]]}]:
        with pytest.raises((ValueError, TypeError)):
            server.call("volume-frob", bad)


def test_deadline_and_cancel():
    slow = EchoServer(delay=10)
    try:
        late = corvex.Server("127.0.0.1", port=slow.port, deadline=0.2).call("system-get-version")
        assert late.kind == "timeout" and late.seconds < 5
        server = corvex.Server("127.0.0.1", port=slow.port, check=True)
        slow.received.clear()
        outcome = []
        caller = threading.Thread(target=lambda: outcome.append(_raised(server.call, "x-y")))
        caller.start()
        assert slow.received.wait(5)
        started = time.monotonic()
        server.cancel()
        caller.join(5)
        assert time.monotonic() - started < 2
        assert isinstance(outcome[0], corvex.CancelledError)
        assert outcome[0].errno == 10103
    finally:
        slow.close()


def _raised(function, *args):
    try:
        return function(*args)
    except corvex.CallError as error:
        return error


def test_threads_run_calls_in_parallel():
    slow = EchoServer(delay=0.05)
    try:
        calls, threads = 24, 8
        servers = [corvex.Server("127.0.0.1", port=slow.port, check=True) for _ in range(threads)]
        started = time.monotonic()
        for _ in range(calls):
            servers[0].call("system-get-version")
        one_by_one = time.monotonic() - started
        started = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(threads) as pool:
            list(pool.map(lambda k: servers[k % threads].call("system-get-version"),
                          range(calls)))
        parallel = time.monotonic() - started
        assert one_by_one / parallel >= 4, (one_by_one, parallel)
    finally:
        slow.close()


def test_call_many_keeps_order_and_failures(sims):
    servers = [server_for(corvex, sims, t) for t in TRANSPORTS]
    servers.insert(2, corvex.Server("127.0.0.1", "root", "secret", port=free_port()))
    results = corvex.call_many(servers, "system-get-version", workers=3)
    assert [r.passed for r in results] == [True, True, False, True, True]
    assert results[2].kind == "connect"
    closed = corvex.Server("127.0.0.1")
    closed.close()
    assert corvex.call_many([closed], "system-get-version")[0].reason.startswith("ValueError")


def test_allocation_failures_give_a_result_or_memory_error(sims, caplog):
    if not hasattr(corvex._corvex, "_fail_allocation"):
        pytest.skip("a build without the test hooks")
    caplog.set_level(logging.INFO, logger="corvex")
    for transport in ["http", "socket"]:
        server = server_for(corvex, sims, transport)
        # The test point's own one-time set-up, before counting.
        corvex._corvex._fail_allocation(1 << 40)
        server.call("volume-list-info")
        corvex._corvex._allocation_failures_end()
        before = corvex._corvex._live_blocks()
        for nth in range(1, 2000):
            result = None
            corvex._corvex._fail_allocation(nth)
            try:
                result = server.call("volume-list-info")
                outcome = (result.passed, result.to_dict(), result.xml, result.explain())
            except MemoryError:
                outcome = None
            failed = corvex._corvex._allocation_failures_end()
            del result
            assert corvex._corvex._live_blocks() == before, nth
            if not failed:
                assert outcome and outcome[0]
                print(transport, nth - 1, "allocations made to fail")
                break
        else:
            pytest.fail("still allocating after 2000 runs")
    # The library's messages went to the logger, without the password.
    messages = [r.getMessage() for r in caplog.records if r.name == "corvex"]
    assert messages and not any("secret" in m for m in messages)


def test_no_leak_over_many_calls(sims):
    server = server_for(corvex, sims, "http")
    server.call("system-get-version")
    before = corvex._corvex._live_blocks()
    for _ in range(10000):
        server.call("system-get-version").elem.findtext("version")
    assert corvex._corvex._live_blocks() == before


def test_catalog_and_python_edges(sims):
    assert "volume-create" in corvex.catalog.apis()
    assert corvex.catalog.apis("VOLUME-CR*TE") == ["volume-create"]
    assert "volume-list-info" in corvex.catalog.apis("list-info")
    api = corvex.catalog.describe("volume-create")
    assert (api.name, api.catalog_name) == ("volume-create", "rova_volume_create")
    assert {p.name for p in api.inputs if p.required} == {"volume", "size"}
    with pytest.raises(KeyError):
        corvex.catalog.describe("volume-frobnicate")
    server = corvex.Server("storage1", "admin", "hunter2", transport="https")
    assert repr(server) == "corvex.Server('storage1', user='admin', transport='https', port=443)"
    with server_for(corvex, sims, "http") as open_server:
        result = open_server.call("system-get-version")
        assert repr(result) == "<corvex.Result system-get-version on 127.0.0.1: passed>"
        assert repr(result.elem.children[0]).startswith("<corvex.Elem 'version' text=")
    with pytest.raises(ValueError):
        open_server.call("system-get-version")
    assert corvex.__version__ == subprocess.run([REQTOOL, "--version"], capture_output=True,
                                                text=True).stdout.split()[-1]
    refused = server_for(corvex, sims, "https", verify=True).call("system-get-version")
    assert refused.kind == "connect" and "certificate" in refused.reason
    for bad in [{"transport": "ftp"}, {"port": 0}, {"timeout": -1}, {"server_type": "x"}]:
        with pytest.raises(ValueError):
            corvex.Server("storage1", **bad)
