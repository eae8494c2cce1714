// The streamed transform product: one prime's transform in memory, the
// other factor's and the result in the store.  See ntt_stream.h.
//
// The passes are those of a split transform (ntt_passes.cpp), on an array
// in memory: the operand's coefficients loaded into it row by row as they
// are read, the columns done in place through each thread's buffer, then
// the rows, then the columns back.  What they compute is what Passes
// computes, value for value.

#include "ntt_stream.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <vector>

#include "ntt_crt.h"
#include "ntt_kernels.h"
#include "ntt_passes.h"
#include "ntt_plan.h"
#include "ntt_primes.h"
#include "profile.h"
#include "workers.h"

namespace ntt {
namespace {

std::size_t ceil_div(std::size_t a, std::size_t b) { return (a + b - 1) / b; }

// A thread moves about this many values at a time: its batch of rows, its
// range of the CRT.
constexpr std::size_t kBatchValues = std::size_t{1} << 17;

unsigned threads_of(Workers* workers) { return workers ? workers->size() : 1; }

// Rows a thread takes at a time: about kBatchValues values, and few enough
// for every thread to take two batches.
std::size_t batch_rows(const Plan& plan, unsigned threads) {
  const std::size_t rows = plan.n / plan.cols;
  return std::clamp<std::size_t>(ceil_div(rows, 2 * std::size_t{threads}), 1,
                                 std::max<std::size_t>(1, kBatchValues / plan.cols));
}

// The CRT's ranges: the threads' share, up to kBatchValues coefficients
// (AccumulatedCrt's span, a multiple of its chunk).
std::size_t crt_span(const Plan& plan, unsigned threads) {
  const std::size_t end = plan.base == Base::decimal ? plan.reach : plan.length;
  return std::min(ceil_div(ceil_div(end, 4 * std::size_t{threads}), 4096) * 4096, kBatchValues);
}

// A thread's buffer: a batch of rows (of doubles, or of the words that hold
// their coefficients, a word more for a field cut at the end), or a range
// of r (its words, or its digits).
std::size_t buffer_values(const Plan& plan, unsigned threads) {
  return std::max(batch_rows(plan, threads) * plan.cols, crt_span(plan, threads)) + 2;
}

Plan plan_of(std::size_t na, std::size_t nb, std::size_t rn, Base base, const ProductOptions& options, unsigned threads,
             bool square) {
  Plan plan = make_plan(rn, nullptr, na, nullptr, nb, base, options, threads);
  plan.square = square;
  return plan;
}

// r's words (binary) or digits (decimal) that the CRT's ranges cover; the
// rest of r takes only their carries.
std::size_t covered(const Plan& plan) {
  if (plan.base == Base::decimal) return plan.reach;
  return std::min(plan.out, ceil_div(plan.length * static_cast<std::size_t>(plan.bits), 64));
}

// The CRT's result in the store, a range at a time in its thread's buffer.
class StoredTarget final : public CrtTarget {
 public:
  StoredTarget(StoredPart r, std::vector<IoBuffer>& buffers) : r_(r), buffers_(buffers) {}
  // r's earlier words read as zeros (a product that does not accumulate,
  // its first prime).
  bool fresh = false;

  std::uint64_t* open(std::size_t first, std::size_t count, unsigned thread) override {
    std::uint64_t* words = buffers_[thread].at<std::uint64_t>(*r_.array, r_.first + first);
    if (fresh) {
      std::memset(words, 0, 8 * count);
    } else {
      r_.array->read(r_.first + first, count, words);
    }
    return words;
  }
  void close(std::uint64_t* words, std::size_t first, std::size_t count, unsigned) override {
    r_.array->write(r_.first + first, count, words);
  }
  void add(std::size_t at, const std::uint64_t* v, std::size_t n, bool subtract) override {
    while (n > 0 && v[n - 1] == 0) --n;
    if (n == 0) return;
    ripple(at, n, [&](std::uint64_t* w, std::size_t len, bool first) -> bool {
      static const std::uint64_t one = 1;
      return add_words(w, len, 0, first ? v : &one, first ? n : 1, subtract) != 0;
    });
  }
  void carry(std::size_t at, std::int64_t c) override {
    if (c == 0) return;
    ripple(at, 1, [&](std::uint64_t* w, std::size_t len, bool) -> bool {
      c = carry_decimal(w, len, 0, c);
      return c != 0;
    });
  }

