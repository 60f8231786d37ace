#pragma once

// Runs a callable on a thread with a small stack, as a host's worker thread may have, so
// that a test sees a stack overflow as a crash rather than not at all on the main thread's
// 8 MB.

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>
#include <exception>
#include <functional>

namespace kalvorcore::testing {

inline constexpr std::size_t small_stack_bytes = std::size_t{256} << 10;

// Runs `work` on a new thread with `stack_bytes` of stack and joins it; an exception that
// `work` throws is thrown again on the calling thread.
inline void on_small_stack(const std::function<void()>& work, std::size_t stack_bytes = small_stack_bytes) {
  struct Job {
    const std::function<void()>* work;
    std::exception_ptr error;
  } job{&work, nullptr};
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_bytes), 0);
  pthread_t thread;
  const int created = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        try {
          (*j->work)();
        } catch (...) {
          j->error = std::current_exception();
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(created, 0);
  pthread_join(thread, nullptr);
  if (job.error) std::rethrow_exception(job.error);
}

}  // namespace kalvorcore::testing
