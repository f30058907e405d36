"""Peers of the robot link for the tests, on loopback: a robot that signs links in with its key
and then sends exactly what the test says, and the hostile or broken peers a recorder must
withstand (one that stands between a link and a real robot, one that trickles, one that sends
lines without end)."""

from __future__ import annotations

import json
import secrets
import socket
import threading
import time

from tamberlo import wire
from tamberlo.sim import close_socket

JOIN_S = 5.0


def _listener() -> socket.socket:
    sock = socket.create_server(("127.0.0.1", 0))
    sock.settimeout(0.2)
    return sock


class _Peer:
    """A loopback listener serving each connection on a thread of its own until `close()`."""

    name = "peer"

    def __init__(self) -> None:
        self._listener = _listener()
        self.port = self._listener.getsockname()[1]
        self.address = ("127.0.0.1", self.port)
        self.connections = 0
        self._closing = threading.Event()
        self._socks: list[socket.socket] = []
        self._threads: list[threading.Thread] = []
        self._lock = threading.Lock()
        self._spawn(self._accept)

    def __enter__(self):
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def _spawn(self, target, *args) -> None:
        thread = threading.Thread(target=target, args=args, name=f"test-{self.name}", daemon=True)
        with self._lock:
            self._threads.append(thread)
        thread.start()

    def _accept(self) -> None:
        while not self._closing.is_set():
            try:
                conn, _ = self._listener.accept()
            except TimeoutError:
                continue
            except OSError:
                return
            conn.settimeout(None)
            with self._lock:
                self.connections += 1
                self._socks.append(conn)
            self._spawn(self._serve_safely, conn)

    def _serve_safely(self, conn: socket.socket) -> None:
        try:
            self.serve(conn)
        except (OSError, ValueError):
            pass
        finally:
            close_socket(conn)

    def serve(self, conn: socket.socket) -> None:
        raise NotImplementedError

    def close(self) -> None:
        self._closing.set()
        self._listener.close()
        with self._lock:
            socks, threads = list(self._socks), list(self._threads)
        for sock in socks:
            close_socket(sock)
        for thread in threads:
            thread.join(JOIN_S)
        assert not [t for t in threads if t.is_alive()], f"the {self.name} did not stop"


class _Link:
    """One link signed in to a ScriptedRobot."""

    def __init__(self, conn: socket.socket, sealer: wire.Sealer) -> None:
        self.conn = conn
        self.sealer = sealer
        self.lock = threading.Lock()

    def send_sealed(self, content: bytes) -> None:
        with self.lock:
            self.conn.sendall(self.sealer.seal(content))

    def send_raw(self, data: bytes) -> None:
        with self.lock:
            self.conn.sendall(data)


