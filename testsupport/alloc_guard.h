#pragma once
// Test-only allocation guard: while an AllocGuard is alive on a thread, every
// allocation and release on that thread (operator new and delete, malloc,
// calloc, realloc, free) is counted, except inside simulator code (the stand-in
// for the operating system, platform/sim/sim_scope.h). Other threads are not affected. Plain
// builds replace the global allocation functions (forwarding to the C
// library); sanitizer builds count through the sanitizer's allocation hooks.
//
//   {
//     corvane::testsupport::AllocGuard guard;
//     engine->process_frame(in, out, false);
//     EXPECT_EQ(guard.allocations(), 0u);
//   }
// or EXPECT_NO_ALLOCATION(engine->process_frame(in, out, false));
#include <cstddef>

namespace corvane::testsupport {

class AllocGuard {
 public:
  AllocGuard() noexcept;  // starts counting on this thread (guards nest)
  ~AllocGuard();          // stops counting
  AllocGuard(const AllocGuard&) = delete;
  AllocGuard& operator=(const AllocGuard&) = delete;

  // Allocations (new, new[], malloc, calloc, realloc) since this guard started.
  std::size_t allocations() const noexcept;
  // Releases of non-null pointers (delete, free) since this guard started.
  std::size_t releases() const noexcept;
  // Size of the first allocation counted (0 when none).
  std::size_t first_size() const noexcept;

 private:
  std::size_t start_allocations_;
  std::size_t start_releases_;
};

}  // namespace corvane::testsupport

// Fails the current test when `statement` allocates or frees on this thread.
#define EXPECT_NO_ALLOCATION(statement)                                               \
  do {                                                                                \
    std::size_t corvane_allocs_ = 0, corvane_frees_ = 0, corvane_first_ = 0;          \
    {                                                                                 \
      ::corvane::testsupport::AllocGuard corvane_guard_;                              \
      statement;                                                                      \
      corvane_allocs_ = corvane_guard_.allocations();                                 \
      corvane_frees_ = corvane_guard_.releases();                                     \
      corvane_first_ = corvane_guard_.first_size();                                   \
    }                                                                                 \
    EXPECT_EQ(corvane_allocs_, 0u)                                                    \
        << "allocation in " #statement << " (first: " << corvane_first_ << " bytes)"; \
    EXPECT_EQ(corvane_frees_, 0u) << "release in " #statement;                        \
  } while (0)
