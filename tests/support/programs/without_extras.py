"""Runs the `tamberlo` command as a plain install has it: the modules of the extras named in
the first argument ("export,web,plot", "all" for every one) cannot be imported.

    python without_extras.py EXTRAS [tamberlo arguments...]
"""

import sys

from tamberlo.extras import EXTRAS

names = list(EXTRAS) if sys.argv[1] == "all" else sys.argv[1].split(",")
blocked = {module for name in names for module in EXTRAS[name][1]}


class NotInstalled:
    """Finds none of the blocked modules, as if they had never been installed."""

    def find_spec(self, name, path=None, target=None):
        if name.partition(".")[0] in blocked:
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)
        return None


sys.meta_path.insert(0, NotInstalled())

from tamberlo.cli import main  # noqa: E402  (after the finder, as an install without the extras)

sys.exit(main(sys.argv[2:]))
