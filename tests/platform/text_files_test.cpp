/*
 * Checks how disk files, the console and the printer behave through the text_ calls, down to the
 * single byte. A typical test puts bytes on the host's disk with write_file, makes its calls
 * inside run(), and then compares with read_file or console.screen. The text_ calls stay inside a
 * run because the platform is bound to the machine only for that time. Results needed after the
 * run are carried out in captured variables.
 */
#include "platform/text_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/platform_fixture.h"

namespace vellomar {
namespace {

using TextFiles = PlatformTest;

// Every line text_read_line gives for `content`, with `limit`; "<null>"
// marks the null result that ends the list.
std::vector<std::string> read_lines(TextHandle handle, std::int16_t limit) {
  std::vector<std::string> lines;
  // Ten calls are more than a case here needs; a reader that never gives null then fails the
  // comparison, for want of "<null>", instead of looping for ever.
  for (int i = 0; i < 10; ++i) {
    char buffer[256];
    // Filled with a byte other than zero, so that a zero found later at buffer[0] or
    // buffer[length] must come from the call.
    std::memset(buffer, 'x', sizeof buffer);
    std::int16_t length = -1;
    char* line = text_read_line_counted(buffer, limit, handle, &length);
    if (line == nullptr) {
      EXPECT_EQ(buffer[0], 0) << "a null result leaves the empty text";
      EXPECT_EQ(length, 0);
      lines.push_back("<null>");
      break;
    }
    EXPECT_EQ(line, buffer);
    EXPECT_EQ(buffer[length], 0) << "a zero byte follows the line";
    // Built from the counted length, not up to the first zero, so "a\0b\n" comes back as four
    // characters.
    lines.emplace_back(buffer, static_cast<std::size_t>(length));
  }
  return lines;
}

TEST_F(TextFiles, ReadLineCases) {
  // 201 bytes with the LF. Limit 128 leaves room for 127 characters and the closing zero, so the
  // second piece holds the other 73 and the LF.
  const std::string long_line = std::string(200, 'q') + "\n";
  struct Case {
    const char* what;
    std::string content;
    // Counts the closing zero and also the bytes that are dropped. With limit 4 a call takes three
    // bytes: "a", CR, CR give "a", then CR, "b", "c" give "bc".
    std::int16_t limit;
    std::vector<std::string> lines;
  } cases[] = {
      {"CR dropped, LF kept, last line without LF", "ab\r\ncd", 128, {"ab\n", "cd", "<null>"}},
      {"Ctrl-Z ends a line and is consumed", "ab\x1a" "cd\n", 128, {"ab", "cd\n", "<null>"}},
      {"a line that starts with Ctrl-Z is no line", "\x1a" "ab\n", 128, {"<null>", }},
      {"a long line in pieces, the LF with the last", long_line, 128,
       {std::string(127, 'q'), std::string(73, 'q') + "\n", "<null>"}},
      {"a CR counts towards the limit", "a\r\r\rbc", 4, {"a", "bc", "<null>"}},
      {"an empty line is a line", "\r\n\n", 128, {"\n", "\n", "<null>"}},
      {"NUL bytes are stored", std::string("a\0b\n", 4), 128, {std::string("a\0b\n", 4), "<null>"}},
      {"every other byte unchanged", "\x01\x7f\x80\xff\n", 128, {"\x01\x7f\x80\xff\n", "<null>"}},
      {"an empty file", "", 128, {"<null>"}},
      {"limit 1 reads nothing", "abc", 1, {"<null>"}},
  };
  for (const Case& c : cases) {
    write_file(dir / "lines.txt", c.content);
    // Fresh for each case: if the open fails, the list stays empty and the comparison below
    // reports the case by name.
    std::vector<std::string> got;
    run([&] {
      const TextHandle handle = text_open((dir / "lines.txt").c_str(), "r");
      // A failed ASSERT leaves only the lambda, not the test: the run ends normally and the loop
      // goes on with the next case.
      ASSERT_GT(handle, 0);
      got = read_lines(handle, c.limit);
      EXPECT_EQ(text_close(handle), 0);
    });
    EXPECT_EQ(got, c.lines) << c.what;
  }
}

TEST_F(TextFiles, ReadLineNextCallGoesOnAfterTheCtrlZ) {
  // A file whose next byte is Ctrl-Z gives null, and the byte is gone.
  write_file(dir / "z.txt", "\x1a\x1a" "x");
  run([&] {
    const TextHandle handle = text_open((dir / "z.txt").c_str(), "r");
    char buffer[16];
    EXPECT_EQ(text_read_line(buffer, 16, handle), nullptr);
    EXPECT_EQ(text_read_line(buffer, 16, handle), nullptr);
    // Each null used up one Ctrl-Z, so this call starts at the "x". An end of file that stuck
    // after the first Ctrl-Z would give null here too.
    EXPECT_EQ(text_read_line(buffer, 16, handle), buffer);
    EXPECT_STREQ(buffer, "x");
    text_close(handle);
  });
}

// Each LF gets a CR of its own, whatever stands before it, so text that already has CR LF is
// stored as CR CR LF. Ctrl-Z is written like any other byte.
TEST_F(TextFiles, WriteTurnsLfIntoCrLfAndKeepsCr) {
  struct Case {
    const char* text;
    std::string stored;
  } cases[] = {
      {"a\r\nb", "a\r\r\nb"},
      {"x\ny\n", "x\r\ny\r\n"},
      {"\n\n", "\r\n\r\n"},
      {"\x01\x1a\x7f\x80\xff", "\x01\x1a\x7f\x80\xff"},
      {"", ""},
  };
  for (const Case& c : cases) {
    run([&] {
      // Creating cuts what the case before left in the same file; the last case, which writes
      // nothing, relies on that to find it empty.
      const TextHandle handle = text_create((dir / "out.txt").c_str());
      ASSERT_GT(handle, 0);
      EXPECT_EQ(text_write(c.text, handle), 0);
      EXPECT_EQ(text_close(handle), 0);
    });
    EXPECT_EQ(read_file(dir / "out.txt"), c.stored) << c.text;
  }
}

TEST_F(TextFiles, WriteStopsAtTheFirstFailure) {
  // /dev/full takes the bytes and fails when they are written out.
  const std::string chunk(1000, 'a');
  std::vector<std::int16_t> results;
  // Starts as the success value, so the -1 expected below can only come from text_close.
  std::int16_t closed = 0;
  run([&] {
    const TextHandle handle = text_open("/dev/full", "a");
    ASSERT_GT(handle, 0);
    for (int i = 0; i < 6; ++i) results.push_back(text_write(chunk.c_str(), handle));
    closed = text_close(handle);
  });
  // Each write goes out within the call: the first one fails, and so do
  // every later write and the close.
  EXPECT_EQ(results, (std::vector<std::int16_t>{-1, -1, -1, -1, -1, -1}));
  EXPECT_EQ(closed, -1);
}

TEST_F(TextFiles, WriteToAFileOpenForReadingFails) {
  write_file(dir / "r.txt", "abc");
  run([&] {
    const TextHandle handle = text_open((dir / "r.txt").c_str(), "r");
    EXPECT_EQ(text_write("x", handle), -1);
    // The refused write leaves no lasting error on the handle: the close succeeds, unlike the one
    // after a failed write to /dev/full.
    EXPECT_EQ(text_close(handle), 0);
  });
  EXPECT_EQ(read_file(dir / "r.txt"), "abc");
}

TEST_F(TextFiles, OpenModesAndFailures) {
  write_file(dir / "exists.txt", "old\x1a");
  write_file(dir / "readonly.txt", "ro");
  chmod((dir / "readonly.txt").c_str(), 0444);
  // The append case below therefore expects success for root and failure for everyone else.
  const bool root = geteuid() == 0;  // root writes to read-only files anyway
  struct Case {
    const char* what;
    std::string name;
    const char* mode;
    bool opens;
  } cases[] = {
      {"r: an existing file", dir / "exists.txt", "r", true},
      {"r: only the first character counts", dir / "exists.txt", "rubbish", true},
      {"r: a missing file", dir / "missing.txt", "r", false},
      {"r: the empty name", "", "r", false},
      {"r: a directory", dir.path().string(), "r", false},
      {"r: a read-only file opens (read access only)", dir / "readonly.txt", "r", true},
      {"a: a read-only file cannot be added to", dir / "readonly.txt", "a", root},
      {"a: a file in a missing directory", dir / "no/such.txt", "a", false},
      {"w: a file in a missing directory", dir / "no/such.txt", "w", false},
      {"another mode letter", dir / "exists.txt", "x", false},
      {"an empty mode", dir / "exists.txt", "", false},
  };
  for (const Case& c : cases) {
    run([&] {
      const TextHandle handle = text_open(c.name.c_str(), c.mode);
      // text_open reports failure as 0, where text_create gives -1. Checked on its own, because -1
      // would pass for an open file in the next line.
      EXPECT_NE(handle, -1) << c.what;
      EXPECT_EQ(handle != 0, c.opens) << c.what;
      if (handle != 0) {
        EXPECT_EQ(text_close(handle), 0);
      }
    });
  }
  // Holds for root as well: the append case opens the file but writes nothing to it.
  EXPECT_EQ(read_file(dir / "readonly.txt"), "ro");
}

TEST_F(TextFiles, ReadOnlyFileReadsWhole) {
  write_file(dir / "ro.txt", "line\r\n");
  // Made read-only after it is written, since write_file could not open it for writing otherwise,
  // except as root.
  chmod((dir / "ro.txt").c_str(), 0444);
  std::vector<std::string> got;
  run([&] {
    const TextHandle handle = text_open((dir / "ro.txt").c_str(), "r");
    got = read_lines(handle, 128);
    text_close(handle);
  });
  EXPECT_EQ(got, (std::vector<std::string>{"line\n", "<null>"}));
}

TEST_F(TextFiles, AppendAddsAfterTheLastByteOrCreates) {
  write_file(dir / "log.txt", "old\x1a");
  run([&] {
    TextHandle handle = text_open((dir / "log.txt").c_str(), "a");
    ASSERT_GT(handle, 0);
    EXPECT_EQ(text_write("new\n", handle), 0);
    EXPECT_EQ(text_close(handle), 0);
    handle = text_open((dir / "fresh.txt").c_str(), "a");
    ASSERT_GT(handle, 0);
    EXPECT_EQ(text_write("first", handle), 0);
    EXPECT_EQ(text_close(handle), 0);
  });
  // The old Ctrl-Z stays in place and the new text follows it, its LF stored as CR LF. Reading
  // this file by lines would give "old" and then "new\n".
  EXPECT_EQ(read_file(dir / "log.txt"), "old\x1anew\r\n");
  EXPECT_EQ(read_file(dir / "fresh.txt"), "first");
}

TEST_F(TextFiles, CreateCutsAnExistingFileAndFailsWithMinusOne) {
  // Far longer than the one byte written later, so any old content that survived the create would
  // show in the comparison.
  write_file(dir / "big.txt", std::string(5000, 'b'));
  // Zero is not the expected failure value, so each -1 below must have come from its own call.
  TextHandle missing_dir = 0, empty_name = 0, directory = 0;
  run([&] {
    const TextHandle handle = text_create((dir / "big.txt").c_str());
    ASSERT_GT(handle, 0);
    EXPECT_EQ(text_write("c", handle), 0);
    EXPECT_EQ(text_close(handle), 0);
    missing_dir = text_create((dir / "no/such.txt").c_str());
    empty_name = text_create("");
    directory = text_create(dir.path().c_str());
  });
  EXPECT_EQ(read_file(dir / "big.txt"), "c");
  EXPECT_EQ(missing_dir, -1);
  EXPECT_EQ(empty_name, -1);
  EXPECT_EQ(directory, -1);
  // "w" turns the same failure into 0.
  run([&] { EXPECT_EQ(text_open((dir / "no/such.txt").c_str(), "w"), 0); });
}

TEST_F(TextFiles, CloseOfNoFileOfDevicesAndOfWhatIsNotOpen) {
  run([&] {
    // 0 is what a failed text_open gives, so a caller may close its result without checking it
    // first.
    EXPECT_EQ(text_close(0), 0);
    const TextHandle con = text_open("CON:", "r");
    const TextHandle prn = text_open("PRN:", "r");
    EXPECT_EQ(text_close(con), 0);
    EXPECT_EQ(text_close(prn), 0);
    // Devices stay usable after their close.
    EXPECT_EQ(text_write("still here\n", con), 0);
    EXPECT_EQ(text_close(con), 0);
    // Neither 17 nor -1 was handed out in this run; unlike 0, they count as errors.
    EXPECT_EQ(text_close(17), -1);
    EXPECT_EQ(text_close(-1), -1);
    const TextHandle file = text_create((dir / "f.txt").c_str());
    EXPECT_EQ(text_close(file), 0);
    // The first close gave the handle up, so using the number again fails.
    EXPECT_EQ(text_close(file), -1);
  });
  EXPECT_EQ(console.screen, "still here\r\n");
}

TEST_F(TextFiles, DeviceNamesInEitherCaseAndNothingElse) {
  struct Case {
    const char* name;
    int device;  // Dos handle, or 0 for a disk file
  } cases[] = {
      {"CON:", machine::Dos::kConsoleDevice}, {"con:", machine::Dos::kConsoleDevice},
      {"cOn:", machine::Dos::kConsoleDevice}, {"PRN:", machine::Dos::kPrinterDevice},
      {"prn:", machine::Dos::kPrinterDevice}, {"LST:", machine::Dos::kPrinterDevice},
      {"lst:", machine::Dos::kPrinterDevice}, {"PRN", 0},
      {"CON", 0},                             {"PRN:x", 0},
      {"xPRN:", 0},                           {"NUL:", 0},
  };
  // The names must be passed bare, without a directory in front, so the files they may create land
  // in the current directory. That is moved to the test's own one.
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  for (const Case& c : cases) {
    TextHandle created = 0;
    run([&] {
      // Created rather than opened for reading, so that a name which is no device leaves a file
      // behind for the check on the disk.
      created = text_create(c.name);
      text_close(created);
    });
    if (c.device != 0) {
      EXPECT_EQ(created, c.device) << c.name;
      EXPECT_FALSE(std::filesystem::exists(dir.path() / c.name)) << c.name;
    } else {
      // A near miss such as "PRN" without its colon, or "PRN:x", gets an ordinary file handle and
      // a file of exactly that name.
      EXPECT_GE(created, machine::Dos::kFirstFileHandle) << c.name;
      EXPECT_TRUE(std::filesystem::exists(dir.path() / c.name)) << c.name << " is a file name";
    }
  }
  // The current directory belongs to the whole process: later tests need the old one back, and the
  // fixture is about to remove this one.
  std::filesystem::current_path(previous);
}

TEST_F(TextFiles, PrinterTakesEveryByteAndReadsAsEmpty) {
  bool read_null = false;
  run([&] {
    const TextHandle prn = text_open("prn:", "a");
    const TextHandle lst = text_create("LST:");
    // Both names mean one device, so they share a handle and the two writes below follow each
    // other in the same printer file.
    EXPECT_EQ(prn, lst);
    EXPECT_EQ(text_write("page one\n", prn), 0);
    EXPECT_EQ(text_write("\x0c", lst), 0);
    char buffer[16];
    // Reading the printer gives null at once, as an empty file would.
    read_null = text_read_line(buffer, 16, text_open("PRN:", "r")) == nullptr;
    text_close(prn);
  });
  EXPECT_TRUE(read_null);
  EXPECT_EQ(read_file(dir / "printer.txt"), "page one\r\n\x0c");
  // A later run appends: nothing printed is lost.
  run([&] { text_write("page two\n", text_open("PRN:", "w")); });
  dos.flush_all();
  EXPECT_EQ(read_file(dir / "printer.txt"), "page one\r\n\x0cpage two\r\n");
}

TEST_F(TextFiles, PrinterThatCannotBeOpenedFailsTheWrite) {
  // The directory "no" does not exist, so the printer file cannot be created.
  host::HostFiles no_printer(dir / "no/such/printer.txt");
  machine::Dos other(pc, console, no_printer);
  std::int16_t result = 0;
  // Goes past run(), which would bind the fixture's own dos with its working printer file.
  testing::run_program(pc, [&] {
    result = text_write("lost?", text_open("PRN:", "a"));
    return 0;
  }, &other);
  EXPECT_EQ(result, -1);
}

TEST_F(TextFiles, ConsoleDeviceReadsTypedLinesAndWritesTheScreen) {
  console.type_line(0, "typed\r");
  std::vector<std::string> got;
  run([&] {
    const TextHandle con = text_open("CON:", "r");
    // Written before the read, so it stands ahead of the typed line's echo in console.screen.
    EXPECT_EQ(text_write("shown\n", con), 0);
    got = read_lines(con, 128);
  });
  // The line comes with its CR LF; the CR is dropped, the LF kept. Its echo
  // ends with CR alone.
  EXPECT_EQ(got, (std::vector<std::string>{"typed\n", "<null>"}));
  EXPECT_EQ(console.screen, "shown\r\ntyped\r");
}

// A capture's text is in the file when text_write returns, not only at the
// machine's next wait: a failure is known at once.
TEST_F(TextFiles, WrittenTextIsInTheFileWhenTheWriteReturns) {
  std::string before_wait, after_wait;
  // Set up before the run, so that con_getche has a key to end its wait.
  keyboard.press(machine::kSecond, 0x1E61);
  run([&] {
    const TextHandle handle = text_create((dir / "cap.txt").c_str());
    text_write("captured\n", handle);
    // Read from the host's side while the handle is still open, so neither a close nor a wait can
    // have helped the text reach the disk.
    before_wait = read_file(dir / "cap.txt");
    con_getche();  // waits a second for the key
    after_wait = read_file(dir / "cap.txt");
    text_close(handle);
  });
  EXPECT_EQ(before_wait, "captured\r\n");
  EXPECT_EQ(after_wait, "captured\r\n");
}

TEST_F(TextFiles, FlushAllWritesOutAFileStillOpen) {
  // The handle is dropped without a text_close; the text has to reach the file without one.
  run([&] { text_write("kept", text_create((dir / "open.txt").c_str())); });
  // The run's end wrote it out as well (the machine flushes its hooks).
  EXPECT_EQ(read_file(dir / "open.txt"), "kept");
}

TEST_F(TextFiles, ReadAfterWriteAndWriteAfterReadKeepThePosition) {
  write_file(dir / "rw.txt", "0123456789");
  run([&] {
    // Goes to dos directly, because this test needs one handle that both reads and writes.
    const int handle = dos.open((dir / "rw.txt").c_str(), machine::Dos::OpenMode::read_write);
    ASSERT_GE(handle, machine::Dos::kFirstFileHandle);
    char two[2];
    // One position serves both directions: the read takes "01" and stops at 2, the write puts "ab"
    // over "23" and stops at 4, and the next read takes "45".
    EXPECT_EQ(dos.read(handle, two, 2), 2);
    EXPECT_EQ(dos.write(handle, "ab", 2), 2);  // at position 2, not after the read-ahead
    EXPECT_EQ(dos.read(handle, two, 2), 2);
    EXPECT_EQ(std::string(two, 2), "45");
    // Moving by 0 from the current place changes nothing and returns the position: three transfers
    // of two bytes make 6.
    EXPECT_EQ(dos.seek(handle, 0, machine::Dos::Whence::current), 6);
    EXPECT_EQ(dos.close(handle), 0);
  });
  EXPECT_EQ(read_file(dir / "rw.txt"), "01ab456789");
}

TEST_F(TextFiles, HandlesRunOutAtTheDosLimit) {
  run([&] {
    std::vector<TextHandle> open;
    // Tries more often than can succeed: handles below kFirstFileHandle are not given to files, so
    // a create has to fail with -1 before the loop is through.
    for (int i = 0; i < machine::Dos::kHandleCount; ++i) {
      const TextHandle h = text_create((dir / ("f" + std::to_string(i))).c_str());
      if (h == -1) break;
      open.push_back(h);
    }
    EXPECT_EQ(open.size(), static_cast<std::size_t>(machine::Dos::kHandleCount - machine::Dos::kFirstFileHandle));
    for (TextHandle h : open) EXPECT_EQ(text_close(h), 0);
    // Closed handles can be given out again, so a create works once more after the table was full.
    EXPECT_GT(text_create((dir / "again").c_str()), 0);
  });
}

}  // namespace
}  // namespace vellomar
