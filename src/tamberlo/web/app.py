"""The web view as an ASGI application: the overview of the robots with its live updates, the
sessions pages, the chart of a session and the health endpoint, behind the access check. It
only reads: every route answers GET (and HEAD) alone."""

from __future__ import annotations

import asyncio
import contextlib
import hashlib
import hmac
import ipaddress
import json
import os
import re
import shlex
import shutil
import sqlite3
import tempfile
import threading
import time
from collections.abc import AsyncIterator, Callable
from pathlib import Path
from typing import Any
from urllib.parse import quote, urlencode

import anyio.to_thread
from jinja2 import Environment, FileSystemLoader, select_autoescape
from starlette.applications import Starlette
from starlette.background import BackgroundTask
from starlette.exceptions import HTTPException
from starlette.requests import Request
from starlette.responses import (
    FileResponse,
    HTMLResponse,
    PlainTextResponse,
    RedirectResponse,
    Response,
    StreamingResponse,
)
from starlette.routing import Mount, Route
from starlette.staticfiles import StaticFiles
from starlette.types import ASGIApp, Message, Receive, Scope, Send

from tamberlo.storage import UnusableFile
from tamberlo.texts import UserError, span, when
from tamberlo.web.recordings import Recordings, charts_available
from tamberlo.web.source import NOT_LIVE, RECORDING, RobotSource, RobotView

HERE = Path(__file__).resolve().parent
COOKIE = "tamberlo_view"
UPDATE_EVERY_S = 1.0  # how often the overview's values are sent to each browser
RETRY_MS = 2000  # how soon a browser tries again after losing the stream

_SECURITY_HEADERS = [
    (
        b"content-security-policy",
        b"default-src 'none'; script-src 'self'; style-src 'self'; "
        b"img-src 'self'; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
    ),
    (b"x-content-type-options", b"nosniff"),
    (b"referrer-policy", b"no-referrer"),
    (b"x-frame-options", b"DENY"),
]

_templates = Environment(
    loader=FileSystemLoader(HERE / "templates"),
    autoescape=select_autoescape(["html"]),
    trim_blocks=True,
    lstrip_blocks=True,
)
_templates.filters["when"] = when
_templates.filters["span"] = span


# -- what a card shows ------------------------------------------------------------------------


def card(view: RobotView) -> dict[str, Any]:
    """The texts of a robot's card, as the page shows them and as its updates carry them."""
    if view.state == RECORDING:
        tone = "good"
    elif view.state == NOT_LIVE:
        tone = "bad" if view.problem else "idle"
    elif view.state == "stopped":
        tone = "bad"
    else:
        tone = "warn"
    silence = view.seconds_since_message
    return {
        "name": view.name,
        "serial": view.serial if view.serial is not None and view.serial != view.name else "",
        "state": view.state,
        "tone": tone,
        "job_phase": view.job_phase or "unknown",
        "battery": "unknown" if view.battery is None else f"{view.battery:.0f}%",
        "battery_pct": None if view.battery is None else max(0.0, min(100.0, view.battery)),
        "progress": "none yet" if view.progress is None else f"{view.progress:.1f}%",
        "progress_pct": None if view.progress is None else max(0.0, min(100.0, view.progress)),
        "data_saver": "not known" if view.data_saver is None else ("on" if view.data_saver else "off"),
        "last_message": "never" if silence is None else f"{span(silence)} ago",
        "session": "none" if view.session_id is None else str(view.session_id),
        "session_id": view.session_id,
        "messages": " · ".join(f"{k} {n}" for k, n in view.messages.items()) or "none yet",
        "problem": view.problem or "",
    }


