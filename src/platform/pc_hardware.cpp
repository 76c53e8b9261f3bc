/*
 * Forwards hardware requests to the Pc that platform::pc() returns; all machine state lives there
 * and none is kept here. Routines for ports, the interrupt flag, software interrupts, memory
 * copies, code offsets, the heap and idle time hold a Pc::Access until they return, so their
 * several steps count as one. The data and code segment routines and the stack pointer read do
 * without it.
 */
#include "platform/pc_hardware.h"

#include <cstring>

#include "machine/pc.h"
#include "platform/binding.h"

namespace vellomar {

using machine::Pc;

std::uint16_t inport_byte(std::uint16_t port) {
  Pc& pc = platform::pc();
  Pc::Access access(pc);
  return pc.io_read(port);
}

void outport_byte(std::uint16_t port, std::uint16_t value) {
  Pc& pc = platform::pc();
  Pc::Access access(pc);
  pc.io_write(port, static_cast<std::uint8_t>(value & 0xFF));
}

void interrupts_off() {
  Pc& pc = platform::pc();
  Pc::Access access(pc);
  pc.clear_interrupt_flag();
}

void interrupts_on() {
  Pc& pc = platform::pc();
  Pc::Access access(pc);
  pc.set_interrupt_flag();
}

std::uint16_t interrupts_save_off() {
  Pc& pc = platform::pc();
  Pc::Access access(pc);
  // The result is this one bit or 0, not a whole flags word. A nested save returns 0, so its
  // restore leaves interrupts off until the outer restore.
  const std::uint16_t flags = pc.interrupt_flag() ? hw::kFlagInterrupt : 0;
  pc.clear_interrupt_flag();
  return flags;
}

void interrupts_restore(std::uint16_t saved_flags) {
  Pc& pc = platform::pc();
  Pc::Access access(pc);
  if ((saved_flags & hw::kFlagInterrupt) != 0) pc.set_interrupt_flag();
  else pc.clear_interrupt_flag();
}

std::uint16_t call_interrupt(std::uint8_t number, RegisterSet* in, RegisterSet* out) {
  Pc& pc = platform::pc();
  Pc::Access access(pc);
  // Working on a copy lets `in` and `out` be the same set.
  RegisterSet regs = *in;
  const std::uint16_t flags = pc.software_interrupt(number, regs);
  *out = regs;
  return flags;
}

void far_move(std::uint16_t count, NearAddress source_offset, std::uint16_t source_segment,
              NearAddress destination_offset, std::uint16_t destination_segment) {
  Pc& pc = platform::pc();
  Pc::Access access(pc);
  const std::uint16_t ds = pc.data_segment();
  // A pointer counts only when its segment equals DS; a plain offset has a null pointer and goes
  // through the Pc's memory even there.
  auto* source = static_cast<std::uint8_t*>(source_segment == ds ? source_offset.pointer() : nullptr);
  auto* destination = static_cast<std::uint8_t*>(destination_segment == ds ? destination_offset.pointer() : nullptr);
  // Bytes move singly in ascending order, so an overlapping destination above the source rereads
  // bytes already written. In the Pc's memory offsets wrap within the segment: 0xFFFF is followed
  // by 0x0000.
  for (std::uint16_t i = 0; i < count; ++i) {
    const std::uint8_t byte =
        source != nullptr ? source[i]
                          : pc.read_byte(source_segment, static_cast<std::uint16_t>(source_offset.offset() + i));
    if (destination != nullptr) destination[i] = byte;
    else pc.write_byte(destination_segment, static_cast<std::uint16_t>(destination_offset.offset() + i), byte);
  }
}

std::uint16_t data_segment() { return platform::pc().data_segment(); }

std::uint16_t code_segment() { return platform::pc().code_segment(); }

void load_data_segment(std::uint16_t segment) { platform::pc().set_data_segment(segment); }

std::uint16_t code_offset_of(Routine routine) {
  Pc& pc = platform::pc();
  Pc::Access access(pc);
  return pc.code_offset(routine);
}

std::uint16_t current_stack_pointer() {
  // The program's stack is a 64 KiB-aligned segment: the low 16 bits of
  // the stack pointer are its offset there.
  std::uintptr_t sp = 0;
#if defined(__x86_64__)
  asm volatile("mov %%rsp, %0" : "=r"(sp));
#else
  sp = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
#endif
  return static_cast<std::uint16_t>(sp & 0xFFFF);
}

void* heap_allocate(std::uint16_t bytes) {
  Pc& pc = platform::pc();
  Pc::Access access(pc);
  return pc.allocate(bytes);
}

void heap_free(void* block) {
  Pc& pc = platform::pc();
  Pc::Access access(pc);
  pc.release(block);
}

void idle_count(std::int16_t count) {
  // Zero or a negative count spends no time.
  if (count <= 0) return;
  Pc& pc = platform::pc();
  Pc::Access access(pc);
  pc.spend(static_cast<machine::Time>(count) * kIdleStepMicroseconds * machine::kMicrosecond);
}

}  // namespace vellomar
