// Upload and download as a user runs them: the exact bytes the peer gets
// from a file, the exact bytes a capture file gets from the peer, and the
// texts around both.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "e2e/checks.h"
#include "e2e/vellomar.h"

namespace vellomar::e2e {
namespace {

using namespace std::chrono_literals;

// Starts an upload of `name` and takes the texts up to the sending.
Outcome begin_upload(Vellomar& run, std::string_view name) {
  if (!run.type(keys::kPgUp)) return Outcome::failure("the terminal took no input");
  if (auto prompt = run.screen().expect(texts::upload_prompt()); !prompt) return prompt;
  if (auto answered = run.answer(name); !answered) return answered;
  return run.screen().expect(texts::uploading(name));
}

Outcome begin_download(Vellomar& run, std::string_view name) {
  if (!run.type(keys::kPgDn)) return Outcome::failure("the terminal took no input");
  if (auto prompt = run.screen().expect(texts::download_prompt()); !prompt) return prompt;
  return run.answer(name);
}

// After an action, the next byte on the line is the next key typed:
// nothing else was sent in between.
Outcome line_goes_on(Vellomar& run) {
  if (!run.type("#")) return Outcome::failure("the terminal took no input");
  return run.line().received().expect("#");
}

// A file of numbered lines, each `width` bytes before its CR LF.
std::string numbered_lines(int count, int width = 40) {
  std::string file;
  for (int i = 0; i < count; ++i) {
    std::string line = "line " + std::to_string(i) + " ";
    while (static_cast<int>(line.size()) < width) line += static_cast<char>('a' + (line.size() + i) % 26);
    file += line + "\r\n";
  }
  return file;
}

// ------------------------------------------------------------ upload

// Starts a run, uploads `file` as long.txt and waits until 100 bytes of it
// have reached the peer.
Outcome start_long_upload(Vellomar& run, const std::string& file) {
  run.dir().write("long.txt", file);
  if (auto started = run.start(); !started) return started;
  if (auto modem = run.line().received().expect("ATZ\r"); !modem) return modem;
  if (auto begun = begin_upload(run, "long.txt"); !begun) return begun;
  return run.line().received().take(100);
}

struct UploadCase {
  const char* name;
  std::string file;
  std::string sent;
};

void PrintTo(const UploadCase& c, std::ostream* os) { *os << c.name; }

std::string two_hundred() {
  std::string line;
  for (int i = 0; i < 200; ++i) line += static_cast<char>('!' + i % 90);
  return line;
}

// 0x80 to 0xFF, in two lines of 64 so that no line is cut.
std::string upper_half() {
  std::string bytes;
  for (int b = 0x80; b <= 0xFF; ++b) {
    bytes += static_cast<char>(b);
    if (b == 0xBF || b == 0xFF) bytes += '\n';
  }
  return bytes;
}

class UploadTest : public ::testing::TestWithParam<UploadCase> {};

TEST_P(UploadTest, ThePeerGetsTheLinesEachEndedByCr) {
  const UploadCase& c = GetParam();
  ASSERT_EQ(as_uploaded(c.file), c.sent) << "the table and the rule agree";
  Vellomar run;
  run.dir().write("up.txt", c.file);
  ASSERT_OK(run.start());
  ASSERT_OK(run.line().received().expect("ATZ\r"));
  ASSERT_OK(begin_upload(run, "up.txt"));
  ASSERT_OK(run.line().received().expect(c.sent));
  // Nothing is echoed, nothing else is sent.
  ASSERT_OK(run.screen().expect(texts::upload_complete()));
  ASSERT_OK(line_goes_on(run));
  ASSERT_OK(run.finish());
}

INSTANTIATE_TEST_SUITE_P(
    Files, UploadTest,
    ::testing::Values(
        UploadCase{"CrLfLines", "ab\r\ncd\r\n\r\n", "ab\n\rcd\n\r\n\r"},
        UploadCase{"LastLineWithoutLf", "ab\nef", "ab\n\ref\r"},
        UploadCase{"LineOf200", two_hundred() + "\n",
                   two_hundred().substr(0, 127) + "\r" + two_hundred().substr(127) + "\n\r"},
        UploadCase{"CtrlZInsideALine", "ab\x1a" "cd\n", "ab\rcd\n\r"},
        UploadCase{"CtrlZAtALineStart", "ab\n\x1a" "cd\n", "ab\n\r"},
        UploadCase{"UpperHalfBytes", upper_half(), upper_half().substr(0, 65) + "\r" + upper_half().substr(65) + "\r"},
        UploadCase{"ControlBytes", "\x01\x1b[1m\t\x07\n", "\x01\x1b[1m\t\x07\n\r"},
        UploadCase{"NulEndsNothing", std::string("a\0b\nc\0\n", 7), std::string("a\0b\n\rc\0\n\r", 9)},
        UploadCase{"EmptyFile", "", ""},
        UploadCase{"CtrlZFirst", "\x1a" "ab\n", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UploadTest, MissingFileAndEmptyNameAreNotFound) {
  Vellomar run;
  ASSERT_OK(run.start());
  ASSERT_OK(run.line().received().expect("ATZ\r"));
  for (std::string_view name : {"nosuch.txt", ""}) {
    ASSERT_TRUE(run.type(keys::kPgUp));
    ASSERT_OK(run.screen().expect(texts::upload_prompt()));
    ASSERT_OK(run.answer(name));
    ASSERT_OK(run.screen().expect(texts::upload_not_found(name)));
    ASSERT_OK(line_goes_on(run));
  }
  EXPECT_EQ(texts::upload_not_found(""), "\r\nERROR - file  not found.....\r\n");
  ASSERT_OK(run.finish());
}

// PgUp, looked for once between two lines, ends the upload after a whole
// line; a key typed meanwhile is dropped.
TEST(UploadTest, PgUpEndsTheUploadAtALineBoundary) {
  const std::string file = numbered_lines(300);  // about 13 s at 9600 baud
  Vellomar run;
  ASSERT_OK(start_long_upload(run, file));
  ASSERT_TRUE(run.type("q"));
  ASSERT_TRUE(run.type(keys::kPgUp));
  ASSERT_OK(run.screen().expect(texts::upload_complete()));
  ASSERT_TRUE(run.type("#"));
  auto rest = run.line().received().take_until("#");
  ASSERT_OK(rest);
  const std::string got = run.line().received().all().substr(4);  // after the modem string
  const std::string sent = got.substr(0, got.size() - 1);
  const std::string whole = as_uploaded(file);
  ASSERT_LT(sent.size(), whole.size()) << "the upload was not ended early";
  EXPECT_EQ(whole.substr(0, sent.size()), sent);
  EXPECT_EQ(sent.substr(sent.size() - 2), "\n\r") << "it ended after a whole line: \"" << escaped(sent) << "\"";
  ASSERT_OK(run.finish());
}

// A signal in the middle of an upload (the program waits for THRE most of
// the time) ends the run: the status tells the signal, the peer got the
// start of the file and nothing else, the terminal and the line are given
// back as they were.
TEST(UploadTest, SignalEndsTheRunInTheMiddle) {
  const std::string file = numbered_lines(300);  // about 13 s at 9600 baud
  Vellomar run;
  ASSERT_OK(start_long_upload(run, file));
  run.session().signal(SIGTERM);
  auto status = run.session().wait_exit();
  ASSERT_TRUE(status.has_value()) << run.screen().describe("the end of the run");
  EXPECT_EQ(*status, 128 + SIGTERM);
  const std::string sent = run.line().received().all().substr(4);  // after the modem string
  const std::string whole = as_uploaded(file);
  ASSERT_LT(sent.size(), whole.size()) << "the upload was not ended early";
  EXPECT_EQ(whole.substr(0, sent.size()), sent);
  EXPECT_OK(same_modes(run.session().modes_at_start(), run.session().modes_now()));
  EXPECT_OK(same_modes(run.line_modes_at_start(), run.line().modes()));
}

// With XON/XOFF on, an XOFF from the peer holds the upload before its next
// byte, until an XON comes or a key is pressed. Neither the XON nor the key
// is shown or sent; nothing of the file is lost or sent twice.
class UploadXoffTest : public ::testing::TestWithParam<const char*> {};

TEST_P(UploadXoffTest, HoldsTheUploadUntilResumed) {
  const bool by_key = std::string_view(GetParam()) == "key";
  const std::string file = numbered_lines(60);  // about 2.7 s at 9600 baud
  Settings s;
  s.xonxoff = "y";
  Vellomar run;
  run.dir().write("up.txt", file);
  ASSERT_OK(run.start(s));
  ASSERT_OK(run.line().received().expect("ATZ\r"));
  ASSERT_OK(begin_upload(run, "up.txt"));
  ASSERT_OK(run.line().received().take(100));

  ASSERT_TRUE(run.line().send("\x13"));
  ASSERT_OK(run.screen().expect(texts::xoff_wait()));
  // Held: once what was on its way has arrived, nothing more comes.
  std::this_thread::sleep_for(1s);
  const std::size_t held_at = run.line().received().size();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(run.line().received().size(), held_at) << "the upload went on during the XOFF wait";
  EXPECT_LT(held_at, 4 + as_uploaded(file).size());

  // A byte other than XON during the wait is dropped, not shown.
  ASSERT_TRUE(run.line().send("j"));
  ASSERT_TRUE(run.line().wait_taken());
  ASSERT_TRUE(by_key ? run.type("k") : run.line().send("\x11"));
  ASSERT_OK(run.screen().expect(texts::upload_complete()));
  ASSERT_TRUE(run.type("#"));
  ASSERT_OK(run.line().received().take_until("#"));
  EXPECT_EQ(run.line().received().all(), "ATZ\r" + as_uploaded(file) + "#");
  ASSERT_OK(run.finish());
}

INSTANTIATE_TEST_SUITE_P(Resume, UploadXoffTest, ::testing::Values("xon", "key"));

// ------------------------------------------------------------ download

struct DownloadCase {
  const char* name;
  const char* existing;  // nullptr: no file of that name yet
  const char* answer;    // to the erase-or-append question
  std::string kept;      // what of the old file stays in front
};

void PrintTo(const DownloadCase& c, std::ostream* os) { *os << c.name; }

class DownloadTest : public ::testing::TestWithParam<DownloadCase> {};

// The peer's text reaches the file with every LF written as CR LF (so CR LF
// arrives as CR CR LF) and the screen with every CR as a line end and LF
// dropped.
TEST_P(DownloadTest, CapturesThePeersText) {
  const DownloadCase& c = GetParam();
  Vellomar run;
  if (c.existing) run.dir().write("cap.txt", c.existing);
  ASSERT_OK(run.start());
  ASSERT_OK(begin_download(run, "cap.txt"));
  if (c.existing) {
    ASSERT_OK(run.screen().expect(texts::exists_question("cap.txt")));
    ASSERT_TRUE(run.type(c.answer));
    ASSERT_OK(run.screen().expect(c.answer));  // echoed, without a line end
  } else {
    ASSERT_OK(run.screen().expect(texts::creating("cap.txt")));
  }
  ASSERT_OK(run.screen().expect(texts::downloading()));

  ASSERT_TRUE(run.line().send("ab\r\ncd\nef\x80"));
  ASSERT_OK(run.screen().expect("ab\r\r\ncdef\xC3\x87"));
  ASSERT_TRUE(run.type(keys::kPgDn));
  ASSERT_OK(run.screen().expect(texts::download_complete()));
  EXPECT_EQ(run.dir().read("cap.txt").value_or("(missing)"), c.kept + "ab\r\r\ncd\r\nef\x80");
  ASSERT_OK(run.finish());
}

INSTANTIATE_TEST_SUITE_P(
    Files, DownloadTest,
    ::testing::Values(DownloadCase{"NewFile", nullptr, "", ""},
                      DownloadCase{"EraseWithE", "old\r\n", "e", ""},
                      DownloadCase{"EraseWithUpperE", "old\r\n", "E", ""},
                      DownloadCase{"AppendWithA", "old\r\n", "a", "old\r\n"},
                      DownloadCase{"AppendWithAnyOtherKey", "old\x1a", "x", "old\x1a"}),
    [](const auto& info) { return std::string(info.param.name); });

// No name, no file: the two texts follow one another and the terminal goes on.
TEST(DownloadTest, EmptyNameCapturesNothing) {
  Vellomar run;
  ASSERT_OK(run.start());
  ASSERT_OK(run.line().received().expect("ATZ\r"));
  ASSERT_OK(begin_download(run, ""));
  ASSERT_OK(run.screen().expect(texts::downloading() + texts::download_complete()));
  ASSERT_OK(line_goes_on(run));
  ASSERT_TRUE(run.line().send("z"));
  ASSERT_OK(run.screen().expect("z"));
  ASSERT_OK(run.finish());
}

// Keys typed during the capture are sent as in the terminal loop, echoed
// when echo is on; the hot keys of the loop do nothing.
TEST(DownloadTest, KeysAreSentDuringTheCapture) {
  Vellomar run;
  ASSERT_OK(run.start());
  ASSERT_OK(run.line().received().expect("ATZ\r"));
  ASSERT_TRUE(run.type(keys::kAltE));
  ASSERT_OK(begin_download(run, "cap.txt"));
  ASSERT_OK(run.screen().expect(texts::creating("cap.txt") + texts::downloading()));
  for (auto k : {std::string_view("a"), keys::kAltH, keys::kAltX, keys::kAltB, keys::kAltS, std::string_view("b"),
                 keys::kEnter}) {
    ASSERT_TRUE(run.type(k));
  }
  ASSERT_OK(run.line().received().expect("a\x13" "b\r"));
  ASSERT_OK(run.screen().expect("ab\r\r\n"));
  ASSERT_TRUE(run.type(keys::kPgDn));
  ASSERT_OK(run.screen().expect(texts::download_complete()));
  EXPECT_EQ(run.dir().read("cap.txt").value_or("(missing)"), "");
  ASSERT_OK(run.finish());
}

// The dialog with XON/XOFF on, then a capture to a new cap.txt.
Outcome begin_paced_capture(Vellomar& run) {
  Settings s;
  s.xonxoff = "y";
  if (auto started = run.start(s); !started) return started;
  if (auto modem = run.line().received().expect("ATZ\r"); !modem) return modem;
  if (auto download = begin_download(run, "cap.txt"); !download) return download;
  return run.screen().expect(texts::creating("cap.txt") + texts::downloading());
}

// With XON/XOFF on, each pass of the capture idles its count of 5000 (40
// ms): a key typed at any moment of it reaches the line well within 100 ms.
// Eight keys, 130 ms apart, fall on different moments of the pass.
TEST(DownloadTest, AKeyTypedDuringAPacedCaptureGoesOutPromptly) {
  Vellomar run;
  ASSERT_OK(begin_paced_capture(run));
  std::this_thread::sleep_for(100ms);
  for (char key = 'a'; key < 'a' + 8; ++key) {
    const auto typed = Clock::now();
    ASSERT_TRUE(run.type(std::string(1, key)));
    const std::size_t at = run.line().received().cursor();
    ASSERT_OK(run.line().received().expect(std::string(1, key)));
    const auto waited = run.line().received().arrival_of(at) - typed;
    EXPECT_LT(waited, 100ms) << "key " << key << " took "
                             << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
    std::this_thread::sleep_for(130ms);
  }
  ASSERT_TRUE(run.type(keys::kPgDn));
  ASSERT_OK(run.screen().expect(texts::download_complete()));
  ASSERT_OK(run.finish());
}

// PgDn closes the capture between two chunks: what was taken is in the file
// (and was shown before the closing text), the rest is shown by the
// terminal loop after it. Nothing is lost or shown twice.
TEST(DownloadTest, PgDnEndsTheCaptureAndTheLoopShowsTheRest) {
  std::string text;
  for (int i = 0; i < 1500; ++i) text += static_cast<char>('a' + i % 26);
  Settings s;
  s.buffer_length = "2048";
  Vellomar run;
  ASSERT_OK(run.start(s));
  ASSERT_OK(begin_download(run, "cap.txt"));
  ASSERT_OK(run.screen().expect(texts::creating("cap.txt") + texts::downloading()));
  run.line().send_paced(text, 1042us, false);
  ASSERT_TRUE(run.screen().wait_size(run.screen().cursor() + 300));
  ASSERT_TRUE(run.type(keys::kPgDn));
  auto during = run.screen().take_until(texts::download_complete());
  ASSERT_OK(during);
  ASSERT_TRUE(run.line().wait_sent(20s));
  ASSERT_TRUE(run.line().wait_taken());
  const std::string captured = during.bytes.substr(0, during.bytes.size() - texts::download_complete().size());
  auto after = run.screen().take(text.size() - captured.size());
  ASSERT_OK(after);
  EXPECT_EQ(run.dir().read("cap.txt").value_or("(missing)"), captured);
  EXPECT_EQ(captured + after.bytes, text);
  EXPECT_LT(captured.size(), text.size());
  ASSERT_OK(run.finish());
}

// With XON/XOFF on, a received XON is captured and shown; a received XOFF
// is neither, and is reported by the terminal loop after the capture.
TEST(DownloadTest, XoffIsNotCapturedAndIsReportedAfterwards) {
  Settings s;
  s.xonxoff = "y";
  Vellomar run;
  ASSERT_OK(run.start(s));
  ASSERT_OK(begin_download(run, "cap.txt"));
  ASSERT_OK(run.screen().expect(texts::creating("cap.txt") + texts::downloading()));
  ASSERT_TRUE(run.line().send("a\x11"));
  ASSERT_OK(run.screen().expect("a\x11"));
  ASSERT_TRUE(run.line().send("\x13" "b"));
  ASSERT_OK(run.screen().expect("b"));
  ASSERT_TRUE(run.type(keys::kPgDn));
  ASSERT_OK(run.screen().expect(texts::download_complete() + std::string(texts::kXoffNotice)));
  EXPECT_EQ(run.dir().read("cap.txt").value_or("(missing)"), "a\x11" "b");
  ASSERT_OK(run.finish());
}

// With XON/XOFF on and a 256-byte ring, the capture paces a peer that
// obeys XON and XOFF when the screen stalls for two seconds (a terminal
// that takes nothing more; a free screen keeps up at 9600 baud): the ring
// passes its high-water mark, the interrupt sends XOFF, the loop reports it,
// sends a second XOFF, drains the ring and sends XON below a quarter.
// Nothing is lost. (The 64 KiB version of this is in bench/.)
TEST(DownloadTest, PacesAPeerThatObeysXonXoff) {
  std::string text;
  for (int i = 0; text.size() < 3000; ++i) text += "paced line " + std::to_string(i) + " of the peer's text\r\n";
  Vellomar run;
  ASSERT_OK(begin_paced_capture(run));
  run.session().terminal().pause_reading(true);
  ASSERT_TRUE(run.session().terminal().fill());
  run.line().send_paced(text + "end", 1042us, true);
  std::this_thread::sleep_for(2s);
  run.session().terminal().pause_reading(false);
  ASSERT_TRUE(run.line().wait_sent(60s));
  ASSERT_OK(run.screen().skip_past("end"));
  ASSERT_TRUE(run.type(keys::kPgDn));
  ASSERT_OK(run.screen().skip_past(texts::download_complete()));

  std::string expected;
  for (char c : text + "end") {
    if (c == '\n') expected += '\r';
    expected += c;
  }
  EXPECT_EQ(run.dir().read("cap.txt").value_or("(missing)"), expected);
  const std::string screen = run.screen().all();
  const std::size_t xoff_texts = count_of(screen, texts::xoff_sent());
  const std::size_t xon_texts = count_of(screen, texts::xon_sent());
  EXPECT_GE(xoff_texts, 1u);
  EXPECT_EQ(xon_texts, xoff_texts);
  EXPECT_EQ(run.line().pty().xoffs_seen(), 2 * xoff_texts) << "the interrupt's XOFF and the loop's second one";
  EXPECT_EQ(run.line().pty().xons_seen(), xon_texts);
  // The two texts take turns, XOFF first.
  std::size_t at = 0;
  for (std::size_t i = 0; i < xoff_texts; ++i) {
    const std::size_t xoff = screen.find(texts::xoff_sent(), at);
    const std::size_t xon = screen.find(texts::xon_sent(), at);
    ASSERT_LT(xoff, xon);
    ASSERT_LT(xon, screen.find(texts::xoff_sent(), xoff + 1));
    at = xon + 1;
  }
  ASSERT_OK(run.finish());
}

// A NUL ends nothing: every other byte of the chunk reaches the file and
// the screen.
TEST(DownloadTest, NulEndsNothing) {
  Vellomar run;
  ASSERT_OK(run.start());
  ASSERT_OK(begin_download(run, "cap.txt"));
  ASSERT_OK(run.screen().expect(texts::creating("cap.txt") + texts::downloading()));
  ASSERT_TRUE(run.line().send(std::string("ab\0cd\0\0e\nf", 10)));
  ASSERT_OK(run.screen().expect("abcdef"));
  ASSERT_TRUE(run.type(keys::kPgDn));
  ASSERT_OK(run.screen().expect(texts::download_complete()));
  EXPECT_EQ(run.dir().read("cap.txt").value_or("(missing)"), "abcde\r\nf");
  ASSERT_OK(run.finish());
}

}  // namespace
}  // namespace vellomar::e2e