class Snapshots:
    """The robots as of now, taken from the source at most once per `max_age_s` however many
    browsers ask, and kept encoded for the stream."""

    def __init__(self, source: RobotSource, max_age_s: float) -> None:
        self.source = source
        self.max_age_s = max_age_s
        self._lock: asyncio.Lock | None = None
        self._at: float | None = None
        self._snapshot: dict[str, Any] = {}
        self._encoded = b""

    async def current(self) -> tuple[dict[str, Any], bytes]:
        """The snapshot of the robots and its encoding as JSON, taken again when it is
        `max_age_s` old."""
        if self._lock is None:
            self._lock = asyncio.Lock()
        async with self._lock:
            if self._at is None or time.monotonic() - self._at >= self.max_age_s:
                self._snapshot = await anyio.to_thread.run_sync(self._take)
                self._encoded = json.dumps(self._snapshot, separators=(",", ":")).encode()
                self._at = time.monotonic()
            return self._snapshot, self._encoded

    def _take(self) -> dict[str, Any]:
        # What cannot be read is told on the page in place of the robots, and makes it unhealthy.
        try:
            ok, reason = self.source.health()
        except Exception as exc:
            ok, reason = False, f"the robots cannot be read: {exc}"
        try:
            cards, error = [card(v) for v in self.source.robots()], None
        except Exception as exc:
            cards, error = [], f"the robots cannot be read: {exc}"
            if ok:
                ok, reason = False, error
        return {"robots": cards, "health": {"ok": ok, "reason": reason}, "error": error}


# -- the access check -------------------------------------------------------------------------


def cookie_value(token: str) -> str:
    """What the cookie of a signed-in browser holds: a value made from the token, not the token."""
    return hmac.new(token.encode(), b"tamberlo web view", hashlib.sha256).hexdigest()


def _same(given: str | None, expected: str) -> bool:
    return given is not None and hmac.compare_digest(given.encode(), expected.encode())


_HOST_NAME = re.compile(r"[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?(?:\.[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?)*\.?")


def host_of(host_header: str) -> str | None:
    """The host a Host header names, parsed strictly (a name, an IPv4 address or a bracketed IPv6
    one, then at most a port of digits), in lower case; None for anything else."""
    text = host_header.lower()
    if text.startswith("["):
        host, sep, rest = text[1:].partition("]")
        if not sep or (
            rest and not (rest[0] == ":" and rest[1:].isascii() and rest[1:].isdigit() and 0 < int(rest[1:]) < 65536)
        ):
            return None
        try:
            ipaddress.IPv6Address(host)
        except ValueError:
            return None
        return host
    host, sep, port = text.partition(":")
    if sep and not (port.isascii() and port.isdigit() and 0 < int(port) < 65536):
        return None
    return host if host.isascii() and _HOST_NAME.fullmatch(host) else None


def loopback_name(host_header: str) -> bool:
    """Whether a Host header names this machine's loopback: localhost or a loopback address."""
    name = host_of(host_header.strip())
    if name is None:
        return False
    if name.rstrip(".") == "localhost" or name.rstrip(".").endswith(".localhost"):
        return True
    try:
        return ipaddress.ip_address(name).is_loopback
    except ValueError:
        return False


def from_elsewhere(request: Request) -> bool:
    """Whether a browser sent the request for another site's page: its Origin is not this view's
    own, or it says it comes from another site (Sec-Fetch-Site) and is no visit to a page of the
    view (a link followed, an address typed)."""
    origin = request.headers.get("origin")
    if origin is not None and origin != f"{request.url.scheme}://{request.headers.get('host', '')}":
        return True
    if request.headers.get("sec-fetch-site", "").lower() != "cross-site":
        return False
    visit = (
        request.method == "GET"
        and request.headers.get("sec-fetch-mode") == "navigate"
        and request.headers.get("sec-fetch-dest", "document") == "document"
    )
    return not visit or "/export." in request.url.path


