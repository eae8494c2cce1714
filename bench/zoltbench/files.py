"""The files the benchmark converts, and the checks of the outputs."""

import random
from pathlib import Path

from .common import MIB


# A count of 20 decimal digits: one short enough to touch only the last
# bytes of the file, long enough to need more than one byte of its own.
COUNT20 = "12345678901234567890"

KINDS = {
    "random": "random bytes",
    "00": "all 0x00 (a borrow runs through the whole file)",
    "FF": "all 0xFF (a carry runs through the whole file)",
    "random+00": "random bytes ending in a run of 0x00, 25/32 of the file (200 MiB of 256 MiB)",
    "random+FF": "random bytes ending in a run of 0xFF, 25/32 of the file (200 MiB of 256 MiB)",
    "hole": "all 0x00 as one hole: a sparse file with no data on disk",
}

# The share of the file that the run at the end of random+00 and random+FF
# takes: 200 MiB of 256 MiB.
RUN_SHARE = (25, 32)


# Bijective base 256, for checking outputs without trusting any program under
# test: linear-time big-integer work only (no decimal conversion).

def ones(n):
    return ((1 << (8 * n)) - 1) // 255


def value_of(data):
    return int.from_bytes(data, "big") + ones(len(data))


def bytes_of(value):
    n = (value.bit_length() + 7) // 8
    if value < ones(n):
        n -= 1
    return (value - ones(n)).to_bytes(n, "big")


def same_bytes(path, expected, what):
    got = Path(path).read_bytes()
    if got != expected:
        raise RuntimeError(f"wrong output from {what}: {path} ({len(got)} bytes, "
                           f"expected {len(expected)})")


def same_file(path, other, what):
    """Compares in pieces: the files may be larger than this process should hold."""
    got, expected = Path(path).stat().st_size, Path(other).stat().st_size
    same = got == expected
    with open(path, "rb") as a, open(other, "rb") as b:
        while same:
            x, y = a.read(16 * MIB), b.read(16 * MIB)
            same = x == y
            if not x:
                break
    if not same:
        raise RuntimeError(f"wrong output from {what}: {path} ({got} bytes, expected {expected})")


def random_pieces(size, seed):
    rng = random.Random(f"{seed}:{size}")
    chunk = 16 * MIB  # randbytes takes at most 2^31 bits at once
    return (rng.randbytes(min(chunk, size - i)) for i in range(0, size, chunk))


def random_data(size, seed):
    return b"".join(random_pieces(size, seed))


def write_random(path, size, seed):
    """The random file of make_data, written in pieces."""
    with open(path, "wb") as f:
        for piece in random_pieces(size, seed):
            f.write(piece)


def make_data(path, kind, size, seed):
    if kind == "hole":
        with open(path, "wb") as f:
            f.truncate(size)
        return
    if kind == "random":
        data = random_data(size, seed)
    elif kind in ("random+00", "random+FF"):
        run = size * RUN_SHARE[0] // RUN_SHARE[1]
        data = random_data(size - run, seed) + (b"\0" if kind == "random+00" else b"\xff") * run
    elif kind == "00":
        data = bytes(size)
    else:
        data = b"\xff" * size
    path.write_bytes(data)
