// Pieces of a run that tests of several lines share: wiring COM1 by LINE
// name, an upload and a capture done whole, what a capture and the run's
// statistics say was received, and a run that ends by itself.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "e2e/harness.h"
#include "e2e/vellomar.h"

namespace vellomar::e2e {

// A run with COM1 wired to `line_name` (--com1 LINE).
RunOptions wired_to(const std::string& line_name);

// The dialog's default answers at `baud`, XON/XOFF off so that 0x11 and
// 0x13 are data.
Settings without_flow_control(std::string baud = "9600");

// PgUp, the file's name, and the whole upload up to its closing text.
Outcome upload_file(Vellomar& run, std::string_view name);

// PgDn into the new file `name`; then `send()` has the far end send bytes
// that end with `last`; once `last` is on the screen, PgDn closes the file.
Outcome capture_file(Vellomar& run, std::string_view name, const std::function<bool()>& send,
                     std::string_view last);

// After capture_file: the file holds `bytes` but for their NULs (the
// program writes the pieces between them), and ending the run (leaving the
// port uninitialized), its count of characters received is bytes.size(),
// so the NULs came too.
Outcome received_exactly(Vellomar& run, std::string_view name, const std::string& bytes);

// Received text as the screen shows it and a capture saves it alike: a CR
// as CR CR LF (the screen's line end after the CR, the file's text mode for
// the LF), a LF as nothing.
std::string as_shown(std::string_view text);

// A run that ends without anything typed (a launcher that refuses): its
// status, all it wrote, and whether the terminal is back as it was.
struct Ended {
  int status = -1;
  std::string screen;
  Outcome modes;
};
Ended run_to_end(const ProgramOptions& options);

}  // namespace vellomar::e2e
