"""`python -m tamberlo`: the same command as the `tamberlo` console script."""

import sys

from tamberlo.cli import main

sys.exit(main())
