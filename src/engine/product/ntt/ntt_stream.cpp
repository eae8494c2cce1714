// The streamed transform product: the transforms themselves kept in the
// store, and in memory only a panel of their columns, a few rows and the
// transfers' buffers.  See products.h.
//
// A prime's transform is n doubles, R rows of C (ntt_plan.h), kept in the
// store row after row: x for a's, y for b's.  Per prime:
//   - b's transform (not for a square), its columns' forward levels: a
//     panel of W columns at a time, its rows of coefficients read from b's
//     words (one transfer a row), the levels done in memory B columns a
//     thread at a time as the product in memory does them, and the panel
//     written to y a row at a time;
//   - a's the same, into x;
//   - the rows: a batch of rows of x and of y read at once, each row's
//     forward levels, its pointwise product and its inverse levels, and the
//     batch written back to x;
//   - the columns' inverse levels, a panel at a time, read from x and
//     written back;
//   - the CRT, a range of x at a time, the coefficients' fractions (2 bytes
//     each) kept in the store beside it, adding into r a range at a time
//     (ntt_crt.h's CrtSource and CrtTarget).
// Every transfer is long: a row of a panel is W >= 512 doubles (whole
// blocks of the store, straight to memory), a batch of rows or a range is
// up to kBatchValues.  What the passes compute is what the product in
// memory computes, value for value (ntt_passes.h's steps and kernels).
//
// Memory (streamed_bytes): the panel, R W doubles; for each thread a
// column buffer (R B doubles) and the buffers of its transfers and CRT
// ranges; for each of the threads that do rows at once, the rows of a
// batch of x and y, and their twiddles and a row of y transformed (2 C
// doubles, Passes::row's buffer).  W and those threads are as many as the
// memory given holds, at least 512 columns and one: so a product of any
// length within one transform holds about 8 R W bytes plus a few MiB a
// thread, R being at most 2^11, and never its operands or its transforms
// whole.

#include <algorithm>
#include <cassert>
#include <cstring>
#include <memory>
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

// A thread moves about this many values at a time: its batch of rows, and
// at most a quarter of that for a range of the CRT (each thread's window
// of x, its fractions and its range of r are held at once).
constexpr std::size_t kBatchValues = std::size_t{1} << 17;
constexpr std::size_t kCrtValues = kBatchValues / 4;
// A panel's columns: a whole block of the store a row at least, and no
// more than a transfer gains from.
constexpr std::size_t kLeastPanel = kStoreBlock / 8;
constexpr std::size_t kMostPanel = std::size_t{1} << 13;
constexpr std::uint64_t kMemoryGrain = std::uint64_t{4} << 20;

TransformPlan plan_of(Radix radix, std::size_t na, std::size_t nb, std::size_t rn, const ProductOptions& options,
                      unsigned threads, bool square) {
  TransformPlan plan = make_plan(radix, rn, nullptr, na, nullptr, nb, options, threads);
  plan.square = square;
  return plan;
}

// The CRT's ranges: the threads' share, up to kCrtValues coefficients
// (AccumulatedCrt's span, a multiple of its chunk).
std::size_t crt_span(const TransformPlan& plan, unsigned threads) {
  const std::size_t end = plan.radix == Radix::decimal ? plan.reach : plan.length;
  return std::min(ceil_div(ceil_div(end, 4 * std::size_t{threads}), 4096) * 4096, kCrtValues);
}

// How a product moves its transform, and what that holds.
struct Layout {
  std::size_t panel = kLeastPanel;  // W
  unsigned lanes = 1;               // threads doing rows at once
  std::size_t batch = 1;            // rows a lane moves at a time
  std::size_t group = kMinColumns;  // columns a thread's levels take at once
};

// Values of a thread's transfer buffer (an operand's row of a panel, a
// range of r) and of its CRT window (x, and the fractions' bytes / 8).
std::size_t io_values(const TransformPlan& plan, const Layout& l, unsigned threads) {
  return std::max(l.panel, crt_span(plan, threads)) + 4;
}
std::size_t window_values(const TransformPlan& plan, unsigned threads) { return crt_span(plan, threads) + 16; }

std::uint64_t fixed_bytes(const TransformPlan& plan, const Layout& l, unsigned threads) {
  const std::size_t slack = 2 * kStoreBlock / 8;
  const std::uint64_t per_thread =
      8 * (plan.rows * plan.group + io_values(plan, l, threads) + slack +
           window_values(plan, threads) + slack + ceil_div(2 * window_values(plan, threads), 8) + slack) +
      // The CRT's range buffers (ntt_crt.cpp): four of a chunk's words.
      4 * 8 * 4096;
  // The rows' tops, forward and inverse.
  return std::uint64_t{threads} * per_thread + 2 * 8 * (plan.n / plan.cols);
}

