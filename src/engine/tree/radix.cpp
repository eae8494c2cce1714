// The conversion trees' entry points: one call into GMP for a short
// number, else the tree in memory (radix_tree.h: its leaves, its levels,
// its digits), or streamed through the conversion's store when the tree
// in memory would hold more than the conversion's memory (radix_stream.h,
// conversion_memory.h).
// See radix.h.
//
// Every part below the most significant one stands for exactly k 2^j leaf
// units (chunks or words), so it fits a slot of s 2^j words, s a leaf's:
// the whole number is one array of slots, level j's parts at stride s 2^j,
// and a node writes its result over its two parts' slots, which are the
// slot of level j + 1.
//
// Cost: each level is products of the whole size, O(M(n) log n) in all,
// M(n) being the transform's n log n.  Threads: a level's nodes and the
// squaring of its power are tasks of about one size, many a thread each,
// the last few side by side on teams of the threads (run_tasks, workers.h).

#include "radix.h"

#include <algorithm>
#include <cassert>
#include <optional>
#include <string>
#include <vector>

#include "conversion_memory.h"
#include "decimal_words.h"
#include "memory.h"
#include "mpz.h"
#include "profile.h"
#include "radix_stream.h"
#include "radix_tree.h"
#include "stored.h"
#include "workers.h"

namespace {

using tree::Shape;
using tree::trimmed;
using tree::Words;

// A streamed tree's limbs, left in the store.
class LimbsInStore final : public StoredLimbs {
 public:
  explicit LimbsInStore(StreamedLimbs limbs) : limbs_(std::move(limbs)) {}
  std::size_t size() const override { return limbs_.n; }
  std::size_t room() const override { return limbs_.limbs.size(); }
  void read(std::size_t first, std::size_t count, std::uint64_t* to) const override {
    const std::size_t have = first < limbs_.n ? std::min(count, limbs_.n - first) : 0;
    limbs_.limbs.read(first, have, to);
    std::fill(to + have, to + count, 0);
  }
  void add(const std::uint64_t* v, std::size_t n) override {
    // A piece at a time from the bottom, as long as something carries.
    constexpr std::size_t kPiece = 4096;
    std::uint64_t w[kPiece];
    mp_limb_t carry = 0;
    assert(n < room());
    for (std::size_t at = 0; at < n || carry; at += kPiece) {
      const std::size_t count = std::min(kPiece, limbs_.limbs.size() - at);
      read(at, count, w);
      const std::size_t own = at < n ? std::min(count, n - at) : 0;
      if (own) carry = mpn_add_n(w, w, v + at, static_cast<mp_size_t>(own)) + mpn_add_1(w, w, static_cast<mp_size_t>(own), carry);
      if (carry && own < count) carry = mpn_add_1(w + own, w + own, static_cast<mp_size_t>(count - own), carry);
      limbs_.limbs.write(at, count, w);
      limbs_.n = std::max(limbs_.n, at + trimmed(w, count));
      if (at + count >= limbs_.limbs.size()) break;  // the value has room: nothing carries past it
    }
  }

