// Products by number-theoretic transforms: the course of one product (its
// primes' transforms, then the CRT), the cut of products longer than one
// transform, and Factor.  See ntt_product.h; ntt_plan.h has the plan,
// ntt_passes.h the transforms and ntt_crt.h the Chinese remainder theorem.
//
// Threads: the columns, the rows and the CRT's ranges are shared among the
// workers, one prime at a time.

#include "ntt_product.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <vector>

#include "engine_common.h"
#include "memory.h"
#include "ntt_crt.h"
#include "ntt_kernels.h"
#include "ntt_passes.h"
#include "ntt_plan.h"
#include "ntt_primes.h"
#include "system.h"
#include "workers.h"

namespace ntt {
namespace {

// The kernel clears a fresh page at its first touch.  The columns pass
// touches each page of a transform's array from many threads at once (each
// writes a few columns of every row), and they wait on one another for the
// page tables' lock; so on several threads each first touches pages of its
// own, a huge page's worth at a time.  Pages already there cost one write
// each.
void touch_pages(double* x, std::size_t n, Workers* workers) {
  constexpr std::size_t kSlice = (std::size_t{2} << 20) / sizeof(double), kPage = 4096 / sizeof(double);
  if (threads_of(workers) == 1 || n < kSlice) return;
  run_on(workers, ceil_div(n, kSlice), [&](std::size_t s, unsigned) {
    for (std::size_t i = s * kSlice; i < std::min(n, (s + 1) * kSlice); i += kPage) x[i] = 0;
  });
}

// r[0, plan.out) (+)= the plan's product, with b's transforms f[i] made
// before when f is not null (and with f_squared, f squared instead).
void run_product(const TransformPlan& plan, std::uint64_t* r, Workers* workers, const ProductOptions& options,
                 bool accumulate, const double* const* f = nullptr, bool f_squared = false) {
  if (!accumulate) std::memset(r, 0, plan.out * 8);
  const Kernels& k = kernels(options.portable);
  const Passes passes(plan, k, workers);
  auto job = [&](int i) {
    if (f && f_squared) return Job{nullptr, nullptr, f[i], true};
    if (f) return Job{&plan.a, nullptr, f[i], true};
    return Job{&plan.a, plan.square ? nullptr : &plan.b, nullptr, true};
  };
  const auto np = static_cast<std::size_t>(plan.np);
  const std::size_t s = passes.size();
  if (plan.whole) {
    // Small: every prime's result kept, and the CRT by Garner's digits in
    // one pass.
    Block<double> x(s * (np + 1));
    double* const y = x.data() + s * np;
    for (int i = 0; i < plan.np; ++i) passes.run(i, job(i), x.data() + s * static_cast<std::size_t>(i), y);
    combine_all(plan, k, x.data(), s, r);
    return;
  }
  const bool two = !plan.square && !f;
  if (threads_of(workers) == 1 && plan.n <= kGarnerMost) {
    // On one thread and not too large: every prime kept, and the CRT in
    // one pass, as for a whole transform.
    Block<double> x(s * np), y(two ? s : 1);
    for (int i = 0; i < plan.np; ++i) passes.run(i, job(i), x.data() + s * static_cast<std::size_t>(i), y.data());
    combine_all(plan, k, x.data(), s, r);
    return;
  }
  AccumulatedCrt crt(plan, k, r, workers);
  Block<double> x(s), y(two ? s : 1);
  touch_pages(x.data(), s, workers);
  if (two) touch_pages(y.data(), s, workers);
  for (int i = 0; i < plan.np; ++i) {
    passes.run(i, job(i), x.data(), y.data());
    crt.add(i, x.data());
  }
}

}  // namespace

void multiply(Radix radix, std::uint64_t* r, std::size_t rn, const std::uint64_t* a, std::size_t na,
              const std::uint64_t* b, std::size_t nb, bool accumulate, Workers* workers,
              const ProductOptions& options) {
  assert(na >= 1 && nb >= 1 && rn >= na + nb);
  if (na < nb) {
    std::swap(a, b);
    std::swap(na, nb);
  }
  const Cut cut = cut_product(radix, na, nb, options);
  if (cut.kind == Cut::one) {
    run_product(make_plan(radix, rn, a, na, b, nb, options, threads_of(workers)), r, workers, options, accumulate);
    return;
  }
  if (!accumulate) std::memset(r, 0, rn * 8);
  if (cut.kind == Cut::lopsided) {
    // The long operand in pieces, each multiplied by the short one's
    // transform, made once, and added at its place; a piece's carry runs
    // on into r only as far as it goes.  A transform of na + nb would cost
    // about as much as a piece and hold memory for all of a.
    const Factor factor(radix, b, nb, cut.piece, workers, options);
    for (std::size_t at = 0; at < na; at += cut.piece)
      factor.multiply(r + at, rn - at, a + at, std::min(cut.piece, na - at), true, workers);
    return;
  }
  // Longer than one transform: every pair of pieces, each pair's product
  // within one transform, added at its place.
  for (std::size_t j = 0; j < nb; j += cut.piece)
    for (std::size_t i = 0; i < na; i += cut.piece)
      ntt::multiply(radix, r + i + j, rn - i - j, a + i, std::min(cut.piece, na - i), b + j,
                    std::min(cut.piece, nb - j), true, workers, options);
}

}  // namespace ntt