class Guard:
    """Lets a request through only with the access token, when there is one: in an
    "Authorization: Bearer" header, or in the cookie set by a first visit with `?token=`, which
    is then sent on to the same address without it. Without a token (a server on loopback), only
    requests that name the loopback in their Host header pass, so that no other site can reach
    the view through a name of its own that points here. Every answer carries the headers that
    keep the pages to their own scripts and out of other sites' frames. A request a browser
    sends for another site's page is refused (403) first, so that no site can make a browser
    that may reach the view fetch from it."""

    def __init__(self, app: ASGIApp, token: str | None) -> None:
        self.app: ASGIApp = app
        self.token: str | None = token
        self.cookie: str | None = cookie_value(token) if token is not None else None

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return

        async def send_with_headers(message: Message) -> None:
            if message["type"] == "http.response.start":
                headers = list(message.get("headers", []))
                names = {name.lower() for name, _ in headers}
                headers += [h for h in _SECURITY_HEADERS if h[0] not in names]
                if b"cache-control" not in names:
                    headers.append((b"cache-control", b"no-store"))
                message = {**message, "headers": headers}
            await send(message)

        request = Request(scope)
        refusal = self._refusal(request)
        await (refusal or self.app)(scope, receive, send_with_headers)

    def _refusal(self, request: Request) -> Response | None:
        if from_elsewhere(request):
            return PlainTextResponse("this view answers only its own pages\n", status_code=403)
        if self.token is None:
            if loopback_name(request.headers.get("host", "")):
                return None
            return PlainTextResponse("this view answers only to its loopback address\n", status_code=400)
        assert self.cookie is not None  # made with the token
        given = request.query_params.get("token")
        if given is not None:
            if not _same(given, self.token):
                return _unauthorized()
            rest = [(k, v) for k, v in request.query_params.multi_items() if k != "token"]
            # The same path on this server: never "//host", which a browser takes for another site.
            target = quote("/" + request.url.path.lstrip("/")) + (f"?{urlencode(rest)}" if rest else "")
            response = RedirectResponse(target, status_code=303)
            response.set_cookie(COOKIE, self.cookie, httponly=True, samesite="lax", path="/", max_age=400 * 24 * 3600)
            return response
        scheme, _, bearer = request.headers.get("authorization", "").partition(" ")
        if scheme.lower() == "bearer" and _same(bearer.strip(), self.token):
            return None
        if _same(request.cookies.get(COOKIE), self.cookie):
            return None
        return _unauthorized()


def _unauthorized() -> Response:
    body = _templates.get_template("unauthorized.html").render()
    return HTMLResponse(body, status_code=401, headers={"WWW-Authenticate": 'Bearer realm="tamberlo"'})


# -- the pages --------------------------------------------------------------------------------


def _page(request: Request, name: str, status_code: int = 200, **context: Any) -> HTMLResponse:
    context.setdefault("section", None)
    return HTMLResponse(_templates.get_template(name).render(**context), status_code=status_code)


async def overview(request: Request) -> Response:
    """The page of the robots (/), with their cards as they stand now."""
    snapshot, _ = await request.app.state.snapshots.current()
    return _page(
        request,
        "overview.html",
        section="robots",
        snapshot=snapshot,
        blank=card(RobotView("", None, "", None, None, None, None, None, None)),
    )


async def events(request: Request) -> Response:
    """The stream of the robots' snapshots (/events), as server-sent events every UPDATE_EVERY_S
    seconds until the server stops."""
    state = request.app.state

    async def stream() -> AsyncIterator[bytes]:
        yield f"retry: {RETRY_MS}\n\n".encode()
        while True:
            _, encoded = await state.snapshots.current()
            yield b"data: " + encoded + b"\n\n"
            if await state.closing.wait(UPDATE_EVERY_S):
                return

    return StreamingResponse(
        stream(), media_type="text/event-stream", headers={"cache-control": "no-store", "x-accel-buffering": "no"}
    )


async def robots_json(request: Request) -> Response:
    """The robots' snapshot as JSON (/robots.json)."""
    _, encoded = await request.app.state.snapshots.current()
    return Response(encoded, media_type="application/json")


async def healthz(request: Request) -> Response:
    """The health of the robots' recording (/healthz): status 200 and "ok: why" when it is good,
    else 503 and "not ok: why"."""
    snapshot, _ = await request.app.state.snapshots.current()
    ok, reason = snapshot["health"]["ok"], snapshot["health"]["reason"]
    return PlainTextResponse(f"{'ok' if ok else 'not ok'}: {reason}\n", status_code=200 if ok else 503)


