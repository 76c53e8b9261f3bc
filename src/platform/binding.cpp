/*
 * Keeps the process-wide pointers to one machine and its DOS, set by bind_machine() without taking
 * ownership, and hands them out as references.
 */
#include "platform/binding.h"

#include <cstdio>
#include <cstdlib>

namespace vellomar::platform {
namespace {
machine::Pc* bound_pc = nullptr;
machine::Dos* bound_dos = nullptr;

[[noreturn]] void unbound(const char* what) {
  std::fprintf(stderr, "vellomar: no %s bound to the platform\n", what);
  std::abort();
}
}  // namespace

void bind_machine(machine::Pc* pc, machine::Dos* dos) {
  bound_pc = pc;
  bound_dos = dos;
}

machine::Pc& pc() {
  // A missing binding aborts here instead of dereferencing null.
  if (bound_pc == nullptr) unbound("machine");
  return *bound_pc;
}

machine::Dos& dos() {
  if (bound_dos == nullptr) unbound("DOS");
  return *bound_dos;
}

}  // namespace vellomar::platform
