"""usage: bench/peer_headline.py --help   (a module that the peer scripts import)

The one line in which every peer script states the numbers it computed, for
bench/peer_check.py to compare with the library's: `headline: {"key": number, ...}` (JSON,
keys as the library's result names them). Standard library only.
"""
import json
import sys

PREFIX = "headline: "


def print_headline(numbers):
    print(PREFIX + json.dumps({key: float(value) for key, value in numbers.items()}, sort_keys=True))


def parse_headline(output):
    """The numbers of the last headline line of a peer's output; ValueError when it has none."""
    lines = [line for line in output.splitlines() if line.startswith(PREFIX)]
    if not lines:
        raise ValueError("no headline line in the peer's output")
    return json.loads(lines[-1][len(PREFIX):])


if __name__ == "__main__":
    print(__doc__.strip())
    sys.exit(0)
