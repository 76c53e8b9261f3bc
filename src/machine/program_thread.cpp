/*
 * Runs a caller's function to completion on a new thread whose stack is a block mapped by the
 * first run() and reused until destruction. run() paints the block, starts main() on it and joins;
 * main() publishes the thread id around the body. deepest_use() then reads what paint is left.
 */
#include "machine/program_thread.h"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace vellomar::machine {
namespace {

constexpr std::size_t kGuardSize = 4096;
constexpr std::byte kPaint{0xA5};

// Set on the program's thread while it runs: the signal handler's test of
// where it runs costs no system call.
thread_local bool on_program_thread_flag = false;

}  // namespace

ProgramThread::~ProgramThread() {
  if (mapping_ != nullptr) munmap(mapping_, mapping_size_);
}

bool ProgramThread::on_program_thread() { return on_program_thread_flag; }

bool ProgramThread::run(void (*body)(void*), void* context) {
  if (mapping_ == nullptr) {
    mapping_size_ = 3 * kStackSize;
    void* mapping = mmap(nullptr, mapping_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return false;
    mapping_ = static_cast<std::byte*>(mapping);
    const auto address = reinterpret_cast<std::uintptr_t>(mapping_);
    // Rounds up to a 64 KiB boundary at least one stack size in, leaving room below for the guard:
    // mapping 0x70001000 gives base 0x70020000, ending at 0x70030000, inside the mapping's end at
    // 0x70031000.
    const std::uintptr_t aligned = (address + kStackSize + kStackSize - 1) & ~(kStackSize - 1);
    stack_base_ = reinterpret_cast<std::byte*>(aligned);
    mprotect(stack_base_ - kGuardSize, kGuardSize, PROT_NONE);
  }
  // Must precede thread creation, which already writes to the top of this block.
  std::memset(stack_base_, static_cast<int>(kPaint), kStackSize);
  body_ = body;
  context_ = context;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, stack_base_, kStackSize);
  pthread_t thread{};
  const bool created = pthread_create(&thread, &attr, &ProgramThread::main, this) == 0;
  pthread_attr_destroy(&attr);
  if (!created) return false;
  // The stack, body_ and context_ stay in use until the thread ends.
  pthread_join(thread, nullptr);
  return true;
}

void* ProgramThread::main(void* self) {
  ProgramThread& thread = *static_cast<ProgramThread*>(self);
  thread.tid_.store(static_cast<int>(syscall(SYS_gettid)), std::memory_order_release);
  on_program_thread_flag = true;
  thread.body_(thread.context_);
  thread.tid_.store(0, std::memory_order_release);
  return nullptr;
}

std::size_t ProgramThread::deepest_use() const {
  if (stack_base_ == nullptr) return 0;
  // The stack grows down, so paint survives from the base up: 60000 intact bytes mean 5536 used.
  std::size_t untouched = 0;
  while (untouched < kStackSize && stack_base_[untouched] == kPaint) ++untouched;
  return kStackSize - untouched;
}

std::int64_t ProgramThread::cpu_time() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace vellomar::machine
