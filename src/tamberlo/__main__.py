"""`python -m tamberlo`: the same command as the `tamberlo` console script."""

import sys

from tamberlo.cli import main

if __name__ == "__main__":
    sys.exit(main())
