"""corvex: calls of the storage management API from Python.

    import corvex

    with corvex.Server("storage1", "admin", password, transport="https") as server:
        result = server.call("volume-list-info", check=True)
        for info in result.elem.findall("volumes/volume-info"):
            print(info.findtext("name"), info.findtext("size-total"))

A call returns a Result; with check=True a failed one raises CallError (or
one of its subclasses). The interpreter lock is released for the whole
network call, so calls on separate Server objects run in parallel from
threads; corvex.call_many does that for many servers.
"""

import concurrent.futures as _futures
import math as _math

from . import _corvex
from ._corvex import Elem, Result
from . import catalog

__version__ = _corvex.__version__

__all__ = [
    "Server", "Result", "Elem", "call_many", "catalog", "CallError", "ConnectError",
    "AuthError", "TimeoutError", "CancelledError", "ServerError", "__version__",
]

_TRANSPORTS = {"http": 0, "https": 1, "socket": 2, "rpc": 0}
_SERVER_TYPES = {"vault": 0, "relay": 1, "sentry": 2, "fleet": 3, "ring": 4}


class CallError(Exception):
    """A call that failed, raised with check=True.

    Attributes: result (the Result), reason, errno, host, api. The text
    names the API, the host and the reason, never a password.
    """

    def __init__(self, result):
        self.result = result
        self.reason = result.reason
        self.errno = result.errno
        self.host = result.host
        self.api = result.api
        number = "" if self.errno is None else " (errno %d)" % self.errno
        super().__init__("%s on %s failed: %s%s" % (self.api, self.host, self.reason, number))

    def explain(self):
        """The library's plain-words explanation of the failure."""
        return self.result.explain()


class ConnectError(CallError):
    """The server could not be reached: name not found, refused, unreachable, TLS refused."""


class AuthError(CallError):
    """The server refused the login (wrong user or password, or access denied)."""


class TimeoutError(CallError):  # noqa: A001 - the name scripts expect under corvex.
    """The time-out or the whole-call deadline passed before the reply came."""


class CancelledError(CallError):
    """The call was cancelled with Server.cancel()."""


class ServerError(CallError):
    """The server answered with a failed result of its own (reason and errno are its)."""


_ERRORS = {
    "connect": ConnectError,
    "auth": AuthError,
    "timeout": TimeoutError,
    "cancelled": CancelledError,
    "server": ServerError,
}


def _raise_failed(result):
    raise _ERRORS.get(result.kind, CallError)(result)


def _seconds(value, name):
    if value is None:
        return 0
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not value > 0:
        raise ValueError("%s is a number of seconds above 0, or None" % name)
    return value


class Server:
    """One storage server, and the settings of the calls made to it.

    Server(host, user=None, password=None, *, transport="http", port=None,
           timeout=None, deadline=None, server_type="vault", vslice=None,
           verify=None, check=False)

    transport: "http", "https", "socket" (socket mode) or "rpc" (the
    administration library). port: None for the transport's own.
    timeout: seconds each network wait may take; deadline: seconds the
    whole call may take (both None for none). verify (HTTPS): None checks
    nothing, True checks the certificate against the system's trusted
    store, a path against the authorities in that PEM file. check: the
    default of call()'s check. The password is handed to the library and
    not kept by this object; no repr or error text shows it.

    A Server makes one call at a time (calls from several threads wait
    their turn); use one Server per thread for parallel calls. cancel()
    may be called from any thread. Use it as a context manager, or call
    close(), to release it at once.
    """

    def __init__(self, host, user=None, password=None, *, transport="http", port=None,
                 timeout=None, deadline=None, server_type="vault", vslice=None, verify=None,
                 check=False):
        if transport not in _TRANSPORTS:
            raise ValueError("transport is one of %s" % ", ".join(_TRANSPORTS))
        if server_type not in _SERVER_TYPES:
            raise ValueError("server_type is one of %s" % ", ".join(_SERVER_TYPES))
        if port is not None and (isinstance(port, bool) or not isinstance(port, int)
                                 or not 0 < port < 65536):
            raise ValueError("port is 1 to 65535, or None")
        if verify is None or verify is False:
            verify_mode, ca_file = 0, ""
        elif verify is True:
            verify_mode, ca_file = 1, ""
        else:
            verify_mode, ca_file = 2, str(verify)
        timeout_seconds = _math.ceil(_seconds(timeout, "timeout"))
        deadline_ms = _math.ceil(_seconds(deadline, "deadline") * 1000)
        if port is None and transport == "https":
            port = 443
        self._handle = _corvex._Handle(
            str(host), user, password, _TRANSPORTS[transport], transport == "rpc", port or 0,
            timeout_seconds, deadline_ms, _SERVER_TYPES[server_type], vslice or "", verify_mode,
            ca_file)
        self.host = str(host)
        self.user = user
        self.transport = transport
        self.port = port
        self.timeout = timeout
        self.deadline = deadline
        self.server_type = server_type
        self.vslice = vslice
        self.verify = verify
        self.check = check

    def call(self, api, params=None, *, check=None, **kwargs):
        """Make one call of api and return its Result.

        params: a dict of parameter names to values; keyword arguments add
        more, with "_" in a keyword standing for "-" (volume_name= sends
        volume-name). A value is a str, int, float or bool (sent as
        true/false), None (an empty element), a list (one element per
        item, repeated) or a dict (an element holding those elements).
        check: raise CallError (or a subclass) when the call fails; None
        takes the Server's setting. MemoryError when not even a failure
        result could be made; ValueError on a closed Server.
        """
        merged = dict(params) if params else {}
        for key, value in kwargs.items():
            merged[key.replace("_", "-")] = value
        result = self._handle.call(api, merged)
        if not result.passed and (self.check if check is None else check):
            _raise_failed(result)
        return result

    def cancel(self):
        """End the call in progress from any thread; it fails with kind "cancelled".

        Nothing happens when no call is in progress.
        """
        self._handle.cancel()

    def close(self):
        """Release the handle (after a call in progress ends); later calls raise ValueError."""
        self._handle.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __repr__(self):
        text = "corvex.Server(%r" % self.host
        if self.user is not None:
            text += ", user=%r" % self.user
        text += ", transport=%r" % self.transport
        if self.port is not None:
            text += ", port=%d" % self.port
        if self.server_type != "vault":
            text += ", server_type=%r" % self.server_type
        return text + ")"


def call_many(servers, api, params=None, workers=32, **kwargs):
    """Make the same call on every server, from up to workers threads.

    Returns the Results in the order of servers; a call that fails (or
    cannot be made at all) is a failed Result, never an exception.
    """
    servers = list(servers)
    if not servers:
        return []

    def one(server):
        try:
            return server.call(api, params, check=False, **kwargs)
        except Exception as error:  # a call that could not be made is a failed result
            return _corvex._failed_result(getattr(server, "host", "?"), str(api),
                                          "%s: %s" % (type(error).__name__, error), -1)

    with _futures.ThreadPoolExecutor(max_workers=max(1, min(workers, len(servers)))) as pool:
        return list(pool.map(one, servers))
