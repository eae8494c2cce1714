// One prime's transforms of a product: whole, or by columns and rows.  See
// ntt_passes.h.
//
// A split transform's doubles are R rows of C, and it takes passes over
// memory: the columns, B at a time through a buffer of R x B that stays in
// the cache (the tree's first k1 levels), then the rows (the other k2),
// each row in the cache while both operands' rows are transformed,
// multiplied and transformed back; then the columns again, backwards.  So
// with the CRT a product passes over memory five times a prime: each
// operand's columns, the rows, the columns back, and the CRT; the rows
// write back only the first operand's, which the columns back read.  Row i's
// twiddles are made for it from the tables, T[(i << l) + t] = T[i << l]
// T[t]; n is a multiple of C, so that no row is cut short.

#include "ntt_passes.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <vector>

#include "engine_common.h"
#include "memory.h"
#include "ntt_primes.h"
#include "profile.h"
#include "workers.h"

namespace ntt {

// Row i is block i at level k1, whose level-l twiddles are T[i << l] T[t];
// its top T[i << (k2 - 1)] comes by the table's own rule T[(j + u) << s] =
// T[j << s] T[u << s].  Its index is below 2^(k - 1) <= 2^(kRootBits - 1),
// as reverse_index needs.
RowTops::RowTops(const TransformPlan& plan, const PrimeTables& pt) {
  const std::size_t R = plan.rows, n_rows = plan.n / plan.cols;
  forward.resize(n_rows);
  inverse.resize(n_rows);
  std::vector<std::uint64_t> f(R), g(R);
  f[0] = g[0] = 1;
  for (std::size_t j = 1; j < R; j <<= 1) {
    const std::uint32_t e = reverse_index(static_cast<std::uint32_t>(j << (plan.k2 - 1)));
    const std::uint64_t bf = pow_mod(pt.root, e, pt.p), bg = pow_mod(pt.root_inverse, e, pt.p);
    for (std::size_t u = 0; u < j && j + u < n_rows; ++u) {
      f[j + u] = mul_mod(bf, f[u], pt.p);
      g[j + u] = mul_mod(bg, g[u], pt.p);
    }
  }
  for (std::size_t r = 0; r < n_rows; ++r) {
    forward[r] = symmetric(f[r], pt.p);
    inverse[r] = symmetric(g[r], pt.p);
  }
}

Twiddles row_levels(double* buf, int k2) {
  Twiddles rt{};
  for (int l = 0; l < k2; ++l) rt.level[l] = buf + (std::size_t{1} << l);
  return rt;
}

Passes::Passes(const TransformPlan& plan, const Kernels& kernels, Workers* workers)
    : plan_(plan), kernels_(kernels), workers_(workers) {}

std::size_t Passes::size() const { return plan_.whole ? std::size_t{1} << plan_.k : plan_.n; }

void Passes::run(int i, const Job& job, double* x, double* y) const {
  assert(i >= 0 && i < plan_.np && plan_.k <= kRootBits);
  if (plan_.whole) {
    whole(i, job, x, y);
  } else {
    split(i, job, x, y);
  }
}

// The transform of length L at once.
void Passes::whole(int i, const Job& job, double* x, double* y) const {
  ZOLT_PROFILE(kWholeRow, 1);
  const PrimeData& pd = prime_tables(i, twiddle_reach(plan_)).data;
  // Every level's twiddles come from the table.
  assert(plan_.k <= kTableBits + 1);
  const Twiddles tw = table_twiddles(pd, false), itw = table_twiddles(pd, true);
  const std::size_t s = std::size_t{1} << plan_.k;
  auto forward = [&](const Coefficients& c, double* dst) {
    const std::size_t m = round_up(c.terms, 16);
    kernels_.load(pd, dst, 0, c, 0, 0, 1, m);
    kernels_.forward(pd, dst, s, 1, tw, m, plan_.n);
  };
  if (job.a) {
    forward(*job.a, x);
  } else {
    std::memcpy(x, job.f, plan_.n * sizeof(double));
  }
  if (!job.invert) return;
  const double* other = x;
  if (job.a && job.f) {
    other = job.f;
  } else if (job.b) {
    forward(*job.b, y);
    other = y;
  }
  kernels_.pointwise(pd, x, other, plan_.n);
  kernels_.inverse(pd, x, s, 1, tw, itw, plan_.n);
}

// The transform of length L = R C: columns, rows, columns.
void Passes::split(int i, const Job& job, double* x, double* y) const {
  const Prime p(plan_, i);
  const Buffers buffers(plan_, threads_of(workers_));
  if (job.a) {
    forward_columns(p, *job.a, x, false, buffers);
  } else {
    std::memcpy(x, job.f, plan_.n * sizeof(double));
  }
  if (job.b) forward_columns(p, *job.b, y, false, buffers);
  {
    ZOLT_PROFILE(kRowsRow, threads_of(workers_));
    const std::size_t C = plan_.cols;
    run_on(workers_, plan_.n / C, [&](std::size_t r, unsigned t) {
      const RowStep step{job.a != nullptr, job.invert, job.b ? y + r * C : nullptr,
                         job.a && job.f ? job.f + r * C : nullptr};
      row(p, r, x + r * C, step, buffers.of(t));
    });
  }
  if (job.invert) inverse_columns(p, x, buffers);
}

// The columns' levels take their twiddles from the table, the rows' from
// the table and its high part, filled as far as the plan reaches.
Passes::Prime::Prime(const TransformPlan& plan, int i)
    : data(prime_tables(i, twiddle_reach(plan)).data),
      tw(table_twiddles(data, false)),
      itw(table_twiddles(data, true)),
      tops(plan, prime_tables(i)) {
  assert(plan.k1 <= kTableBits + 1 && plan.k2 <= kTableBits + kHighTableBits + 1);
}

Passes::Buffers::Buffers(const TransformPlan& plan, unsigned threads)
    : per_thread_(std::max(plan.rows * plan.group, 2 * plan.cols)), block_(threads * per_thread_) {}

void Passes::forward_columns(const Prime& p, const Coefficients& c, double* dst, bool loaded,
                             const Buffers& buffers) const {
  ZOLT_PROFILE(kColumnsRow, threads_of(workers_));
  const std::size_t R = plan_.rows, C = plan_.cols, B = plan_.group, n_rows = plan_.n / C;
  run_on(workers_, C / B, [&](std::size_t g, unsigned t) {
    double* buf = buffers.of(t);
    const std::size_t j0 = g * B;
    const std::size_t m_rows = c.terms > j0 ? std::min(R, ceil_div(c.terms - j0, C)) : 0;
    if (loaded) {
      kernels_.copy(buf, B, dst + j0, C, m_rows, B);
    } else {
      kernels_.load(p.data, buf, B, c, j0, C, m_rows, B);
    }
    kernels_.forward(p.data, buf, R, B, p.tw, m_rows, n_rows);
    kernels_.copy_out(dst + j0, C, buf, B, n_rows, B);
  });
}

void Passes::row(const Prime& p, std::size_t r, double* xr, const RowStep& step, double* buffer) const {
  const std::size_t C = plan_.cols;
  const Twiddles rt = row_levels(buffer, plan_.k2);
  kernels_.row_twiddles(p.data, buffer, plan_.k2, p.tops.forward[r], false);
  if (step.forward) kernels_.forward(p.data, xr, C, 1, rt, C, C);
  if (!step.invert) return;
  const double* other = xr;
  if (step.other) {
    other = step.other;
  } else if (step.yr) {
    // y's row is transformed in the buffer, after the twiddles, which stays
    // in the cache: written back in place it would go out to memory too,
    // and nothing reads it again.
    double* const yb = buffer + C;
    std::memcpy(yb, step.yr, C * sizeof(double));
    kernels_.forward(p.data, yb, C, 1, rt, C, C);
    other = yb;
  }
  kernels_.pointwise(p.data, xr, other, C);
  // A row's whole inverse needs only the inverse twiddles.
  kernels_.row_twiddles(p.data, buffer, plan_.k2, p.tops.inverse[r], true);
  kernels_.inverse(p.data, xr, C, 1, rt, rt, C);
}

void Passes::inverse_columns(const Prime& p, double* x, const Buffers& buffers) const {
  ZOLT_PROFILE(kBackRow, threads_of(workers_));
  const std::size_t R = plan_.rows, C = plan_.cols, B = plan_.group, n_rows = plan_.n / C;
  run_on(workers_, C / B, [&](std::size_t g, unsigned t) {
    double* buf = buffers.of(t);
    const std::size_t j0 = g * B;
    kernels_.copy(buf, B, x + j0, C, n_rows, B);
    kernels_.inverse(p.data, buf, R, B, p.tw, p.itw, n_rows);
    kernels_.copy_out(x + j0, C, buf, B, n_rows, B);
  });
}

}  // namespace ntt
