// The digit text of a tree to decimal's result, from its words in memory
// or in a store, whole or in pieces.  See radix_tree.h.

#include <algorithm>
#include <vector>

#include "decimal_words.h"
#include "radix_tree.h"
#include "stored.h"
#include "workers.h"

namespace tree {

namespace {

// The words w[0, count) as 19 digits each, most significant first, at out:
// shared among the threads in ranges.
void whole_digits(const std::uint64_t* w, std::size_t count, char* out, Workers& workers) {
  const std::size_t per = std::max<std::size_t>(std::size_t{1} << 12, ceil_div(count, 4 * std::size_t{workers.size()}));
  workers.run(ceil_div(count, per), [&](std::size_t k, unsigned) {
    // Words at [a, b) from the top.
    const std::size_t a = k * per, b = std::min(count, a + per);
    decimal::to_whole_digits(w + (count - b), b - a, out + a * decimal::kDigitsPerWord);
  });
}

// The words [lo, lo + count) of the result: where they are in memory, or
// read from the store into buffer (room for count), a piece a thread.
const std::uint64_t* words_at(const ResultWords& r, std::size_t lo, std::size_t count, std::uint64_t* buffer,
                              Workers& workers) {
  if (r.memory) return r.memory + lo;
  constexpr std::size_t kPiece = std::size_t{1} << 16;
  workers.run(ceil_div(count, kPiece), [&](std::size_t q, unsigned) {
    const std::size_t at = q * kPiece;
    r.stored->read(lo + at, std::min(kPiece, count - at), buffer + at);
  });
  return buffer;
}

// Words read from a store at a time for the whole text.
constexpr std::size_t kStoredPieceWords = std::size_t{1} << 18;

// The result's top word, from memory or the store.
std::uint64_t top_word_of(const ResultWords& r) {
  std::uint64_t w = 0;
  if (r.memory) {
    w = r.memory[r.n - 1];
  } else {
    r.stored->read(r.n - 1, 1, &w);
  }
  return w;
}

}  // namespace

void write_whole(const ResultWords& r, std::string& out, Workers& workers) {
  const std::size_t n = r.n;
  const std::uint64_t top_word = top_word_of(r);
  out.resize(decimal::digit_count(top_word, n));
  const std::size_t top = decimal::to_digits(&top_word, 1, out.data());
  if (r.memory) return whole_digits(r.memory, n - 1, out.data() + top, workers);
  // From the store a piece of words at a time, from the top.
  const std::size_t piece = std::min<std::size_t>(n, kStoredPieceWords);
  std::vector<std::uint64_t> words(piece);
  for (std::size_t hi = n - 1, at = top; hi > 0;) {
    const std::size_t count = std::min(hi, piece), lo = hi - count;
    whole_digits(words_at(r, lo, count, words.data(), workers), count, out.data() + at, workers);
    at += count * decimal::kDigitsPerWord;
    hi = lo;
  }
}

bool write_pieces(const ResultWords& r, std::size_t piece_words, const DigitSink& write, Workers& workers) {
  const std::size_t n = r.n;
  const std::uint64_t top_word = top_word_of(r);
  std::vector<char> buffer(std::min(n, piece_words) * decimal::kDigitsPerWord + decimal::kDigitsPerWord);
  std::vector<std::uint64_t> words(r.memory ? 0 : std::min(n, piece_words));
  // Pieces of piece_words words from the top, each made on all the
  // threads in one buffer: the text is never held whole.
  for (std::size_t top = n; top > 0;) {
    const std::size_t count = std::min(top, piece_words), lo = top - count;
    const std::uint64_t* w = words_at(r, lo, top == n ? count - 1 : count, words.data(), workers);
    std::size_t chars = 0;
    if (top == n) {
      chars = decimal::to_digits(&top_word, 1, buffer.data());
      whole_digits(w, count - 1, buffer.data() + chars, workers);
      chars += (count - 1) * decimal::kDigitsPerWord;
    } else {
      whole_digits(w, count, buffer.data(), workers);
      chars = count * decimal::kDigitsPerWord;
    }
    if (!write(buffer.data(), chars)) return false;
    top = lo;
  }
  return true;
}

}  // namespace tree
