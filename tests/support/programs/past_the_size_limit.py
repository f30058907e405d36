"""The `tamberlo` command with SIGXFSZ ignored, so that writing past the file-size limit of the
process fails the write (an I/O error to SQLite) instead of ending the process. Run by
test_disk_full.py, which lowers the limit while a recording runs.

    python past_the_size_limit.py ARGUMENTS OF tamberlo ...
"""

import signal
import sys

from tamberlo.cli import main

signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
sys.exit(main(sys.argv[1:]))
