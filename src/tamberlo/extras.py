"""The package's optional parts, each installed with an extra of its own: `export` (Parquet,
CSV, JSON Lines and MCAP files), `web` (the web view) and `plot` (the charts); `all` installs
every one. A plain install records, browses, checks and purges."""

from __future__ import annotations

import importlib.util

from tamberlo.texts import UserError

# Each extra: what it gives, and the modules it installs.
EXTRAS: dict[str, tuple[str, tuple[str, ...]]] = {
    "export": ("exporting", ("pyarrow", "adbc_driver_sqlite", "mcap", "numpy", "zstandard")),
    "web": ("the web view", ("starlette", "uvicorn", "jinja2", "anyio")),
    "plot": ("drawing charts", ("matplotlib",)),
}


class MissingExtra(UserError):
    """A command needs an extra that is not installed (exit status 2, as for a usage error)."""


def missing(extra: str) -> list[str]:
    """The modules of `extra` that cannot be imported."""
    gone = []
    for module in EXTRAS[extra][1]:
        try:
            found = importlib.util.find_spec(module) is not None
        except (ImportError, ValueError):
            found = False
        if not found:
            gone.append(module)
    return gone


def available(extra: str) -> bool:
    """Whether every module of `extra` is installed."""
    return not missing(extra)


def need(extra: str) -> None:
    """Raise MissingExtra, naming the extra to install, unless `extra` is installed."""
    gone = missing(extra)
    if gone:
        what = EXTRAS[extra][0]
        raise MissingExtra(f"{what} needs {' and '.join(gone)}, not installed here: pip install 'tamberlo[{extra}]'")
