"""The record of a run (docs/benchmarks.json): where and when it ran, and the
comparison with the record it replaces."""

import datetime
import json
import os
import re
import subprocess
from pathlib import Path

from .common import MIB, ROOT, usable_threads
from .table import ROWS


def read_record(path):
    try:
        return json.loads(Path(path).read_text())
    except (OSError, ValueError):
        return None


def save_record(run, path):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(run, indent=1) + "\n")


def now_utc():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")


def stamp(command):
    """When, where and by what a section of the record was measured."""
    return {"command": command, "started": now_utc(), "commit": git_commit(), "load_start": loadavg()}


# The machine

def first_line(cmd):
    try:
        return subprocess.run(cmd, capture_output=True, text=True, check=True).stdout.splitlines()[0]
    except (OSError, subprocess.CalledProcessError, IndexError):
        return "unknown"


def machine(r, data_dir):
    info = {}
    lscpu = {}
    try:
        for line in subprocess.run(["lscpu"], capture_output=True, text=True).stdout.splitlines():
            k, _, v = line.partition(":")
            lscpu[k.strip()] = v.strip()
    except OSError:
        pass
    cpu = lscpu.get("Model name") or "unknown"
    extra = [f"family {lscpu['CPU family']}, model {lscpu['Model']}"] if "CPU family" in lscpu else []
    if "Hypervisor vendor" in lscpu:
        extra.append(f"{lscpu['Hypervisor vendor']} guest")
    info["CPU"] = cpu + (f" ({', '.join(extra)})" if extra else "")
    info["CPUs"] = (f"{os.cpu_count()} online, {usable_threads()} usable by the benchmark: all-CPU rows, "
                    f"products and profile on {usable_threads()}; single-threaded rows on CPU {r.cpu}, "
                    f"two-CPU rows on {r.pair}")
    try:
        kb = int(re.search(r"MemTotal:\s+(\d+)", Path("/proc/meminfo").read_text()).group(1))
        info["Memory"] = f"{kb / 1024 / 1024:.1f} GiB"
    except (OSError, AttributeError):
        pass
    osname = "Linux"
    try:
        osname = re.search(r'PRETTY_NAME="([^"]*)"', Path("/etc/os-release").read_text()).group(1)
    except (OSError, AttributeError):
        pass
    info["System"] = f"{osname}, kernel {os.uname().release}"
    compiler = "unknown"
    try:
        cache = (r.build / "CMakeCache.txt").read_text()
        cxx = re.search(r"^CMAKE_CXX_COMPILER:\w+=(.*)$", cache, re.M).group(1)
        compiler = first_line([cxx, "--version"])
    except (OSError, AttributeError):
        pass
    info["Compiler"] = compiler + ", Release (-O3 -DNDEBUG)"
    info["GMP"] = first_line([str(r.gmp), "version"])
    fstype = first_line(["findmnt", "-n", "-o", "FSTYPE", "--target", str(data_dir)])
    info["Data directory"] = f"{data_dir.parent} ({fstype})"
    return info


def git_commit():
    head = first_line(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"])
    dirty = subprocess.run(["git", "-C", str(ROOT), "status", "--porcelain", "--untracked-files=no"],
                           capture_output=True, text=True).stdout.strip()
    return head + (" with uncommitted changes" if dirty else "")


def loadavg():
    try:
        return " ".join(Path("/proc/loadavg").read_text().split()[:3])
    except OSError:
        return "unknown"


# Against the previous record: the rows from 1 to 16 MiB, each as its time
# over its baseline's in the same run (cat for the short counts, bare GMP
# for the conversions), so that two runs on a machine busy in different ways
# still compare.

PREVIOUS_SIZES = [MIB, 4 * MIB, 16 * MIB]
SLOWER = 1.10  # a row counts as slower above this factor: the runs' noise


def previous_subset(record):
    """What the comparison needs of an earlier record, or None."""
    if not record or not record.get("results"):
        return None
    keep = {s for row in ROWS for s in (row[1], row[2])}
    return {"command": record.get("command"), "started": record.get("started"), "commit": record.get("commit"),
            "results": [x for x in record["results"] if x["size"] in PREVIOUS_SIZES and x["series"] in keep]}


def previous_rows(results, previous, kinds, modes):
    """[(kind, size, label, before, now, now ÷ before)] of the rows with
    labels in modes that both runs measured; before and now are time ÷
    baseline."""
    old = {(x["kind"], x["size"], x["series"]): x for x in previous["results"]}
    out = []
    for kind in kinds:
        for size in PREVIOUS_SIZES:
            for label, series, base, _, _ in ROWS:
                if label not in modes:
                    continue
                z, b = results.get((kind, size, series)), results.get((kind, size, base))
                oz, ob = old.get((kind, size, series)), old.get((kind, size, base))
                if z and b and oz and ob:
                    now, before = z["wall"] / b["wall"], oz["wall"] / ob["wall"]
                    out.append((kind, size, label, before, now, now / before))
    return out


SHORT_MODES = [row[0] for row in ROWS if row[2] == "cat"]
CONVERSION_MODES = [row[0] for row in ROWS if row[2] != "cat"]