 private:
  // f(words, count, first) on r[at, ...) a piece at a time (the first at
  // least `least` words, as far as r goes), each read, changed and written
  // back, for as long as f says that a carry runs on past its piece.
  template <typename F>
  void ripple(std::size_t at, std::size_t least, F&& f) {
    constexpr std::size_t kPiece = 512;
    std::uint64_t piece[kPiece + 8];
    bool first = true;
    while (at < r_.size) {
      const std::size_t len = std::min(r_.size - at, std::max(kPiece, least));
      std::vector<std::uint64_t> large;
      std::uint64_t* w = piece;
      if (len > kPiece + 8) {
        large.resize(len);
        w = large.data();
      }
      r_.array->read(r_.first + at, len, w);
      const bool on = f(w, len, first);
      r_.array->write(r_.first + at, len, w);
      if (!on) return;
      first = false;
      at += len;
      least = 1;
    }
  }

  const StoredPart r_;
  std::vector<IoBuffer>& buffers_;
};

}  // namespace

bool streams(std::size_t na, std::size_t nb, Base base, const ProductOptions& options) {
  if (!one_transform(na, nb, base, options)) return false;
  const Plan plan = plan_of(std::max(na, nb), std::min(na, nb), na + nb, base, options, 1, false);
  return !plan.whole;
}

std::uint64_t streamed_bytes(std::size_t na, std::size_t nb, Base base, unsigned threads,
                             const ProductOptions& options) {
  const Plan plan = plan_of(std::max(na, nb), std::min(na, nb), na + nb, base, options, threads, false);
  const std::uint64_t per_thread =
      8 * (std::max(plan.rows * plan.group, plan.cols) + buffer_values(plan, threads) + 2 * kStoreBlock / 8) +
      // The CRT's range buffers (ntt_crt.cpp): four of a chunk's words.
      4 * 8 * 4096;
  const std::uint64_t tops = 2 * 8 * (plan.n / plan.cols);
  return 8 * (plan.n + kStoreBlock / 8) + 2 * (plan.length + 8) + tops + std::uint64_t{threads} * per_thread;
}

void stream_multiply(StoredPart r, StoredPart a, StoredPart b, Base base, bool accumulate, Workers* workers,
                     const ProductOptions& options) {
  const bool square = a.array == b.array && a.first == b.first && a.size == b.size;
  if (a.size < b.size) std::swap(a, b);
  assert(a.size >= 1 && b.size >= 1 && r.size >= a.size + b.size && streams(a.size, b.size, base, options));
  const unsigned threads = threads_of(workers);
  const Plan plan = plan_of(a.size, b.size, r.size, base, options, threads, square);
  const Kernels& k = kernels(options.portable);
  const std::size_t R = plan.rows, C = plan.cols, B = plan.group, n_rows = plan.n / C, groups = C / B;
  const std::size_t batch = batch_rows(plan, threads), batches = ceil_div(n_rows, batch);
  const std::size_t bits = static_cast<std::size_t>(plan.bits);

  AlignedBlock<double> x(plan.n);
  StoredArray y;
  if (!square) y = StoredArray(*r.array->store(), plan.n);
  const std::size_t per_thread = std::max(R * B, C);
  Block<double> scratch(threads * per_thread);
  auto buffer = [&](unsigned t) { return scratch.data() + t * per_thread; };
  std::vector<IoBuffer> io;
  for (unsigned t = 0; t < threads; ++t) io.emplace_back(buffer_values(plan, threads));

  StoredTarget target(r, io);
  if (!accumulate) {
    // r = a b: past the ranges, only zeros and carries.
    const std::size_t reached = covered(plan);
    r.array->zero(r.first + reached, r.size - reached);
    target.fresh = true;
  }
  AccumulatedCrt crt(plan, k, target, workers, crt_span(plan, threads));

  for (int i = 0; i < plan.np; ++i) {
    const PrimeTables& pt = prime_tables(i, twiddle_reach(plan));
    const PrimeData& pd = pt.data;
    const Twiddles tw = table_twiddles(pd, false), itw = table_twiddles(pd, true);
    const RowTops tops(plan, pt);

    // x = the operand's coefficients modulo p, the rows that hold any.
    auto load = [&](const StoredPart& part, const Coefficients& c) {
      ZOLT_PROFILE(kColumnsRow, threads);
      const std::size_t m_rows = std::min(n_rows, ceil_div(c.terms, C));
      run_on(workers, ceil_div(m_rows, batch), [&](std::size_t g, unsigned t) {
        const std::size_t r0 = g * batch, r1 = std::min(m_rows, r0 + batch);
        const std::size_t c0 = r0 * C, c1 = std::min(c.terms, r1 * C);
        // c0 is a multiple of C, so its first bit starts a word.
        const std::size_t w0 = c0 * bits / 64, w1 = std::min(part.size, ceil_div(c1 * bits, 64));
        std::uint64_t* words = io[t].at<std::uint64_t>(*part.array, part.first + w0);
        part.array->read(part.first + w0, w1 - w0, words);
        const Coefficients rows{words, w1 - w0, c.bits, c1 - c0};
        k.load(pd, x.data() + c0, C, rows, 0, C, r1 - r0, C);
      });
    };
    // The columns' levels, in place, as Passes takes them.
    auto columns = [&](const Coefficients& c) {
      ZOLT_PROFILE(kColumnsRow, threads);
      run_on(workers, groups, [&](std::size_t g, unsigned t) {
        double* buf = buffer(t);
        const std::size_t j0 = g * B;
        const std::size_t m_rows = c.terms > j0 ? std::min(R, ceil_div(c.terms - j0, C)) : 0;
        k.copy(buf, B, x.data() + j0, C, m_rows, B);
        k.forward(pd, buf, R, B, tw, m_rows, n_rows);
        k.copy_out(x.data() + j0, C, buf, B, n_rows, B);
      });
    };

    if (!square) {
      // y = b's transform.
      load(b, plan.b);
      columns(plan.b);
      ZOLT_PROFILE(kRowsRow, threads);
      run_on(workers, n_rows, [&](std::size_t row, unsigned t) {
        double* buf = buffer(t);
        const Twiddles rt = row_levels(buf, plan.k2);
        k.row_twiddles(pd, buf, plan.k2, tops.forward[row], false);
        k.forward(pd, x.data() + row * C, C, 1, rt, C, C);
      });
      run_on(workers, batches, [&](std::size_t g, unsigned) {
        const std::size_t r0 = g * batch, r1 = std::min(n_rows, r0 + batch);
        y.write(r0 * C, (r1 - r0) * C, x.data() + r0 * C);
      });
    }
    load(a, plan.a);
    columns(plan.a);
    // Rows: a's forward, the pointwise product with b's (its rows read a
    // batch at a time), the inverse.
    {
      ZOLT_PROFILE(kRowsRow, threads);
      run_on(workers, batches, [&](std::size_t g, unsigned t) {
        const std::size_t r0 = g * batch, r1 = std::min(n_rows, r0 + batch);
        const double* yb = nullptr;
        if (!square) {
          double* rows = io[t].at<double>(y, r0 * C);
          y.read(r0 * C, (r1 - r0) * C, rows);
          yb = rows;
        }
        double* buf = buffer(t);
        const Twiddles rt = row_levels(buf, plan.k2);
        for (std::size_t row = r0; row < r1; ++row) {
          double* xr = x.data() + row * C;
          k.row_twiddles(pd, buf, plan.k2, tops.forward[row], false);
          k.forward(pd, xr, C, 1, rt, C, C);
          k.pointwise(pd, xr, square ? xr : yb + (row - r0) * C, C);
          k.row_twiddles(pd, buf, plan.k2, tops.inverse[row], true);
          k.inverse(pd, xr, C, 1, rt, rt, C);
        }
      });
    }
    {
      ZOLT_PROFILE(kBackRow, threads);
      run_on(workers, groups, [&](std::size_t g, unsigned t) {
        double* buf = buffer(t);
        const std::size_t j0 = g * B;
        k.copy(buf, B, x.data() + j0, C, n_rows, B);
        k.inverse(pd, buf, R, B, tw, itw, n_rows);
        k.copy_out(x.data() + j0, C, buf, B, n_rows, B);
      });
    }
    crt.add(i, x.data());
    target.fresh = false;
  }
}

}  // namespace ntt
