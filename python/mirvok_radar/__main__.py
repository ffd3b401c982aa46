"""`python -m mirvok_radar ARGS...` (and the `mirvok-radar` console script) runs the command line."""
import signal
import sys

from . import _native


def main() -> int:
    # The command writes to descriptor 1 itself: what Python buffered must go out first.
    sys.stdout.flush()
    # Python's own SIGINT handler only sets a flag and interrupted system calls are retried, so
    # Ctrl+C would never end a long read or the server; the default action ends the process.
    # Output files are replaced atomically, so nothing partial is left under a target's name.
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    return int(_native._cli(sys.argv[1:]))


if __name__ == "__main__":
    sys.exit(main())
