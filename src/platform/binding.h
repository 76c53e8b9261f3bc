// The machine that the platform routines stand on. The launcher (or a test)
// binds one emulated PC before the program runs; every platform routine is
// a thin call into it.
#pragma once

namespace vellomar::machine {
class Pc;
class Dos;
}  // namespace vellomar::machine

namespace vellomar::platform {

void bind_machine(machine::Pc* pc, machine::Dos* dos);
machine::Pc& pc();
machine::Dos& dos();

}  // namespace vellomar::platform
