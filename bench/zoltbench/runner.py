"""Running: the timed commands of one file, in interleaved rounds."""

import shutil
import statistics
import subprocess
from pathlib import Path

from .common import fmt_time, log, size_label
from .files import COUNT20, bytes_of, make_data, same_bytes, same_file, value_of, write_random


def portable_build(build):
    """The build of zolt with the portable transform kernels alone, beside build."""
    return build.parent / (build.name + "-portable")


class Runner:
    def __init__(self, build, cpu, pair, reps, verbose):
        self.build = build
        self.measure = build / "bench" / "zolt_bench_measure"
        self.zolt = build / "zolt"
        # zolt built with the portable transform kernels alone (ZOLT_AVX2 off).
        self.zolt_portable = portable_build(build) / "zolt"
        self.gmp = build / "bench" / "zolt_bench_gmp"
        self.model = build / "bench" / "zolt_bench_model"
        self.cpu = cpu
        self.pair = pair
        self.reps = reps
        self.verbose = verbose

    def run_once(self, argv, cpus, cwd, stdout):
        cmd = [str(self.measure)]
        if cpus:
            cmd += ["--cpus", cpus]
        if cwd:
            cmd += ["--cwd", str(cwd)]
        if stdout:
            cmd += ["--stdout", str(stdout)]
        cmd += ["--", *map(str, argv)]
        out = subprocess.run(cmd, check=True, capture_output=True, text=True)
        wall, user, system, rss, faults, status = out.stdout.split()
        if int(status) != 0:
            raise RuntimeError(f"{' '.join(map(str, argv))} ended with status {status}:\n{out.stderr}")
        return float(wall), float(user) + float(system), int(rss), int(faults)


class Job:
    """One command of a round: its series name, how to run it, how to check it."""

    def __init__(self, name, argv, cpus=None, cwd=None, stdout=None, check=None, writes=(), reps=None):
        self.name, self.argv, self.cpus, self.cwd, self.stdout, self.check = (
            name, argv, cpus, cwd, stdout, check)
        self.reps = reps  # runs of this job, if fewer than the round's
        # Removed before each run, untimed: no run pays for freeing the
        # previous run's output when it truncates or replaces it.
        self.writes = [Path(w) for w in writes] + ([Path(stdout)] if stdout else [])
        self.walls, self.cpu_times, self.rss, self.faults = [], [], [], []

    def summary(self):
        return {
            "wall": statistics.median(self.walls),
            "min": min(self.walls),
            "max": max(self.walls),
            "cpu": statistics.median(self.cpu_times),
            "rss": statistics.median(self.rss),
            "faults": statistics.median(self.faults),
            "runs": len(self.walls),
        }


def jobs_for(r, kind, size, data_dir, opts):
    """The commands of one file's rounds, in the order they run in a round."""
    base = data_dir / f"{kind}-{size}"
    base.mkdir()
    inp = base / "input"
    make_data(inp, kind, size, opts.seed)
    data = inp.read_bytes()
    value = value_of(data)
    one = r.cpu
    jobs = []

    def add(name, argv, **kw):
        jobs.append(Job(name, argv, **kw))

    # The I/O floor, and the modes with a short count.
    add("cat", ["cat", inp], cpus=one, stdout=base / "cat.out",
        check=lambda: same_bytes(base / "cat.out", data, "cat"))
    model_here = size <= opts.model_max
    for word, delta in (("c100", -100), ("d100", 100), ("c" + COUNT20, -int(COUNT20)),
                        ("d" + COUNT20, int(COUNT20))):
        short = word[0] + ("100" if word[1:] == "100" else "20")
        expected = lambda delta=delta: bytes_of(value + delta)
        out = base / f"zolt-{short}.out"
        add(f"zolt {short}", [r.zolt, word, inp, out], cpus=one, cwd=base, writes=[out],
            check=lambda out=out, e=expected, s=short: same_bytes(out, e(), f"zolt {s}"))
        if model_here:
            mout = base / f"model-{short}.out"
            add(f"model {short}", [r.model, word, inp, mout], cpus=one, cwd=base, writes=[mout],
                check=lambda mout=mout, out=out, s=short: same_file(mout, out, f"model {s}"))

    # The conversions past --convert-max: zolt alone on every CPU, fewer
    # runs; the round trip checks both (each conversion is one-to-one).
    if kind == "random" and getattr(opts, "convert_big", False):
        work = base / "c"
        work.mkdir()
        (base / "empty").write_bytes(b"")
        add("zolt c all", [r.zolt, "c", inp, base / "c.out"], cwd=work, reps=opts.big_convert_reps,
            writes=[base / "c.out", work / "zolt.count"])
        add("zolt d all", [r.zolt, "d", base / "empty", base / "d.out"], cwd=work, reps=opts.big_convert_reps,
            writes=[base / "d.out"], check=lambda: same_bytes(base / "d.out", data, "zolt d all"))

    # The conversions.
    if size <= (opts.convert_max if kind == "random" else opts.runs_convert_max):
        empty = base / "empty"
        empty.write_bytes(b"")
        c_dir, d_dir, m_dir = base / "c", base / "d", base / "model-c"
        for d in (c_dir, d_dir, m_dir):
            d.mkdir()
        count = d_dir / "zolt.count"  # written by the bare GMP program, read by every `d`
        add("gmp to-decimal", [r.gmp, "to-decimal", inp, count], cpus=one, writes=[count])
        c_rows = [("zolt c", one)]
        d_rows = [("zolt d", one)]
        if kind == "random" and not opts.no_parallel:
            c_rows += [("zolt c all", None), ("zolt c pair", r.pair)]
            d_rows += [("zolt d all", None), ("zolt d pair", r.pair)]
        for name, cpus in c_rows:
            add(name, [r.zolt, "c", inp, base / "c.out"], cpus=cpus, cwd=c_dir,
                writes=[base / "c.out", c_dir / "zolt.count"],
                check=lambda n=name: (same_file(c_dir / "zolt.count", count, n),
                                      same_bytes(base / "c.out", b"", n)))
        # The portable kernels on one CPU, as on a processor without AVX2
        # and FMA.
        if kind == "random" and size <= opts.portable_max:
            p_dir = base / "portable"
            p_dir.mkdir()
            add("zolt c portable", [r.zolt_portable, "c", inp, base / "c.out"], cpus=one, cwd=p_dir,
                writes=[base / "c.out", p_dir / "zolt.count"],
                check=lambda: (same_file(p_dir / "zolt.count", count, "zolt c portable"),
                               same_bytes(base / "c.out", b"", "zolt c portable")))
            add("zolt d portable", [r.zolt_portable, "d", empty, base / "d.out"], cpus=one, cwd=d_dir,
                writes=[base / "d.out"],
                check=lambda: same_bytes(base / "d.out", data, "zolt d portable"))
        if model_here:
            add("model c", [r.model, "c", inp, base / "model-c.out"], cpus=one, cwd=m_dir,
                writes=[base / "model-c.out", m_dir / "zolt.count"],
                check=lambda: same_file(m_dir / "zolt.count", count, "model c"))
        add("gmp to-bytes", [r.gmp, "to-bytes", count, base / "gmp.out"], cpus=one,
            writes=[base / "gmp.out"],
            check=lambda: same_bytes(base / "gmp.out", data, "gmp to-bytes"))
        for name, cpus in d_rows:
            add(name, [r.zolt, "d", empty, base / "d.out"], cpus=cpus, cwd=d_dir,
                writes=[base / "d.out"],
                check=lambda n=name: same_bytes(base / "d.out", data, n))
        if model_here:
            add("model d", [r.model, "d", empty, base / "model-d.out"], cpus=one, cwd=d_dir,
                writes=[base / "model-d.out"],
                check=lambda: same_bytes(base / "model-d.out", data, "model d"))
    return base, jobs