def sessions(request: Request) -> Response:
    """The page of the file's sessions (/sessions), newest first, PAGE_SIZE to a page
    (`?page=N`); 400 for a page that is not a number."""
    wanted = request.query_params.get("page", "1")
    if not (wanted.isascii() and wanted.isdigit()) or len(wanted) > 9:
        raise HTTPException(400, f"a page is given by its number, not {wanted!r}")
    recordings: Recordings = request.app.state.recordings
    page = recordings.page(int(wanted))
    return _page(request, "sessions.html", section="sessions", page=page, path=recordings.path, ended=ended_text)


def _session_or_404(request: Request) -> dict[str, Any]:
    wanted = request.path_params["session_id"]
    recordings: Recordings = request.app.state.recordings
    if wanted.isascii() and wanted.isdigit() and len(wanted) < 19:
        session = recordings.session(int(wanted))
        if session is not None:
            return session
    raise HTTPException(404, f"There is no session {wanted} in {recordings.path}.")


def session_page(request: Request) -> Response:
    """The page of one session (/sessions/ID): its facts, its chart and the ways to export it;
    404 when there is no such session."""
    session = _session_or_404(request)
    recordings: Recordings = request.app.state.recordings
    sid = session["id"]
    path = shlex.quote(recordings.path)
    downloads = [(label, f"/sessions/{sid}/export.{fmt}") for fmt, label in EXPORT_FORMATS.items()]
    exports = [
        ("every sample of the session, as text", f"tamberlo show --db {path} {sid} --all"),
        ("the chart, as a PNG file", f"tamberlo show --db {path} {sid} --plot session-{sid}.png"),
        ("every sample, in any of the formats above", f"tamberlo export {sid} --db {path} -o session-{sid}.parquet"),
    ]
    return _page(
        request,
        "session.html",
        section="sessions",
        session=session,
        ended=ended_text(session),
        charts=charts_available(),
        exports=exports,
        downloads=downloads,
    )


# The formats a session can be downloaded in, as `tamberlo export` writes them; how many
# downloads are made at once by one server, and when a browser refused another may try again.
EXPORT_FORMATS = {"csv": "CSV", "jsonl": "JSON Lines", "parquet": "Parquet", "mcap": "MCAP"}
EXPORTS_AT_ONCE = 2
EXPORT_RETRY_S = 5


def export_download(request: Request) -> Response:
    """The session's samples as `tamberlo export` writes them, made into a file of its own (the
    recording is only read) that is sent and then removed; at most EXPORTS_AT_ONCE at a time."""
    session = _session_or_404(request)
    fmt = request.path_params["fmt"]
    if fmt not in EXPORT_FORMATS:
        raise HTTPException(404, f"There is no export format {fmt!r}: {', '.join(EXPORT_FORMATS)}.")
    exporting: threading.BoundedSemaphore = request.app.state.exporting
    if not exporting.acquire(blocking=False):
        return PlainTextResponse(
            f"{EXPORTS_AT_ONCE} exports are being made; try again in a moment\n",
            status_code=503,
            headers={"retry-after": str(EXPORT_RETRY_S)},
        )
    try:
        return _export(request, session, fmt, exporting)
    except BaseException:
        exporting.release()
        raise


def _export(request: Request, session: dict[str, Any], fmt: str, exporting: threading.BoundedSemaphore) -> Response:
    """The download of a session, `exporting` held until it has been sent."""
    from tamberlo import export

    store = request.app.state.recordings.store
    # The session as export lists its sessions, from what this request has read already.
    listed = {**session, "samples": sum(session["counts"].values())}
    folder = tempfile.mkdtemp(prefix="tamberlo-export-")
    name = f"session-{session['id']}.{fmt}"
    try:
        export.write_file(store, [listed], fmt, os.path.join(folder, name))
    except BaseException:
        shutil.rmtree(folder, ignore_errors=True)
        raise

    def done() -> None:
        shutil.rmtree(folder, ignore_errors=True)
        exporting.release()

    return FileResponse(os.path.join(folder, name), filename=name, background=BackgroundTask(done))