// The memory of run_product and of Factor, for products.h.
std::uint64_t product_bytes(std::size_t na, std::size_t nb, unsigned threads) {
  // At most 64 / kMinCoefficientBits coefficients a binary word, and the
  // kernels' granularity.
  const std::uint64_t n = (na + nb) * 64 / ntt::kMinCoefficientBits + 16;
  const std::uint64_t arrays =
      threads == 1 && n <= ntt::kGarnerMost ? (ntt::kMaxPrimes + 1) * 8 * n : 2 * 8 * n + 2 * n;
  return arrays + std::uint64_t{threads} * std::min<std::uint64_t>(kMiB / 2, 8 * n + 64 * 1024);
}

std::uint64_t factor_bytes(std::size_t na_most, std::size_t nb) {
  return ntt::kMaxPrimes * 8 * (na_most + nb) * 64 / ntt::kMinCoefficientBits;
}

namespace ntt {

struct Factor::State {
  Radix radix;
  std::size_t nb;
  ProductOptions options;
  // One transform: the shape of a product a * b with a of na_most words,
  // and b's transform for each prime.
  TransformPlan shape;
  std::vector<Block<double>> transforms;
  const double* f[kMaxPrimes] = {};
  // Longer: b itself, for multiply() to cut the products.
  Block<std::uint64_t> b;
};

Factor::Factor(Radix radix, const std::uint64_t* b, std::size_t nb, std::size_t na_most, Workers* workers,
               const ProductOptions& options)
    : state_(std::make_unique<State>()) {
  assert(nb >= 1 && na_most >= 1);
  State& s = *state_;
  s.radix = radix;
  s.nb = nb;
  s.options = options;
  if (!one_transform(radix, na_most, nb, options)) {
    s.b = Block<std::uint64_t>(nb);
    std::copy(b, b + nb, s.b.data());
    return;
  }
  s.shape = make_plan(radix, na_most + nb, nullptr, na_most, b, nb, options, threads_of(workers));
  s.shape.square = false;
  const Passes passes(s.shape, kernels(options.portable), workers);
  for (int i = 0; i < s.shape.np; ++i) {
    s.transforms.emplace_back(passes.size());
    touch_pages(s.transforms.back().data(), passes.size(), workers);
    passes.run(i, Job{&s.shape.b, nullptr, nullptr, false}, s.transforms.back().data(), nullptr);
    s.f[i] = s.transforms.back().data();
  }
}

Factor::~Factor() = default;

std::size_t Factor::size() const { return state_->nb; }

void Factor::multiply(std::uint64_t* r, std::size_t rn, const std::uint64_t* a, std::size_t na, bool accumulate,
                      Workers* workers) const {
  const State& s = *state_;
  if (s.b.data()) {
    ntt::multiply(s.radix, r, rn, a, na, s.b.data(), s.nb, accumulate, workers, s.options);
    return;
  }
  const TransformPlan& shape = s.shape;
  assert(na >= 1 && na <= shape.a.size && rn >= na + shape.b.size);
  // The shape's transform (length, truncation, coefficients), with a's
  // own length: its coefficients past na are zero.
  TransformPlan plan = shape;
  plan.a = {a, na, shape.bits, ceil_div(na * 64, static_cast<std::size_t>(shape.bits))};
  if (shape.radix == Radix::decimal) plan.a.terms = na;
  plan.length = plan.a.terms + plan.b.terms - 1;
  plan.out = rn;
  plan.reach = std::min(rn, na + shape.b.size + kMaxPrimes);
  run_product(plan, r, workers, s.options, accumulate, s.f);
}

void Factor::square(std::uint64_t* r, Workers* workers) const {
  const State& s = *state_;
  if (s.b.data()) {
    ntt::multiply(s.radix, r, 2 * s.nb, s.b.data(), s.nb, s.b.data(), s.nb, false, workers, s.options);
    return;
  }
  const TransformPlan& shape = s.shape;
  const std::size_t nb = shape.b.size;
  assert(shape.a.size >= nb);
  TransformPlan plan = shape;
  plan.a = shape.b;
  plan.length = 2 * shape.b.terms - 1;
  plan.out = 2 * nb;
  plan.reach = std::min(plan.out, 2 * nb + kMaxPrimes);
  run_product(plan, r, workers, s.options, false, s.f, true);
}

}  // namespace ntt