std::uint64_t panel_bytes(const TransformPlan& plan, std::size_t panel) {
  return 8 * ((plan.n / plan.cols) * panel + kStoreBlock / 8);
}

// A lane's rows of x (and y), and Passes::row's buffer: its rows'
// twiddles and a row of y.
std::uint64_t lane_bytes(const TransformPlan& plan, std::size_t batch, bool square) {
  return 8 * ((square ? 1 : 2) * (batch * plan.cols + kStoreBlock / 8) + 2 * plan.cols + kBlockAlignment);
}

// The widest panel and the most lanes that memory holds beside the rest,
// the lanes first (they are the rows' threads), each at least its least.
Layout layout_of(const TransformPlan& plan, unsigned threads, std::uint64_t memory) {
  Layout l;
  const std::size_t C = plan.cols, n_rows = plan.n / C;
  l.batch = std::clamp<std::size_t>(kBatchValues / C, 1, std::max<std::size_t>(1, ceil_div(n_rows, 2 * threads)));
  const std::uint64_t fixed = fixed_bytes(plan, l, threads) + panel_bytes(plan, kLeastPanel);
  const std::uint64_t lane = lane_bytes(plan, l.batch, plan.square);
  const std::uint64_t room = memory > fixed ? memory - fixed : 0;
  l.lanes = static_cast<unsigned>(std::clamp<std::uint64_t>(room / lane, 1, threads));
  const std::uint64_t lanes = std::uint64_t{l.lanes} * lane;
  while (2 * l.panel <= std::min(C, kMostPanel) &&
         fixed_bytes(plan, Layout{2 * l.panel, l.lanes, l.batch, 0}, threads) + panel_bytes(plan, 2 * l.panel) +
                 lanes <= memory)
    l.panel *= 2;
  // Enough groups in a panel for every thread to take a few.
  l.group = std::min(plan.group, l.panel);
  while (l.group > kMinColumns && l.panel / l.group < 2 * std::size_t{threads}) l.group /= 2;
  return l;
}

