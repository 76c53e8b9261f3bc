// The program's text files on the machine's DOS: opened by name, read line
// by line, written with CR LF line ends, closed. The names "CON:", "PRN:"
// and "LST:" (letters in either case) are the console and the printer.
#pragma once

#include <cstdint>

namespace vellomar {

// An open file or device; never 0 or -1 when open. 0 stands for no file.
using TextHandle = std::int16_t;

// Only the first character of `mode` counts: "r" opens an existing file
// for reading at its start (read access is all it asks for, so a read-only
// file opens); "a" opens an existing file for reading and writing at its
// end, or creates it as text_create does; "w" creates it. 0 when no file
// could be opened or created.
TextHandle text_open(const char* name, const char* mode);
// Creates the file (an existing one is cut to length 0). -1 on failure.
TextHandle text_create(const char* name);
// Reads at most limit - 1 bytes of one line: CR is read but not stored, a
// Ctrl-Z ends the line and is consumed, LF is stored and ends the line; a
// zero byte follows. Null when nothing was stored.
char* text_read_line(char* buffer, std::int16_t limit, TextHandle handle);
// text_read_line that also tells how many bytes it stored, zero bytes
// among them, so that a caller can take a line with NULs whole.
char* text_read_line_counted(char* buffer, std::int16_t limit, TextHandle handle, std::int16_t* length);
// Writes `text` up to its zero byte, every LF as CR LF (to the console as
// con_puts writes). 0, or -1 at the first write that failed.
std::int16_t text_write(const char* text, TextHandle handle);
// Closes a disk file: 0, or -1 when the handle names no open file or its
// last write or the close failed. 0 and the device handles: nothing, 0.
std::int16_t text_close(TextHandle handle);

}  // namespace vellomar
