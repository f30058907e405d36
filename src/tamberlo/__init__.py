"""tamberlo: a recording service for one networked household robot."""

from tamberlo.facts import version as _version

__version__: str  # the installed package's version, looked up when first asked


def __getattr__(name: str) -> str:
    # The version is looked up when asked for, not when the package loads: the package
    # metadata reader costs every command a noticeable part of its start.
    if name == "__version__":
        return _version()
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
