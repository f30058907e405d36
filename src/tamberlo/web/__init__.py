"""The web view of the robots and their recordings: `start_server` serves it on a thread for a
source of robot state (a `RobotSource`: a recording file's `FileSource`, or a recording job's
own), read-only, on loopback unless told otherwise and then only with an access token."""

from tamberlo.web.server import DEFAULT_HOST, DEFAULT_PORT, WebServer, start_server
from tamberlo.web.source import FileSource, RobotSource, RobotView, live_view, recorded_health

__all__ = [
    "DEFAULT_HOST",
    "DEFAULT_PORT",
    "FileSource",
    "RobotSource",
    "RobotView",
    "WebServer",
    "live_view",
    "recorded_health",
    "start_server",
]
