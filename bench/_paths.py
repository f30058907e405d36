"""Where a benchmark finds what it imports. Every benchmark script of bench/ imports this module
first, before anything of the checkout's: it makes the installed tamberlo importable or, when
there is none, the checkout's own src/ (for this process and, through PYTHONPATH, for the
processes it starts), and the suite's support package, tests/support (its fakes, peers, web
tools and leak cases).
"""

from __future__ import annotations

import importlib.util
import os
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
SRC = ROOT / "src"
TESTS = ROOT / "tests"

if importlib.util.find_spec("tamberlo") is None:
    sys.path.insert(0, str(SRC))
    os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [str(SRC), os.environ.get("PYTHONPATH")]))
if str(TESTS) not in sys.path:
    sys.path.insert(0, str(TESTS))
