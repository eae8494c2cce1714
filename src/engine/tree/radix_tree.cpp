// The trees' general parts: the shape's arithmetic, the work a tree is
// weighed by, its threads and its products' options.  See radix_tree.h.

#include "radix_tree.h"

#include <algorithm>

#include "system.h"

namespace tree {

std::size_t trimmed(const std::uint64_t* w, std::size_t n) {
  while (n > 0 && w[n - 1] == 0) --n;
  return n;
}

Words power_of_five(std::size_t e) {
  Mpz five;
  mpz_ui_pow_ui(five.get(), 5, e);
  Words w(five.size());
  std::copy(mpz_limbs_read(five.get()), mpz_limbs_read(five.get()) + five.size(), w.data());
  return w;
}

int levels_for(std::size_t leaves) {
  int levels = 0;
  while ((std::size_t{1} << levels) < leaves) ++levels;
  return levels;
}

// A part of w words at level j weighs w (j + 8), about its product's n
// log n; the leaves w apiece times 16.
std::uint64_t work(const Shape& s) {
  std::uint64_t w = s.leaves * s.slot * 16;
  for (int j = 0; j < s.levels; ++j)
    w += static_cast<std::uint64_t>(s.leaves) * s.slot * static_cast<std::uint64_t>(j + 8);
  return w;
}

unsigned tree_threads(const TreeControl& control, std::size_t limbs, std::size_t built_in) {
  const std::size_t threshold = control.tuning.parallel_limbs ? control.tuning.parallel_limbs : built_in;
  if (limbs < threshold) return 0;
  const std::size_t budget = control.threads ? control.threads : usable_cpus();
  const std::size_t per = control.tuning.limbs_per_thread ? control.tuning.limbs_per_thread : kLimbsPerThread;
  return static_cast<unsigned>(std::min(budget, std::max<std::size_t>(1, limbs / per)));
}

ProductOptions product_options(const TreeControl& control, Radix radix) {
  ProductOptions p;
  p.transform_from = radix == Radix::binary ? control.tuning.fft_limbs : control.tuning.decimal_fft_words;
  return p;
}

}  // namespace tree