 private:
  StreamedLimbs limbs_;
};

// Decimal to binary: z = the value of the base-10^19 words w (least
// significant first), which fill(workers) writes first; w's storage goes
// once the leaves are made, before the levels, which hold the most.  With
// stored, a tree that streams leaves its result there instead.
template <typename Fill>
void words_tree(Words w, mpz_ptr z, const TreeControl& control, const Fill& fill,
                std::unique_ptr<StoredLimbs>* stored = nullptr) {
  const ConversionMemory stream = conversion_memory();
  const unsigned threads = tree::tree_threads(control, w.size(), kParallelWords);
  if (threads == 0) {
    Workers one(1);
    fill(one);
    const std::size_t n = trimmed(w.data(), w.size());
    if (n == 0) {
      mpz_set_ui(z, 0);
      return;
    }
    // One call into GMP, as a short number to decimal takes: its
    // conversion from digits, on the words' digits.  Below the tree it
    // beats halving the words by powers of 10^19, above all in a process
    // that has not made a product yet (bench/run.py's size table).
    std::vector<unsigned char> d(n * decimal::kDigitsPerWord);
    const std::size_t len = decimal::to_digits(w.data(), n, reinterpret_cast<char*>(d.data()));
    w.reset();
    for (std::size_t i = 0; i < len; ++i) d[i] = static_cast<unsigned char>(d[i] - '0');
    // n words are below 10^(19 n) < 2^(64 n): n limbs, and one more that
    // GMP may write.
    mp_limb_t* x = mpz_limbs_write(z, static_cast<mp_size_t>(n + 1));
    mpz_limbs_finish(z, mpn_set_str(x, d.data(), len, 10));
    return;
  }
  const std::size_t words = w.size();
  Words power;
  const Shape shape = tree::to_binary_shape(words, control, power);
  Workers workers(threads, tree::work(shape), control.progress);
  {
    ZOLT_PROFILE(kLeavesRow, workers.size());
    fill(workers);
  }
  if (tree_streams(shape, workers.size(), stream)) {
    StreamedLimbs limbs = stream_to_binary(std::move(w), shape, std::move(power), workers, control, stream);
    if (stored) {
      *stored = std::make_unique<LimbsInStore>(std::move(limbs));
    } else {
      stored_to_mpz(limbs, z, workers);
    }
  } else {
    // A tree that fits the memory a spilled conversion leaves its stream
    // is held there, not in the spill's file.
    std::optional<BigBlocksInMemory> in_memory;
    if (stream.store) in_memory.emplace();
    const std::size_t size = shape.leaves * shape.slot;
    mp_limb_t* x = mpz_limbs_write(z, static_cast<mp_size_t>(size));
    tree::binary_leaves(w.data(), words, shape, x, workers, control);
    w.reset();
    {
      const BlockReuse reuse;  // through the tree, not beside the result's bytes
      tree::run_levels(Radix::binary, shape, x, std::move(power), tree::to_binary_twos(shape), workers, control);
    }
    mpz_limbs_finish(z, static_cast<mp_size_t>(trimmed(x, size)));
  }
#ifdef ZOLT_RADIX_PROFILE
  print_profile("decimal to binary", shape.slot);
#endif
}

// Binary to decimal: the value of a number of `bits` bits in base 10^19,
// handed to out: out.text(digits) for a short number, whose digits GMP
// gives at once, or out.words(result, workers) for the tree's words and its
// threads.  Its limbs are read through read, into memory unless the tree
// streams; held, when not null, is where read reads them from, given back
// once they are read.  Returns what out returns (true for 0), or false when
// read does.
template <typename Out>
bool to_decimal(std::size_t bits, const LimbReader& read, Mpz* held, const TreeControl& control, Out& out) {
  if (bits == 0) return true;
  const ConversionMemory stream = conversion_memory();
  const std::size_t n = ceil_div(bits, 64);
  // The whole number in memory: as it is, or read.
  Mpz read_value;
  const auto whole = [&]() -> Mpz* {
    if (held) return held;
    if (!read(0, n, mpz_limbs_write(read_value.get(), static_cast<mp_size_t>(n)))) return nullptr;
    mpz_limbs_finish(read_value.get(), static_cast<mp_size_t>(n));
    return &read_value;
  };
  const unsigned threads = tree::tree_threads(control, n, kParallelLimbs);
  if (threads == 0) {
    Mpz* value = whole();
    if (!value) return false;
    std::vector<unsigned char> d;
    std::vector<mp_limb_t> x(mpz_limbs_read(value->get()), mpz_limbs_read(value->get()) + n);
    *value = Mpz();
    d.resize(n * 20 + 2);  // 19.27 digits a limb, and one more for mpn_get_str
    const std::size_t len = mpn_get_str(d.data(), 10, x.data(), static_cast<mp_size_t>(n));
    std::size_t lead = 0;
    while (lead < len && d[lead] == 0) ++lead;
    std::string text(len - lead, '0');
    for (std::size_t i = lead; i < len; ++i) text[i - lead] = static_cast<char>('0' + d[i]);
    return out.text(text);
  }
  Words power;
  const Shape shape = tree::to_decimal_shape(bits, control, power);
  Workers workers(threads, tree::work(shape), control.progress);
  const std::size_t size = shape.leaves * shape.slot;
  bool written;
  if (tree_streams(shape, workers.size(), stream)) {
    StreamedWords d;
    const auto read_all = [&] {
      if (held) *held = Mpz();
    };
    if (!stream_to_decimal(n, read, read_all, shape, std::move(power), workers, control, stream, d)) return false;
    ZOLT_PROFILE(kDigitsRow, workers.size());
    written = out.words(tree::ResultWords{nullptr, &d.words, d.n}, workers);
  } else {
    // As in words_tree; not the text.
    std::optional<BigBlocksInMemory> in_memory;
    if (stream.store) in_memory.emplace();
    Mpz* value = whole();
    if (!value) return false;
    Words d(size);
    {
      // Blocks are kept for reuse through the tree, not beside the text.
      const BlockReuse reuse;
      tree::decimal_leaves(mpz_limbs_read(value->get()), n, 0, shape, d.data(), workers);
      *value = Mpz();
      tree::run_levels(Radix::decimal, shape, d.data(), std::move(power), 0, workers, control);
    }
    in_memory.reset();
    ZOLT_PROFILE(kDigitsRow, workers.size());
    written = out.words(tree::ResultWords{d.data(), nullptr, trimmed(d.data(), size)}, workers);
  }
#ifdef ZOLT_RADIX_PROFILE
  print_profile("binary to decimal", shape.slot);
#endif
  return written;
}

// to_decimal of v (consumed), its limbs read from it.
template <typename Out>
bool to_decimal(mpz_ptr v, const TreeControl& control, Out& out) {
  Mpz value;
  mpz_swap(value.get(), v);
  const std::size_t n = value.size();
  if (n == 0) return true;
  const LimbReader read = [&](std::size_t first, std::size_t count, std::uint64_t* to) {
    const mp_limb_t* x = mpz_limbs_read(value.get());
    const std::size_t have = first < n ? std::min(count, n - first) : 0;
    std::copy(x + first, x + first + have, to);
    std::fill(to + have, to + count, 0);
    return true;
  };
  return to_decimal(mpz_sizeinbase(value.get(), 2), read, &value, control, out);
}

// The digit pieces' sink for to_decimal.
struct Pieces {
  const DigitSink& write;
  std::size_t piece_words;
  bool text(const std::string& digits) {
    const std::size_t piece = piece_words * decimal::kDigitsPerWord;
    for (std::size_t at = 0; at < digits.size(); at += piece)
      if (!write(digits.data() + at, std::min(piece, digits.size() - at))) return false;
    return true;
  }
  bool words(const tree::ResultWords& r, Workers& workers) { return tree::write_pieces(r, piece_words, write, workers); }
};

std::size_t piece_words(const TreeControl& control) {
  return std::max<std::size_t>(
      1, (control.tuning.digit_piece ? control.tuning.digit_piece : kDigitPiece) / decimal::kDigitsPerWord);
}

}  // namespace

