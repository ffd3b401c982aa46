"""`python -m mirvok_radar ARGS...` runs the mirvok-radar command line."""
import sys

from . import _native


def main() -> int:
    cli = getattr(_native, "_cli", None)
    if cli is None:
        sys.stderr.write("mirvok-radar: the command line is not part of this build yet\n")
        return 3
    return int(cli(sys.argv[1:]))


if __name__ == "__main__":
    sys.exit(main())