# The decimal digits of an n-byte file's count: about n 8 log10(2).
DIGITS_PER_BYTE = 2.41


def big_conversion_jobs(r, kind, size, data_dir, opts):
    """c and d alone on every CPU only, on a random file of a size beyond the
    others' (--big-convert-sizes): nothing of the file is held here, the
    round trip is compared on disk, and it checks both conversions (each is
    one-to-one)."""
    need = int(size * (2 + DIGITS_PER_BYTE)) + 64 * 1024 * 1024  # the file, its count, d's output
    free = shutil.disk_usage(data_dir).free
    if free < need:
        raise RuntimeError(f"{size_label(size)} needs about {need / 2**30:.1f} GiB in {data_dir}, "
                           f"which has {free / 2**30:.1f} GiB free (--data-dir)")
    base = data_dir / f"{kind}-{size}"
    base.mkdir()
    inp = base / "input"
    write_random(inp, size, opts.seed)
    work = base / "c"
    work.mkdir()
    empty = base / "empty"
    empty.write_bytes(b"")
    reps = opts.big_convert_reps
    return base, [
        Job("zolt c all", [r.zolt, "c", inp, base / "c.out"], cwd=work, reps=reps,
            writes=[base / "c.out", work / "zolt.count"]),
        Job("zolt d all", [r.zolt, "d", empty, base / "d.out"], cwd=work, reps=reps, writes=[base / "d.out"],
            check=lambda: same_file(base / "d.out", inp, "zolt d all")),
    ]


def measure_file(r, kind, size, data_dir, opts, results, make_jobs=jobs_for):
    base, jobs = make_jobs(r, kind, size, data_dir, opts)
    # Rounds of --reps, or as many as the jobs' own when all have theirs.
    rounds = r.reps if any(job.reps is None for job in jobs) else max(job.reps for job in jobs)
    log(f"== {kind} {size_label(size)}: {len(jobs)} commands x {rounds} runs")
    try:
        for rep in range(rounds):
            for job in jobs:
                if job.reps is not None and rep >= job.reps:
                    continue
                for w in job.writes:
                    w.unlink(missing_ok=True)
                wall, cpu, rss, faults = r.run_once(job.argv, job.cpus, job.cwd, job.stdout)
                job.walls.append(wall)
                job.cpu_times.append(cpu)
                job.rss.append(rss)
                job.faults.append(faults)
                if r.verbose or wall > 5:
                    log(f"   {job.name:16} run {rep + 1}: {fmt_time(wall)}, {rss / 1024:.1f} MiB")
                if rep == 0 and job.check:
                    job.check()
    finally:
        shutil.rmtree(base)
    for job in jobs:
        results[(kind, size, job.name)] = job.summary()