void binary_to_digits(mpz_ptr v, std::string& out, const TreeControl& control) {
  // The whole text at once.
  struct Whole {
    std::string& out;
    bool text(const std::string& digits) {
      out = digits;
      return true;
    }
    bool words(const tree::ResultWords& r, Workers& workers) {
      tree::write_whole(r, out, workers);
      return true;
    }
  } whole{out};
  out.clear();
  to_decimal(v, control, whole);
}

bool binary_to_digit_pieces(mpz_ptr v, const DigitSink& write, const TreeControl& control) {
  Pieces pieces{write, piece_words(control)};
  return to_decimal(v, control, pieces);
}

bool limbs_to_digit_pieces(std::size_t bits, const LimbReader& read, const DigitSink& write,
                           const TreeControl& control) {
  Pieces pieces{write, piece_words(control)};
  return to_decimal(bits, read, nullptr, control, pieces);
}

void words_to_binary(std::uint64_t* w, std::size_t n, mpz_ptr z, const TreeControl& control) {
  words_tree(Words::adopt(w, n), z, control, [](Workers&) {});
}

void words_to_stored_binary(std::uint64_t* w, std::size_t n, mpz_ptr z, std::unique_ptr<StoredLimbs>& stored,
                            const TreeControl& control) {
  stored.reset();
  words_tree(Words::adopt(w, n), z, control, [](Workers&) {}, &stored);
}

void digits_to_binary(std::string_view digits, mpz_ptr z, const TreeControl& control) {
  const std::size_t n = ceil_div(digits.size(), decimal::kDigitsPerWord);
  Words w(n);
  std::uint64_t* const p = w.data();
  // Word i holds the digits ending 19 i from the text's end, each word on
  // its own: shared among the threads in pieces.
  words_tree(std::move(w), z, control, [&](Workers& workers) {
    constexpr std::size_t kPiece = std::size_t{1} << 16;  // words a task
    workers.run(ceil_div(n, kPiece), [&](std::size_t piece, unsigned) {
      const std::size_t first = piece * kPiece, last = std::min(n, first + kPiece);
      const std::size_t end = digits.size() - first * decimal::kDigitsPerWord;
      const std::size_t start = std::min(digits.size(), last * decimal::kDigitsPerWord);
      decimal::from_digits(digits.data() + (digits.size() - start), end - (digits.size() - start), p + first);
    });
  });
}
