"""The `tamberlo` command with the progress loop's wait set to a text, so that the progress
thread of every session dies on a TypeError at its first wait. Run by test_hostile_peers.py,
which holds the job to failing that robot.

    python progress_dies.py ARGUMENTS OF tamberlo ...
"""

import runpy
import sys

from tamberlo import service

service.PROGRESS_EVERY_S = "never"
sys.argv = ["tamberlo", *sys.argv[1:]]
runpy.run_module("tamberlo", run_name="__main__")
