// The program's own thread and its 64 KiB stack segment, on either clock.
//
// The stack is one segment, aligned so that the low 16 bits of a stack
// address are its offset in it, with a guard page below. The program, its
// interrupt handlers and the machine's signal frames all run on it, so its
// use is bounded by design (see LiveClock for the interrupt side) and can be
// measured: the segment is painted before each run, and deepest_use() finds
// the lowest byte the run wrote.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vellomar::machine {

class ProgramThread {
 public:
  static constexpr std::size_t kStackSize = 64 * 1024;

  ProgramThread() = default;
  ~ProgramThread();
  ProgramThread(const ProgramThread&) = delete;
  ProgramThread& operator=(const ProgramThread&) = delete;

  // Runs body(context) on a new thread on the stack and waits for its end.
  // False when the stack or the thread could not be made.
  bool run(void (*body)(void*), void* context);

  // The segment's base (valid once a run has begun).
  const std::byte* stack_base() const { return stack_base_; }
  // Bytes of the segment, counted from its top, that the last run used:
  // the thread's own control block and everything the program, its handlers
  // and the signal frames pushed.
  std::size_t deepest_use() const;

  // While a run is on: the thread's kernel id, 0 before it begins and once
  // its body has returned. Read from any thread: a signal sent by this id
  // (tgkill) to a thread that has ended meanwhile finds no thread, where a
  // pthread_t would name memory the run's end gives back.
  int tid() const { return tid_.load(std::memory_order_acquire); }
  // True on the program's thread (no system call: a thread-local flag).
  static bool on_program_thread();
  // The CPU time the calling thread has used (async-signal-safe).
  static std::int64_t cpu_time();

 private:
  static void* main(void* self);

  std::byte* mapping_ = nullptr;
  std::size_t mapping_size_ = 0;
  std::byte* stack_base_ = nullptr;
  std::atomic<int> tid_{0};
  void (*body_)(void*) = nullptr;
  void* context_ = nullptr;
};

}  // namespace vellomar::machine
