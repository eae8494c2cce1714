// The front end's decision about a whole-file conversion (c alone, d
// alone): read what the process may use (memory_budget.h), ask the memory
// plan how the conversion fits (memory_plan.h), and carry the plan out on
// the conversion's control, starting the spill (spill.h) when it says so;
// or refuse the run, with one line on standard error, before anything is
// converted.  Conversions below kPlannedSize are left as they are.
//
// What is to be converted is planned for before it is read whole, so that
// the reading itself fits: a regular input by its size, anything read to
// its end (a pipe, the count file's digits) again each time before its
// buffer moves to larger storage.  A spill the plan asks for starts at once,
// and what is read from then on goes to its file; with it a store in the
// same directory, through which the conversion's tree streams in the memory
// the plan leaves it (conversion_memory.h).

#ifndef ZOLT_MEMORY_FIT_H
#define ZOLT_MEMORY_FIT_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "byte_number.h"
#include "input.h"
#include "memory_budget.h"
#include "memory_plan.h"
#include "spill.h"
#include "store.h"

class ConversionFit {
 public:
  // For conversion c, whose result goes to output (a spill file may go
  // beside it) and which control would run.
  ConversionFit(Conversion c, const char* output, const ConversionControl& control);

  // Whether size bytes or digits, read so far or to come, can be converted,
  // `held` bytes of them held already in memory of the process's own (a
  // spill started now must hold them too until they move to its file);
  // plans for them when they are enough to plan for and more than was last
  // planned for (or fewer than a refusal was for), and starts a spill if
  // the plan is one.  False if they cannot fit: then refuse() says why.
  bool allow(std::uint64_t size, std::uint64_t held = 0);
  // allow() as a reader asks it (input.h's MayHold).
  MayHold reader() {
    return [this](std::uint64_t size, std::uint64_t held) { return allow(size, held); };
  }

  // The threads the last plan allows (all of them where none was made).
  unsigned threads() const;

  // allow(size, held) for the conversion itself, and its plan carried out:
  // its threads on control, and a spill's store and stream memory for the
  // engine (conversion_memory.h).
  bool apply(std::uint64_t size, ConversionControl& control, std::uint64_t held = 0);
  // The same for a conversion of number, held whole: apply(number.size(),
  // control, number.size()), and a spill that starts now takes the number
  // too, copied into its file, where its pages can be written out.
  bool apply(ByteNumber& number, ConversionControl& control);

  // The result goes to a file in dir, and of size bytes or digits
  // converted it has at most result_size(size) bytes: where dir's file
  // system keeps its pages in memory (memory_backed), they are planned for
  // as memory that the run keeps, on top of the conversion.
  void result_to(const char* dir, std::uint64_t (*result_size)(std::uint64_t));

  // What the run holds beside the conversion, all through it and in memory
  // of its own (an input held whole): `resident` bytes of memory in
  // `mapped` bytes of address space, which the plan does without.  Before
  // the first allow().
  void hold_beside(std::uint64_t resident, std::uint64_t mapped) {
    beside_resident_ = resident;
    beside_mapped_ = mapped;
  }

  // Whether the last plan spills the conversion: its tree streams through
  // a store, and what it converts need not be held whole.
  bool spills() const { return plan_.kind == Plan::spill; }

  // Whether the conversion is refused: the last plan refused it, the budget
  // could not be read (a kernel file it is read from could not be opened:
  // too many open files, say), or it was a spill that could not start (the
  // store's file or the spill's could not be made in any place with room).
  // The refusal, printed on standard error: the plan's line, or the file or
  // the spill's place and why it could not be opened.
  bool refused() const { return plan_.kind >= Plan::refuse_memory || failed_.has_value(); }
  void refuse() const;

 private:
  Conversion conversion_;
  unsigned threads_;
  std::vector<std::string> candidates_;  // where a spill file may go, in order
  bool budget_read_ = false;
  MemoryBudget budget_;
  std::vector<SpillPlace> places_;
  const SpillPlace* roomiest_ = nullptr;  // of places_, the last plan's place for a spill
  std::uint64_t planned_ = 0;  // the size last planned for
  std::uint64_t (*kept_size_)(std::uint64_t) = nullptr;  // of a result kept in memory
  Plan plan_;
  std::unique_ptr<Store> store_;  // a spill's, for the streamed tree
  // What could not be opened (a kernel file of the budget, or "temporary
  // file in DIR" for a spill that could not start), and why.
  struct Failure {
    std::string what;
    int error;
  };
  std::optional<Failure> failed_;
  std::uint64_t beside_resident_ = 0, beside_mapped_ = 0;
  // The budget less what is held beside the conversion.
  MemoryBudget for_conversion() const;
};

// The front end's check on an input that cN, dN and d alone read whole,
// having no size to trust (a pipe, a device): each time before its buffer
// moves to larger storage, whether the run can hold what it will then
// hold (holding_peak of memory_plan.h) within the memory the process may
// use, read again each time.  An input that would not fit is refused
// there, before it is held: one that never ends (/dev/zero) too.  Inputs
// below kPlannedSize are not checked.  Address space is not: a limit of it
// makes the growth itself fail, which ends the run as out of memory.
class HeldInputFit {
 public:
  // For the input of that name.
  explicit HeldInputFit(const char* name) : name_(name) {}

  // Whether the run can come to hold size bytes of the input, held of them
  // held already (input.h's MayHold).  Once it says no it says no again.
  bool allow(std::uint64_t size, std::uint64_t held);
  // allow() as the reader of the whole input asks it.
  MayHold reader() {
    return [this](std::uint64_t size, std::uint64_t held) { return allow(size, held); };
  }

  // Whether it said no, and why, printed on standard error: the need, or
  // a kernel file of the budget that could not be opened and why.
  bool refused() const { return refused_; }
  void refuse() const;

 private:
  const char* name_;
  bool refused_ = false;
  std::uint64_t need_ = 0, memory_ = 0;  // of the refusal
  MemoryBudget::Unread unread_;  // a budget that could not be read
};

#endif  // ZOLT_MEMORY_FIT_H
