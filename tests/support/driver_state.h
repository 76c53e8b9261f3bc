// Test support: the driver's static state back as at program start, for
// fixtures that run the driver or the whole program more than once in one
// process. Header only: only the test programs that link the driver use it.
#pragma once

#include "driver/serial_port.h"
#include "machine/pc.h"

namespace vellomar::testing {

// port_table, hook_busy and handler_data_segment as at program start. A run
// that ended with its port open leaves its ring behind: it goes back to `pc`.
inline void reset_driver_state(machine::Pc& pc) {
  for (PortRecord& record : port_table) {
    if (record.base != 0 && record.buffer != nullptr) pc.release(record.buffer);
    record.base = 0;
    record.buffer = nullptr;
    record.size = 0;
    record.head = 0;
    record.tail = 0;
    record.count.store(0);
    record.xonxoff.store(0);
    record.xoff_received.store(0);
    record.xoff_sent.store(0);
    record.saved_vector[0] = 0;
    record.saved_vector[1] = 0;
    record.receive_hook.store(nullptr);
  }
  hook_busy[0].store(0);
  hook_busy[1].store(0);
  handler_data_segment = 0;
}

}  // namespace vellomar::testing
