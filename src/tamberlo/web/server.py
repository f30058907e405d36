"""Serving the web view on a thread of its own: the listening socket is bound in the caller's
thread (so that a port in use is the caller's error), uvicorn serves it, and `stop()` ends the
live streams, the server and its thread."""

from __future__ import annotations

import ipaddress
import logging
import os
import secrets
import socket
import threading
from typing import TYPE_CHECKING

from tamberlo.facts import address_text
from tamberlo.web.recordings import Recordings
from tamberlo.web.source import RobotSource

if TYPE_CHECKING:
    import uvicorn

    from tamberlo.web.app import Closing

log: logging.Logger = logging.getLogger(__name__)

DEFAULT_HOST = "127.0.0.1"
_OPEN_ADDRESSES = (ipaddress.ip_address("127.0.0.1"), ipaddress.ip_address("::1"))
TOKEN_ENV = "TAMBERLO_WEB_TOKEN"  # the environment variable that may hold the access token
DEFAULT_PORT = 8765
STARTUP_S = 10.0  # the longest the server may take to be ready
GRACE_S = 3  # how long open answers may take to finish when it stops (whole seconds)


class WebServer:
    """A running web view. `url` is its address; `generated_token` the access token made for it
    when it was bound to another address than 127.0.0.1 or ::1 without one (to be shown to the
    user once), else None."""

    def __init__(
        self,
        server: uvicorn.Server,
        thread: threading.Thread | None,
        closing: Closing,
        recordings: Recordings,
        host: str,
        port: int,
        token: str | None,
        generated_token: str | None,
    ) -> None:
        self._server = server
        self.thread = thread
        self._closing = closing
        self._recordings = recordings
        self.host = host
        self.port = port
        self.token = token
        self.generated_token = generated_token
        self.failure: BaseException | None = None

    @property
    def url(self) -> str:
        """The address of the web view, as http://host:port/."""
        return f"http://{address_text(self.host, self.port)}/"

    @property
    def running(self) -> bool:
        """Whether the server's thread is still running."""
        assert self.thread is not None  # given as soon as the server is made
        return self.thread.is_alive()

    def stop(self, timeout: float = 10.0) -> bool:
        """End the live streams and the server; True when its thread has ended within `timeout`."""
        assert self.thread is not None
        self._closing.set()
        self._server.should_exit = True
        self.thread.join(timeout)
        if self.thread.is_alive():
            self._server.force_exit = True
            self.thread.join(timeout)
        self._recordings.close()
        return not self.thread.is_alive()

    def __repr__(self) -> str:
        return f"WebServer({self.url!r})"


def open_without_token(host: str) -> bool:
    """Whether a server bound to `host` may go without an access token: only on the loopback
    address of the machine (127.0.0.1 or ::1), which nothing but the machine itself reaches."""
    try:
        return ipaddress.ip_address(host.split("%", 1)[0]) in _OPEN_ADDRESSES
    except ValueError:
        return False


def start_server(
    source: RobotSource,
    *,
    db: str | os.PathLike[str],
    port: int = DEFAULT_PORT,
    host: str = DEFAULT_HOST,
    token: str | None = None,
) -> WebServer:
    """Serve the web view of `source`'s robots and of the sessions in the recording file `db`
    (opened read-only) at `host`:`port` (0: a free port), on a thread of its own.

    Every request must carry `token` when one is given. A server bound to any address but
    127.0.0.1 or ::1 always needs one: without `token`, one is made and left in
    `generated_token`.
    Raises OSError when the address cannot be bound, ValueError for an empty token."""
    import uvicorn

    from tamberlo.web.app import Closing, create_app

    if token is not None and not token:
        raise ValueError("the access token is empty")
    sock = _bind(host, port)
    try:
        bound_host, bound_port = sock.getsockname()[:2]
        generated = None
        if token is None and not open_without_token(bound_host):
            token = generated = secrets.token_urlsafe(24)
        recordings = Recordings(db)
        started = threading.Event()
        closing = Closing()
        app = create_app(source, recordings, token=token, started=started, closing=closing)
        config = uvicorn.Config(
            app,
            log_config=None,
            access_log=False,
            lifespan="on",
            http="h11",
            ws="none",
            timeout_graceful_shutdown=GRACE_S,
            proxy_headers=False,
            server_header=False,
        )
        server = uvicorn.Server(config)
    except BaseException:
        sock.close()
        raise
    web = WebServer(server, None, closing, recordings, bound_host, bound_port, token, generated)

    def serve() -> None:
        try:
            server.run(sockets=[sock])
        except BaseException as exc:  # uvicorn ends a failed start with SystemExit
            web.failure = exc
            log.error("the web view stopped: %s", exc)
        finally:
            sock.close()
            started.set()

    web.thread = threading.Thread(target=serve, name="web-server", daemon=True)
    web.thread.start()
    if not started.wait(STARTUP_S) or web.failure is not None:
        web.stop()
        raise RuntimeError(f"the web view did not start: {web.failure or 'it took too long'}")
    return web


def _bind(host: str, port: int) -> socket.socket:
    """A listening TCP socket at host:port; `host` is an address or a name of this machine."""
    infos = socket.getaddrinfo(host, port, socket.AF_UNSPEC, socket.SOCK_STREAM, 0, socket.AI_PASSIVE)
    family, kind, proto, _, address = infos[0]
    sock = socket.socket(family, kind, proto)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if family == socket.AF_INET6:
            sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        sock.bind(address)
        sock.listen(128)
        sock.setblocking(False)
    except BaseException:
        sock.close()
        raise
    return sock
