// CPU-level types shared by the machine and the program's platform layer.
#pragma once

#include <cstdint>

namespace vellomar::machine {

// The register image passed to and from a software interrupt.
struct RegisterSet {
  std::uint16_t ax = 0;
  std::uint16_t bx = 0;
  std::uint16_t cx = 0;
  std::uint16_t dx = 0;
  std::uint16_t si = 0;
  std::uint16_t di = 0;
  std::uint16_t ds = 0;
  std::uint16_t es = 0;
};

// A routine of the program that the CPU can enter through the vector table.
using Routine = void (*)();

}  // namespace vellomar::machine