std::uint64_t bytes_of(const TransformPlan& plan, const Layout& l, unsigned threads) {
  return fixed_bytes(plan, l, threads) + panel_bytes(plan, l.panel) +
         std::uint64_t{l.lanes} * lane_bytes(plan, l.batch, plan.square);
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

// The CRT's residues from x in the store, and the fractions kept there
// too, a window at a time in its thread's buffers.
class StoredSource final : public CrtSource {
 public:
  StoredSource(const StoredArray& x, const StoredArray& frac, unsigned threads, std::size_t window)
      : x_(x), frac_(frac) {
    for (unsigned t = 0; t < threads; ++t) {
      xs_.emplace_back(window);
      fs_.emplace_back(ceil_div(2 * window, 8) + 1);
    }
  }

  Window open(std::size_t first, std::size_t count, unsigned thread) override {
    double* x = xs_[thread].at<double>(x_, first);
    x_.read(first, std::min(count + 4, x_.size() - first), x);
    const std::uint64_t at = frac_offset(first);
    auto* frac = reinterpret_cast<std::uint16_t*>(fs_[thread].bytes_at(at));
    frac_.store()->read(at, frac, 2 * (count + 4));
    return {x, frac, first};
  }
  void close(const Window& w, std::size_t from, std::size_t count, bool changed, unsigned) override {
    if (changed && count) frac_.store()->write(frac_offset(from), w.frac + (from - w.first), 2 * count);
  }

 private:
  std::uint64_t frac_offset(std::size_t j) const { return frac_.offset(0) + 2 * std::uint64_t{j}; }

  const StoredArray& x_;
  const StoredArray& frac_;
  std::vector<IoBuffer> xs_, fs_;
};

// A prime's transform, n doubles: in the store, or in memory where the
// memory given holds it (the passes' transfers of it are then copies, or
// nothing at all where they work in place).
class Transform {
 public:
  Transform(Store& store, std::size_t n, bool in_memory) {
    if (in_memory) {
      memory_ = AlignedBlock<double>(n);
    } else {
      stored_ = StoredArray(store, n);
    }
  }
  bool in_memory() const { return memory_.size() != 0; }
  double* data() { return memory_.data(); }
  const StoredArray& stored() const { return stored_; }

  // Values [first, first + count): where they are in memory, or read from
  // the store into `buffer`.
  double* at(std::size_t first, std::size_t count, double* buffer) {
    if (in_memory()) return memory_.data() + first;
    stored_.read(first, count, buffer);
    return buffer;
  }
  // The same, always at `to`.
  void read(std::size_t first, std::size_t count, double* to) {
    const double* from = at(first, count, to);
    if (from != to) std::memcpy(to, from, 8 * count);
  }
  // Values [first, first + count) = from[0, count) (nothing to do where
  // from is where they are).
  void write(std::size_t first, std::size_t count, const double* from) {
    if (!in_memory()) return stored_.write(first, count, from);
    if (from != memory_.data() + first) std::memcpy(memory_.data() + first, from, 8 * count);
  }

 private:
  AlignedBlock<double> memory_;
  StoredArray stored_;
};

// One prime's passes over the transforms.
class StreamedPasses {
 public:
  StreamedPasses(const TransformPlan& plan, const Kernels& k, const Passes& passes, const Layout& l,
                 std::vector<IoBuffer>& io, Workers* workers)
      : plan_(plan),
        k_(k),
        passes_(passes),
        l_(l),
        io_(io),
        workers_(workers),
        C_(plan.cols),
        n_rows_(plan.n / plan.cols),
        per_group_(plan.rows * l.group),
        columns_(std::size_t{threads_of(workers)} * per_group_),
        twiddles_(std::size_t{l.lanes} * 2 * C_),
        panel_(n_rows_ * l.panel) {
    for (unsigned i = 0; i < l.lanes; ++i) {
      xrows_.emplace_back(l.batch * C_);
      if (!plan.square) yrows_.emplace_back(l.batch * C_);
    }
  }

  // to = the columns' forward levels of the operand part, coefficients c.
  void forward_columns(const Passes::Prime& p, const StoredPart& part, const Coefficients& c, Transform& to) {
    ZOLT_PROFILE(kColumnsRow, threads_of(workers_));
    const std::size_t W = l_.panel, bits = static_cast<std::size_t>(c.bits);
    const std::size_t m_rows = std::min(n_rows_, ceil_div(c.terms, C_));
    for (std::size_t j0 = 0; j0 < C_; j0 += W) {
      // The panel's rows of coefficients, each from its words: row i's
      // first coefficient, i C + j0, is a multiple of 64, so its first bit
      // starts a word.
      run_on(workers_, m_rows, [&](std::size_t i, unsigned t) {
        const std::size_t c0 = i * C_ + j0;
        double* row = panel_.data() + i * W;
        if (c0 >= c.terms) {
          std::memset(row, 0, 8 * W);
          return;
        }
        const std::size_t c1 = std::min(c.terms, c0 + W);
        const std::size_t w0 = c0 * bits / 64, w1 = std::min(part.size, ceil_div(c1 * bits, 64));
        std::uint64_t* words = io_[t].at<std::uint64_t>(*part.array, part.first + w0);
        part.array->read(part.first + w0, w1 - w0, words);
        const Coefficients fields{words, w1 - w0, c.bits, c1 - c0};
        k_.load(p.data, row, W, fields, 0, 0, 1, W);
      });
      columns(m_rows, [&](double* buf, std::size_t rows) { k_.forward(p.data, buf, plan_.rows, l_.group, p.tw, rows, n_rows_); });
      write_panel(to, j0);
    }
  }

  // x = its rows' forward levels, the pointwise product by y's (y's own
  // forward levels first; without y, x squared) and the inverse levels.
  void rows(const Passes::Prime& p, Transform& x, Transform* y) {
    ZOLT_PROFILE(kRowsRow, threads_of(workers_));
    const std::size_t per = ceil_div(n_rows_, std::size_t{l_.lanes});
    run_on(workers_, l_.lanes, [&](std::size_t lane, unsigned) {
      const std::size_t end = std::min(n_rows_, (lane + 1) * per);
      for (std::size_t r0 = lane * per; r0 < end; r0 += l_.batch) {
        const std::size_t count = std::min(l_.batch, end - r0);
        double* xr = x.at(r0 * C_, count * C_, xrows_[lane].data());
        double* yr = y ? y->at(r0 * C_, count * C_, yrows_[lane].data()) : nullptr;
        for (std::size_t i = 0; i < count; ++i) {
          const Passes::RowStep step{true, true, y ? yr + i * C_ : nullptr, nullptr};
          passes_.row(p, r0 + i, xr + i * C_, step, twiddles_.data() + lane * 2 * C_);
        }
        x.write(r0 * C_, count * C_, xr);
      }
    });
  }

  // x = the columns' inverse levels of x.
  void inverse_columns(const Passes::Prime& p, Transform& x) {
    ZOLT_PROFILE(kBackRow, threads_of(workers_));
    const std::size_t W = l_.panel;
    for (std::size_t j0 = 0; j0 < C_; j0 += W) {
      run_on(workers_, n_rows_, [&](std::size_t i, unsigned) { x.read(i * C_ + j0, W, panel_.data() + i * W); });
      columns(n_rows_, [&](double* buf, std::size_t) { k_.inverse(p.data, buf, plan_.rows, l_.group, p.tw, p.itw, n_rows_); });
      write_panel(x, j0);
    }
  }

 private:
  // level(buffer, rows) on the panel's groups of columns, each copied to
  // its thread's buffer (rows of them) and back (all n_rows).
  template <typename Levels>
  void columns(std::size_t rows, const Levels& level) {
    const std::size_t W = l_.panel, B = l_.group;
    run_on(workers_, W / B, [&](std::size_t g, unsigned t) {
      double* buf = columns_.data() + t * per_group_;
      k_.copy(buf, B, panel_.data() + g * B, W, rows, B);
      level(buf, rows);
      k_.copy_out(panel_.data() + g * B, W, buf, B, n_rows_, B);
    });
  }

  void write_panel(Transform& to, std::size_t j0) {
    const std::size_t W = l_.panel;
    run_on(workers_, n_rows_, [&](std::size_t i, unsigned) { to.write(i * C_ + j0, W, panel_.data() + i * W); });
  }

  const TransformPlan& plan_;
  const Kernels& k_;
  const Passes& passes_;
  const Layout& l_;
  std::vector<IoBuffer>& io_;
  Workers* const workers_;
  const std::size_t C_, n_rows_, per_group_;
  Block<double> columns_, twiddles_;  // a thread's columns, a lane's row buffer (2 C)
  AlignedBlock<double> panel_;
  std::vector<AlignedBlock<double>> xrows_, yrows_;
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
  return bytes_of(plan, layout_of(plan, threads, 0), threads);
}

void stream_multiply(Radix radix, StoredPart r, StoredPart a, StoredPart b, bool accumulate, Workers* workers,
                     std::uint64_t memory, const ProductOptions& options) {
  const bool square = a.array == b.array && a.first == b.first && a.size == b.size;
  if (a.size < b.size) std::swap(a, b);
  assert(a.size >= 1 && b.size >= 1 && r.size >= a.size + b.size && streamable(radix, a.size, b.size, options));
  const unsigned threads = threads_of(workers);
  const TransformPlan plan = plan_of(radix, a.size, b.size, r.size, options, threads, square);
  // The memory in whole grains: a run's memory varies by a little with
  // what the process held when it was planned, and the way the transforms
  // move (and so every transfer) should not.
  memory -= memory % kMemoryGrain;
  // x and its fractions in memory if they fit beside the least of the
  // rest, and y too then: each of x's values is moved six times a prime,
  // y's twice.
  const std::uint64_t least = bytes_of(plan, layout_of(plan, threads, 0), threads);
  const std::uint64_t x_bytes = 8 * (plan.n + kStoreBlock / 8) + 2 * (plan.length + 8);
  const std::uint64_t y_bytes = square ? 0 : 8 * (plan.n + kStoreBlock / 8);
  const bool x_in_memory = least + x_bytes <= memory, y_in_memory = x_in_memory && least + x_bytes + y_bytes <= memory;
  const std::uint64_t held = (x_in_memory ? x_bytes : 0) + (y_in_memory ? y_bytes : 0);
  const Layout layout = layout_of(plan, threads, memory - std::min(memory, held));
  const Kernels& k = kernels(options.portable);
  const Passes passes(plan, k, workers);
  Store& store = *r.array->store();

  Transform x(store, plan.n, x_in_memory), y(store, square ? 0 : plan.n, y_in_memory);
  StoredArray frac;
  if (!x_in_memory) frac = StoredArray(store, ceil_div(2 * (plan.length + 16), 8));
  std::vector<IoBuffer> io;
  for (unsigned t = 0; t < threads; ++t) io.emplace_back(io_values(plan, layout, threads));
  StreamedPasses streamed(plan, k, passes, layout, io, workers);

  StoredTarget target(r, io);
  if (!accumulate) {
    // r = a b: past the ranges, only zeros and carries.
    const std::size_t reached = covered(plan);
    r.array->zero(r.first + reached, r.size - reached);
    target.fresh = true;
  }
  std::unique_ptr<StoredSource> source;
  if (!x_in_memory) source = std::make_unique<StoredSource>(x.stored(), frac, threads, window_values(plan, threads));
  AccumulatedCrt crt(plan, k, target, workers, crt_span(plan, threads), x_in_memory);

  for (int i = 0; i < plan.np; ++i) {
    const Passes::Prime p(plan, i);
    if (!square) streamed.forward_columns(p, b, plan.b, y);
    streamed.forward_columns(p, a, plan.a, x);
    streamed.rows(p, x, square ? nullptr : &y);
    streamed.inverse_columns(p, x);
    if (x_in_memory) {
      crt.add(i, x.data());
    } else {
      crt.add(i, *source);
    }
    target.fresh = false;
  }
}
