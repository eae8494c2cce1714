// The streamed transform product: one prime's transform in memory, the
// other factor's and the result in the store.  See products.h.
//
// One prime at a time: b's transform is made in memory (its words read a
// few rows at a time, the columns and rows done in place) and written to
// the store; a's transform is made in memory the same way, and b's meets it
// row by row, read back in batches, for the pointwise product and the rows'
// inverse; after the columns' inverse, the accumulated CRT adds the prime's
// share to r a range at a time (ntt_crt.h's CrtTarget), each range read,
// added to and written back by one thread.  Every transfer is long and
// sequential: rows, batches of rows, ranges of r.  Per prime it reads a and
// b (a once for a square), writes and reads b's transform, and reads and
// writes r (written only, for the first prime of a product that does not
// accumulate); in memory it holds one prime's transform, the CRT's 2 bytes
// a coefficient, and a few buffers a thread (streamed_bytes).
//
// The passes are Passes' steps of a split transform (ntt_passes.h), on an
// array in memory: the operand's coefficients loaded into it row by row as
// they are read, the columns done in place through each thread's buffer,
// then the rows, then the columns back; so what they compute is what the
// product in memory computes, value for value.

#include <algorithm>
#include <cassert>
#include <cstring>
#include <vector>

#include "engine_common.h"
#include "ntt_crt.h"
#include "ntt_kernels.h"
#include "ntt_passes.h"
#include "ntt_plan.h"
#include "ntt_primes.h"
#include "products.h"
#include "profile.h"
#include "stored.h"
#include "workers.h"

namespace ntt {
namespace {

// A thread moves about this many values at a time: its batch of rows, its
// range of the CRT.
constexpr std::size_t kBatchValues = std::size_t{1} << 17;

// Rows a thread takes at a time: about kBatchValues values, and few enough
// for every thread to take two batches.
std::size_t batch_rows(const TransformPlan& plan, unsigned threads) {
  const std::size_t rows = plan.n / plan.cols;
  return std::clamp<std::size_t>(ceil_div(rows, 2 * std::size_t{threads}), 1,
                                 std::max<std::size_t>(1, kBatchValues / plan.cols));
}

// The CRT's ranges: the threads' share, up to kBatchValues coefficients
// (AccumulatedCrt's span, a multiple of its chunk).
std::size_t crt_span(const TransformPlan& plan, unsigned threads) {
  const std::size_t end = plan.radix == Radix::decimal ? plan.reach : plan.length;
  return std::min(ceil_div(ceil_div(end, 4 * std::size_t{threads}), 4096) * 4096, kBatchValues);
}

// A thread's buffer: a batch of rows (of doubles, or of the words that hold
// their coefficients, a word more for a field cut at the end), or a range
// of r (its words, or its digits).
std::size_t buffer_values(const TransformPlan& plan, unsigned threads) {
  return std::max(batch_rows(plan, threads) * plan.cols, crt_span(plan, threads)) + 2;
}

TransformPlan plan_of(Radix radix, std::size_t na, std::size_t nb, std::size_t rn, const ProductOptions& options,
                      unsigned threads, bool square) {
  TransformPlan plan = make_plan(radix, rn, nullptr, na, nullptr, nb, options, threads);
  plan.square = square;
  return plan;
}

// r's words (binary) or digits (decimal) that the CRT's ranges cover; the
// rest of r takes only their carries.
std::size_t covered(const TransformPlan& plan) {
  if (plan.radix == Radix::decimal) return plan.reach;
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
}  // namespace ntt

using namespace ntt;

bool streamable(Radix radix, std::size_t na, std::size_t nb, const ProductOptions& options) {
  if (!one_transform(radix, na, nb, options)) return false;
  const TransformPlan plan = plan_of(radix, std::max(na, nb), std::min(na, nb), na + nb, options, 1, false);
  return !plan.whole;
}

std::uint64_t streamed_bytes(Radix radix, std::size_t na, std::size_t nb, unsigned threads,
                             const ProductOptions& options) {
  const TransformPlan plan = plan_of(radix, std::max(na, nb), std::min(na, nb), na + nb, options, threads, false);
  const std::uint64_t per_thread =
      8 * (std::max(plan.rows * plan.group, plan.cols) + buffer_values(plan, threads) + 2 * kStoreBlock / 8) +
      // The CRT's range buffers (ntt_crt.cpp): four of a chunk's words.
      4 * 8 * 4096;
  const std::uint64_t tops = 2 * 8 * (plan.n / plan.cols);
  return 8 * (plan.n + kStoreBlock / 8) + 2 * (plan.length + 8) + tops + std::uint64_t{threads} * per_thread;
}

void stream_multiply(Radix radix, StoredPart r, StoredPart a, StoredPart b, bool accumulate, Workers* workers,
                     const ProductOptions& options) {
  const bool square = a.array == b.array && a.first == b.first && a.size == b.size;
  if (a.size < b.size) std::swap(a, b);
  assert(a.size >= 1 && b.size >= 1 && r.size >= a.size + b.size && streamable(radix, a.size, b.size, options));
  const unsigned threads = threads_of(workers);
  const TransformPlan plan = plan_of(radix, a.size, b.size, r.size, options, threads, square);
  const Kernels& k = kernels(options.portable);
  const Passes passes(plan, k, workers);
  const std::size_t C = plan.cols, n_rows = plan.n / C;
  const std::size_t batch = batch_rows(plan, threads), batches = ceil_div(n_rows, batch);
  const std::size_t bits = static_cast<std::size_t>(plan.bits);

  AlignedBlock<double> x(plan.n);
  StoredArray y;
  if (!square) y = StoredArray(*r.array->store(), plan.n);
  const Passes::Buffers buffers(plan, threads);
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
    const Passes::Prime p(plan, i);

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
        k.load(p.data, x.data() + c0, C, rows, 0, C, r1 - r0, C);
      });
    };

    if (!square) {
      // y = b's transform.
      load(b, plan.b);
      passes.forward_columns(p, plan.b, x.data(), true, buffers);
      ZOLT_PROFILE(kRowsRow, threads);
      run_on(workers, n_rows, [&](std::size_t row, unsigned t) {
        passes.row(p, row, x.data() + row * C, {true, false, nullptr, nullptr}, buffers.of(t));
      });
      run_on(workers, batches, [&](std::size_t g, unsigned) {
        const std::size_t r0 = g * batch, r1 = std::min(n_rows, r0 + batch);
        y.write(r0 * C, (r1 - r0) * C, x.data() + r0 * C);
      });
    }
    load(a, plan.a);
    passes.forward_columns(p, plan.a, x.data(), true, buffers);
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
        for (std::size_t row = r0; row < r1; ++row) {
          const Passes::RowStep step{true, true, nullptr, square ? nullptr : yb + (row - r0) * C};
          passes.row(p, row, x.data() + row * C, step, buffers.of(t));
        }
      });
    }
    passes.inverse_columns(p, x.data(), buffers);
    crt.add(i, x.data());
    target.fresh = false;
  }
}
