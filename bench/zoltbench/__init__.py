"""zolt's benchmark, by concern; bench/run.py parses the arguments and calls
into it.  Each module imports only those above it in this list:

  common     sizes, formatting, the plain and markdown tables, log
  files      the files converted (kinds, random data, written in pieces),
             bijective base 256 for checking outputs, the output checks
  runner     Runner (one timed run through zolt_bench_measure: wall, CPU,
             peak resident set, minor page faults), Job, the jobs of one file (or of c and d
             alone at a --big-convert-sizes size) and their interleaved rounds
  table      the main table's rows (each mode against its baseline, × bare
             GMP, × zolt on 1 CPU), the growth per doubling, the big
             conversions' table
  record     the record (docs/benchmarks.json): read, save, the machine, the
             commit and load, and the comparison with the previous record
  products   the product rows (zolt_bench_products), the FLINT version
  profile    the tree level by level (zolt_bench_radix_profile): thread s
             held, CPU s working, busy
  roof       the memory roof (zolt_bench_roof) and the product's passes
             against it
  sizes      the size table: c and d alone from 1 byte to 1 MiB against bare
             GMP, 1 CPU and all, times, page faults and peak side by side
  targets    the targets, a table of them, each against its bound
  plot       the SVG plot: time against size, and × bare GMP against size
  document   docs/benchmarks.md: the generated part, the record's sections as
             blocks, the hand-written notes kept
  sweep      --sweep, the engine's thresholds
  figures    the memory plan's figures header (src/program/memory_figures.h):
             written from the memory profile's rows, read back
  memory     --memory-profile (which writes the figures), --memory-check
             and --memory-limit
  runs       the full run, --products/--roof/--profile/--size-table alone,
             and the report
"""