class ScriptedRobot(_Peer):
    """A robot that signs links in with its key (or proves it wrongly, with `bad_proof`) and
    then sends what the test says: `push`, `send_sealed` (any content, sealed as the protocol
    says), `send_raw` (bytes as they are). It answers each request with an echo of its op and
    keeps the requests (`requests`) and every byte it was sent (`received`). With `flood`, it
    pushes that many bytes of data a frame to every link, as fast as the link takes them; with
    `deaf`, it reads nothing after the sign-in."""

    name = "scripted-robot"

    def __init__(
        self,
        serial: str = "SCRIPTED1",
        *,
        key: str | None = None,
        bad_proof: bool = False,
        flood: int | None = None,
        deaf: bool = False,
    ) -> None:
        self.serial = serial
        self.deaf = deaf
        self.key = key if key is not None else secrets.token_urlsafe(16)
        self.bad_proof = bad_proof
        self.flood = flood
        self.received = bytearray()
        self.requests: list[dict] = []
        self.links: list[_Link] = []
        self.signed_in = threading.Event()
        self.flooded = 0  # frames pushed by the flood
        super().__init__()

    @property
    def link(self) -> _Link:
        assert self.signed_in.wait(JOIN_S), "no link signed in"
        return self.links[-1]

    def push(self, name: str, data: dict) -> None:
        self.link.send_sealed(wire.push_frame(name, data))

    def send_sealed(self, content: bytes) -> None:
        self.link.send_sealed(content)

    def send_raw(self, data: bytes) -> None:
        self.link.send_raw(data)

    def hang_up(self) -> None:
        self.link.conn.shutdown(socket.SHUT_RDWR)

    def serve(self, conn: socket.socket) -> None:
        key = wire.key_bytes(self.key)
        reader = wire.Wire(conn)
        robot_nonce = wire.new_nonce()
        conn.sendall(wire.encode_line({"protocol": wire.PROTOCOL, "nonce": robot_nonce}))
        frame = reader.read_line(time.monotonic() + 10.0, 10.0)
        if frame is None:
            return
        self.received += wire.encode_line(frame)
        link_nonce, stream = frame["nonce"], frame.get("stream") is True
        assert wire.proves(frame["proof"], key, "link", self.serial, robot_nonce, link_nonce, stream)
        proof = "0" * 64 if self.bad_proof else wire.proof(key, "robot", self.serial, robot_nonce, link_nonce, stream)
        conn.sendall(wire.encode_line({"ok": True, "proof": proof, "streaming": stream}))
        incoming, outgoing = wire.session_keys(key, self.serial, robot_nonce, link_nonce)
        reader.open_with(incoming)
        conn.settimeout(None)  # a quiet link is no reason to hang up
        link = _Link(conn, wire.Sealer(outgoing))
        self.links.append(link)
        self.signed_in.set()
        if self.flood:
            self._spawn(self._flood, link)
        if self.deaf:
            self._closing.wait()
            return
        while (content := reader.read_frame()) is not None:
            self.received += content
            request = json.loads(content)
            self.requests.append(request)
            link.send_sealed(json.dumps({"id": request["id"], "ok": True, "data": {"echo": request["op"]}}).encode())

    def _flood(self, link: _Link) -> None:
        pad = "x" * (self.flood or 0)
        try:
            while not self._closing.is_set():
                link.send_sealed(wire.push_frame("DeviceMSG", {"n": self.flooded, "pad": pad}))
                self.flooded += 1
        except OSError:
            pass


class Relay(_Peer):
    """Stands between links and the robot at `target`: each link it takes gets a connection of
    its own to the robot, and what passes, line by line in the sign-in and frame by frame after
    it, goes through `meddle(direction, n, unit, pair)`, which returns the units to pass on in
    its place ("up": from the link to the robot, "down": back; `n` counts the units of that
    direction). Without `meddle`, everything passes untouched. `pairs` holds each link's
    (link socket, robot socket, units seen by direction)."""

    name = "relay"
    SIGN_IN_LINES = {"up": 1, "down": 2}

    def __init__(self, target: tuple[str, int], meddle=None) -> None:
        self.target = target
        self.meddle = meddle or (lambda direction, n, unit, pair: [unit])
        self.pairs: list[Pair] = []
        super().__init__()

    def serve(self, conn: socket.socket) -> None:
        robot = socket.create_connection(self.target, timeout=5.0)
        robot.settimeout(None)
        pair = Pair(conn, robot)
        with self._lock:
            self._socks.append(robot)
            self.pairs.append(pair)
        self._spawn(self._pump, pair, "down", robot, conn)
        self._pump(pair, "up", conn, robot)

    def _pump(self, pair: Pair, direction: str, source: socket.socket, sink: socket.socket) -> None:
        buf = bytearray()
        lines = self.SIGN_IN_LINES[direction]
        try:
            while chunk := source.recv(65536):
                buf += chunk
                while unit := _next_unit(buf, lines > len(pair.seen[direction])):
                    pair.seen[direction].append(unit)
                    for out in self.meddle(direction, len(pair.seen[direction]) - 1, unit, pair):
                        pair.send(direction, out)
        except OSError:
            pass
        finally:
            close_socket(sink)


