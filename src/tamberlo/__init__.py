"""tamberlo: a recording service for one networked household robot."""

from tamberlo.facts import version as _version

__version__: str = _version()
