// How a conversion between binary and decimal runs: the settings that a
// caller passes with each conversion, through the numbers' API down to the
// engine (radix.h), which reads them.  Nothing here changes a result: the
// same number converts to the same digits under any control, on any number
// of threads.

#ifndef ZOLT_CONVERSION_CONTROL_H
#define ZOLT_CONVERSION_CONTROL_H

#include <atomic>
#include <cstddef>
#include <cstdint>

class Store;

// A large conversion goes through the engine's trees on several threads; a
// small one is a single-threaded call into GMP.  At most `threads` threads
// work for the conversion at any time, the calling thread included: with
// threads == 1 none is started.
struct ConversionControl {
  // Threads at most; 0 means one per CPU this process may run on.
  unsigned threads = 0;
  // Numbers below this many 64-bit limbs (or base-10^19 words) take the
  // single GMP call; 0 means the built-in thresholds (radix.h).
  std::size_t parallel_limbs = 0;
  // The trees run on one thread per this many limbs, within `threads`;
  // 0 means the built-in figure (radix.h), 1 the whole budget at any size.
  std::size_t limbs_per_thread = 0;
  // The trees' leaves: about this many limbs (or base-10^19 words)
  // converted by GMP; 0 means the built-in size.
  std::size_t leaf_limbs = 0;
  // Binary products whose smaller operand has at least this many limbs,
  // and decimal ones with at least this many words, go through the
  // transform (products.h); 0 means the built-in crossovers.
  std::size_t fft_limbs = 0;
  std::size_t decimal_fft_words = 0;
  // Digits written at a time where they are written in pieces (radix.h);
  // 0 means the built-in size.
  std::size_t digit_piece = 0;
  // Numbers of at least this many limbs or words have the top node of
  // their tree made in pieces (radix.h); 0 means the built-in size.
  std::size_t pieced_top_words = 0;
  // When set, receives the share of the work done, in parts per million,
  // from the conversion's threads while it runs; it stays below 1000000.
  std::atomic<std::uint32_t>* progress = nullptr;
  // With a store (store.h) and a memory of more than 0 bytes: a conversion
  // whose tree would hold more than `memory` bytes keeps its slots in the
  // store and holds about that much at most (radix_stream.h); its big
  // blocks come from memory meanwhile, whatever source is set (memory.h).
  Store* store = nullptr;
  std::uint64_t memory = 0;
};

#endif  // ZOLT_CONVERSION_CONTROL_H
