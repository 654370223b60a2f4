"""Command-line tools for a database that refuses to open.

    python -m vellox check PATH             verify every file; exit status 1 when any is
                                            damaged or missing
    python -m vellox recover PATH NEW_PATH  write every record that still verifies into a
                                            new database, and list what was left out

Neither tool changes the database it reads. PATH is what was given to ``vellox.open``.
"""

import argparse
import sys

from vellox import _vellox


def _print_files(files):
    width = max((len(state) for _, state, _ in files), default=0)
    for path, state, detail in files:
        print(f"{state:<{width}}  {path}" + (f": {detail}" if detail else ""))


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m vellox", description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)
    check = commands.add_parser("check", help="verify every file of a database")
    check.add_argument("path")
    recover = commands.add_parser("recover", help="copy what still verifies into a new database")
    recover.add_argument("path")
    recover.add_argument("new_path")
    args = parser.parse_args(argv)

    try:
        if args.command == "check":
            sound, files = _vellox._check(args.path)
            _print_files(files)
            print("sound" if sound else "damaged: `python -m vellox recover` salvages the rest")
            return 0 if sound else 1
        records, left_out, files = _vellox._recover(args.path, args.new_path)
        _print_files(files)
        print(f"recovered {records} records into {args.new_path}")
        for item in left_out:
            print(f"left out: {item}")
        return 0
    except (RuntimeError, ValueError) as error:
        print(f"error: {error}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
