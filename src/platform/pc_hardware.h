// The program's access to the PC's hardware and BIOS: I/O ports, the
// interrupt flag, software interrupts, far memory, segments and the stack
// pointer. Each routine is one indivisible instruction of the emulated CPU:
// no interrupt is taken in the middle of one.
#pragma once

#include <cstdint>

#include "machine/cpu.h"
#include "machine/registers.h"

namespace vellomar {

using RegisterSet = machine::RegisterSet;
using Routine = machine::Routine;

// An offset argument of far_move: a plain offset within a segment of the
// PC's memory, or, in the program's own data segment, the address of a
// variable (the near pointer that a 16-bit offset stands for).
class NearAddress {
 public:
  NearAddress(std::uint16_t offset) : offset_(offset) {}  // NOLINT: used like an integer
  NearAddress(void* pointer) : pointer_(pointer) {}       // NOLINT
  NearAddress(const void* pointer) : pointer_(const_cast<void*>(pointer)) {}  // NOLINT
  std::uint16_t offset() const { return offset_; }
  void* pointer() const { return pointer_; }

 private:
  std::uint16_t offset_ = 0;
  void* pointer_ = nullptr;
};

// Reads one byte from an I/O port; the high 8 bits of the result are 0.
std::uint16_t inport_byte(std::uint16_t port);
// Writes the low 8 bits of `value` to an I/O port.
void outport_byte(std::uint16_t port, std::uint16_t value);

// CLI and STI. They do not nest: interrupts_on enables unconditionally.
void interrupts_off();
void interrupts_on();
// PUSHF; CLI and POPF: for a step that must not be split whatever the
// caller's interrupt state, without changing that state.
std::uint16_t interrupts_save_off();
void interrupts_restore(std::uint16_t saved_flags);

// INT n with all eight registers loaded from `in` and stored into `out`
// afterwards; returns the flags (bit 0x40 is the zero flag).
std::uint16_t call_interrupt(std::uint8_t number, RegisterSet* in, RegisterSet* out);

// Copies `count` bytes from source segment:offset to destination
// segment:offset.
void far_move(std::uint16_t count, NearAddress source_offset, std::uint16_t source_segment,
              NearAddress destination_offset, std::uint16_t destination_segment);

std::uint16_t data_segment();
std::uint16_t code_segment();
// MOV DS: an interrupt entry loads the program's data segment.
void load_data_segment(std::uint16_t segment);
// The offset of a routine in the program's code segment (FP_OFF).
std::uint16_t code_offset_of(Routine routine);

// The caller's stack pointer, an offset within the stack segment.
std::uint16_t current_stack_pointer();

// The program's heap (malloc and free).
void* heap_allocate(std::uint16_t bytes);
void heap_free(void* block);

// An empty counting loop of `count` steps: CPU time passes, interrupts are
// served meanwhile. One step lasts kIdleStepMicroseconds: what a compiled
// empty loop with a 16-bit counter (increment, compare, branch: some 40
// clocks) took on the 4.77 MHz 8088 the program was written for, so that
// the capture's count of 5000 lasts 40 ms, the few tens of milliseconds it
// took there (an AT did it in about a quarter of that). Keys typed during a
// capture go out within that time; the count still holds the capture back
// enough for XON/XOFF to engage when the ring fills behind a slow screen.
inline constexpr int kIdleStepMicroseconds = 8;
void idle_count(std::int16_t count);

}  // namespace vellomar