class Pair:
    """A link's socket and the relay's socket to the robot, with what passed each way."""

    def __init__(self, link: socket.socket, robot: socket.socket) -> None:
        self.link = link
        self.robot = robot
        self.seen: dict[str, list[bytes]] = {"up": [], "down": []}
        self._locks = {"up": threading.Lock(), "down": threading.Lock()}

    def send(self, direction: str, data: bytes) -> None:
        """Send `data` on to the robot ("up") or back to the link ("down")."""
        with self._locks[direction]:
            (self.robot if direction == "up" else self.link).sendall(data)


def _next_unit(buf: bytearray, line: bool) -> bytes | None:
    """The next whole sign-in line (with its line break) or sealed frame (with its length), taken
    from the front of `buf`; None until one has arrived."""
    if line:
        end = buf.find(b"\n")
        size = end + 1 if end >= 0 else 0
    else:
        size = 4 + int.from_bytes(buf[:4], "big") if len(buf) >= 4 else 0
    if not size or len(buf) < size:
        return None
    unit = bytes(buf[:size])
    del buf[:size]
    return unit


class StandIn(_Peer):
    """Poses as the robot to the links it takes and as a link to the robot at `target`: it hands
    the robot's nonce on or a nonce of its own (`own_nonce`), hands the link's sign-in on to the
    robot, and tells the link the robot's answer, or with `reflect` the link's own proof as the
    robot's. What came back from the robot is kept in `answers`; `then` is what it sends the
    robot after the sign-in, as a plain line."""

    name = "stand-in"

    def __init__(
        self, target: tuple[str, int], *, own_nonce: bool = False, reflect: bool = False, then: dict | None = None
    ) -> None:
        self.target = target
        self.own_nonce = own_nonce
        self.reflect = reflect
        self.then = then
        self.answers: list[bytes] = []
        self.robot_closed = threading.Event()
        super().__init__()

    def serve(self, conn: socket.socket) -> None:
        robot = socket.create_connection(self.target, timeout=5.0)
        with self._lock:
            self._socks.append(robot)
        from_robot, from_link = wire.Wire(robot), wire.Wire(conn)
        deadline = time.monotonic() + 10.0
        hello = from_robot.read_line(deadline, 5.0)
        if self.own_nonce:
            hello = {**hello, "nonce": wire.new_nonce()}
        conn.sendall(wire.encode_line(hello))
        sign_in = from_link.read_line(deadline, 5.0)
        if self.reflect:
            conn.sendall(
                wire.encode_line({"ok": True, "streaming": sign_in.get("stream") is True, "proof": sign_in["proof"]})
            )
            return
        robot.sendall(wire.encode_line(sign_in))
        answer = from_robot.read_line(deadline, 5.0)
        self.answers.append(wire.encode_line(answer))
        conn.sendall(wire.encode_line(answer))
        if self.then is not None:
            robot.sendall(wire.encode_line(self.then))
        robot.settimeout(5.0)
        try:
            while chunk := robot.recv(65536):
                self.answers.append(chunk)
        except OSError:
            pass
        self.robot_closed.set()


class Trickler(_Peer):
    """Takes the link and sends it a byte every `every_s`, never a whole line."""

    name = "trickler"

    def __init__(self, every_s: float = 2.0) -> None:
        self.every_s = every_s
        super().__init__()

    def serve(self, conn: socket.socket) -> None:
        while not self._closing.wait(self.every_s):
            conn.sendall(b" ")


class EndlessLines(_Peer):
    """Takes the link and sends it "1" lines without end."""

    name = "endless-lines"

    def serve(self, conn: socket.socket) -> None:
        chunk = b"1\n" * 4096
        while not self._closing.is_set():
            conn.sendall(chunk)