def chart(request: Request) -> Response:
    """The chart of one session as a PNG image (/sessions/ID/chart.png, narrower with
    `?size=narrow`); 404 when it has nothing to draw, 503 without matplotlib."""
    session = _session_or_404(request)
    if not charts_available():
        raise HTTPException(503, "Charts need matplotlib: pip install 'tamberlo[plot]'.")
    try:
        png = request.app.state.recordings.chart(session, narrow=request.query_params.get("size") == "narrow")
    except UserError as exc:  # a session without anything to draw
        raise HTTPException(404, f"{exc}.") from None
    return Response(png, media_type="image/png", headers={"cache-control": "no-cache"})


def ended_text(session: dict[str, Any]) -> str:
    """How a session ended, in a few words."""
    if session["error"]:
        return f"ended by: {session['error']}"
    if session["ended_at"] is None:
        return "not ended: still recording, or its recorder was cut off"
    return "stopped normally"


def _http_error(request: Request, exc: HTTPException) -> Response:
    titles = {400: "Not a valid address", 404: "Not found", 503: "Not available"}
    return _page(
        request,
        "error.html",
        status_code=exc.status_code,
        title=titles.get(exc.status_code, "Cannot show this"),
        message=exc.detail,
    )


def _unreadable(request: Request, exc: Exception) -> Response:
    path = request.app.state.recordings.path
    if isinstance(exc, UnusableFile):
        message = str(exc)
    else:
        message = f"{path} cannot be read: {exc}; nothing was written to it."
    return _page(request, "error.html", status_code=500, title="The recording file cannot be read", message=message)


# -- the application --------------------------------------------------------------------------


class Closing:
    """Set when the server stops, from any thread; the live streams end on it."""

    def __init__(self) -> None:
        self._event: asyncio.Event | None = None
        self._loop: asyncio.AbstractEventLoop | None = None
        self._set = threading.Event()

    def bind(self) -> None:
        """Bind to the running event loop, on which `wait` is awaited (when the application
        starts)."""
        self._loop = asyncio.get_running_loop()
        self._event = asyncio.Event()
        if self._set.is_set():
            self._event.set()

    def set(self) -> None:
        """Mark the server as stopping, from any thread, and wake what waits on it."""
        self._set.set()
        if self._loop is not None and self._event is not None:
            with contextlib.suppress(RuntimeError):  # the loop has ended
                self._loop.call_soon_threadsafe(self._event.set)

    async def wait(self, timeout: float) -> bool:
        """True once set; False after `timeout` seconds."""
        assert self._event is not None  # bound when the application started
        with contextlib.suppress(TimeoutError):
            await asyncio.wait_for(self._event.wait(), timeout)
        return self._event.is_set()


def create_app(
    source: RobotSource,
    recordings: Recordings,
    *,
    token: str | None,
    started: threading.Event | None = None,
    closing: Closing | None = None,
) -> Guard:
    """The view of `source`'s robots and of `recordings`' sessions; with `token`, only for
    requests that carry it. `started` is set once the application is ready to serve."""
    closing = closing or Closing()

    @contextlib.asynccontextmanager
    async def lifespan(app: Starlette) -> AsyncIterator[None]:
        closing.bind()
        if started is not None:
            started.set()
        yield

    handlers: dict[Any, Callable[..., Response]] = {
        HTTPException: _http_error,
        sqlite3.Error: _unreadable,
        UnusableFile: _unreadable,
    }
    app = Starlette(
        routes=[
            Route("/", overview),
            Route("/events", events),
            Route("/robots.json", robots_json),
            Route("/healthz", healthz),
            Route("/sessions", sessions),
            Route("/sessions/{session_id}", session_page),
            Route("/sessions/{session_id}/chart.png", chart),
            Route("/sessions/{session_id}/export.{fmt}", export_download),
            Mount("/static", app=StaticFiles(directory=HERE / "static"), name="static"),
        ],
        exception_handlers=handlers,
        lifespan=lifespan,
    )
    app.state.source = source
    app.state.recordings = recordings
    app.state.snapshots = Snapshots(source, max_age_s=0.9 * UPDATE_EVERY_S)
    app.state.exporting = threading.BoundedSemaphore(EXPORTS_AT_ONCE)
    app.state.closing = closing
    return Guard(app, token)
