/*
 * Turns fuzzer bytes into numbers, texts and conversion settings, and ends the process when a
 * target finds a mismatch. Setup runs once before any input; after that a target cuts its input
 * with operands() or expand(), may convert under tree_control()'s settings, and reports through
 * fail(). The conversion memory set by StreamThroughStore is shared by the process, so it holds
 * until that object is destroyed.
 */
#include "fuzz_support.h"

#include <linux/magic.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "conversion_memory.h"
#include "store.h"

// libFuzzer calls this once before the first input: the process is set up as
// zolt's own main sets it up.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  byte_number_setup();
  return 0;
}

namespace fuzz {

Tuned tree_control(std::uint8_t flags, std::atomic<std::uint32_t>* progress) {
  // Flags 0x54, for example, pick 2 threads, leaves of 4 limbs and the transform; the thread
  // choices 1 and 3 both mean two threads.
  static const unsigned kThreads[] = {1, 2, 3, 2};
  static const std::size_t kLeafLimbs[] = {1, 4, 16, 64};
  Tuned c;
  c.threads = kThreads[(flags >> 2) & 3];
  c.tuning.leaf_limbs = kLeafLimbs[(flags >> 4) & 3];
  c.tuning.parallel_limbs = 1;
  c.tuning.limbs_per_thread = 1;
  c.tuning.fft_limbs = flags & 0x40 ? 64 : 0;  // the transform from 64 limbs on
  c.progress = progress;
  return c;
}

StreamThroughStore::StreamThroughStore(std::uint8_t memory) {
  // On a tmpfs: the runs are for the streamed code, not the disk, whose
  // direct transfers of a few words at a time make a run in a small memory
  // take seconds to minutes (past libFuzzer's timeout).  Without one the
  // conversions stay in memory, as said once.
  static const std::unique_ptr<Store> store = [] {
    const char* tmpdir = std::getenv("TMPDIR");
    for (const char* dir : {"/dev/shm", tmpdir ? tmpdir : "/tmp", "/tmp"}) {
      struct statfs fs;
      // A directory that cannot be examined or lies on another file system is passed over, and so
      // is one where opening the store yields nothing.
      if (statfs(dir, &fs) != 0 || fs.f_type != TMPFS_MAGIC) continue;
      if (auto s = Store::open(dir)) return s;
    }
    std::fprintf(stderr, "fuzz: no tmpfs can hold a store, so the conversions do not stream through one\n");
    return std::unique_ptr<Store>();
  }();
  set_conversion_memory({store.get(), (std::uint64_t{memory} + 1) << 13});
}

// Resets to the default instead of restoring an earlier setting, so two of these must not overlap.
StreamThroughStore::~StreamThroughStore() { set_conversion_memory({}); }

std::string expand(std::string_view source, bool run_length_coded, std::size_t limit) {
  if (!run_length_coded) return std::string(source);
  std::string out;
  // An odd last byte has no partner and is dropped. A count byte of 16 gives 1 + 256 / 8 = 33
  // copies, 0 still gives one, and the last run is cut to end at the limit.
  for (std::size_t i = 0; i + 1 < source.size() && out.size() < limit; i += 2) {
    const std::size_t k = static_cast<std::uint8_t>(source[i]);
    out.append(std::min(1 + k * k / 8, limit - out.size()), source[i + 1]);
  }
  return out;
}

namespace {

ByteNumber to_number(const std::string& s) { return ByteNumber(s.begin(), s.end()); }

}  // namespace

Operands operands(const std::uint8_t* data, std::size_t size) {
  Operands ops;
  if (size < 3) return ops;
  const std::uint8_t flags = data[0];
  // The divisor is at least 1, since shorter inputs have returned. With a 10-byte body, bytes 1
  // and 4 make 260, and 260 % 11 = 7: seven bytes for a, three for b.
  const std::size_t split = (std::size_t{data[1]} << 8 | data[2]) % (size - 3 + 1);
  const std::string_view body(reinterpret_cast<const char*>(data + 3), size - 3);
  ops.a = to_number(expand(body.substr(0, split), flags & 1));
  ByteNumber second = to_number(expand(body.substr(split), flags & 2));
  ops.relation = static_cast<Relation>((flags >> 2) & 3);
  switch (ops.relation) {
    case Relation::independent:
      ops.b = std::move(second);
      break;
    // b stays empty here; the caller has to use a in its place.
    case Relation::same_object:
      break;
    case Relation::close:
      ops.b = ops.a;
      // A source as long as a replaces the copy whole, as the offset below would otherwise fall
      // before its beginning. With 5 bytes in a and 2 in the source, only the last two change.
      if (second.size() >= ops.b.size()) {
        ops.b = std::move(second);
      } else {
        std::copy(second.begin(), second.end(), ops.b.end() - static_cast<std::ptrdiff_t>(second.size()));
      }
      break;
    case Relation::equal_copy:
      ops.b = ops.a;
      break;
  }
  return ops;
}

namespace {

void print_hex(const char* label, const ByteNumber& n) {
  std::fprintf(stderr, "%s (%zu bytes):", label, n.size());
  const std::size_t shown = std::min<std::size_t>(n.size(), 256);
  for (std::size_t i = 0; i < shown; ++i) std::fprintf(stderr, " %02X", n[i]);
  std::fprintf(stderr, "%s\n", shown < n.size() ? " ..." : "");
}

}  // namespace

void fail(const char* what, const ByteNumber& a, const ByteNumber* b) {
  std::fprintf(stderr, "MISMATCH: %s\n", what);
  print_hex("a", a);
  if (b) print_hex("b", *b);
  std::abort();
}

void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "MISMATCH: %s\ntext (%zu characters):", what, text.size());
  const std::size_t shown = std::min<std::size_t>(text.size(), 256);
  // Without the cast a negative char would be sign-extended and print as FFFFFFxx.
  for (std::size_t i = 0; i < shown; ++i) std::fprintf(stderr, " %02X", static_cast<unsigned char>(text[i]));
  std::fprintf(stderr, "%s\n", shown < text.size() ? " ..." : "");
  std::abort();
}

}  // namespace fuzz
