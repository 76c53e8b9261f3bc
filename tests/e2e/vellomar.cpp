/*
 * Runs the built program in a terminal session, types at it as a user would and compares what it
 * prints with exact texts. The constructor turns the run options into arguments, environment and
 * wiring and then starts the session. After that the dialog methods must be called in the order
 * the program asks its questions, and finish() comes last, since each step expects the output that
 * follows the previous one. A failed step returns its Outcome at once and leaves the remaining
 * steps undone.
 */
#include "e2e/vellomar.h"

#include <sys/stat.h>

#include <charconv>
#include <fstream>
#include <stdexcept>

namespace vellomar::e2e {

namespace texts {
std::string banner() { return crlf("\n\n\nVELLOMAR\n"); }
std::string port_prompt() { return crlf("\nComm port (1 or 2): "); }
std::string baud_prompt() { return crlf("\nBaud rate - (110, 150, 300, 450, 600, 1200, 2400, 4800, 9600): "); }
std::string parity_prompt() { return crlf("\nParity (0=none, 1=odd, 2=even, 3=mark, 4=space)? "); }
std::string data_bits_prompt() { return crlf("\nNumber of data bits (5 - 8): "); }
std::string stop_bits_prompt() { return crlf("\nStop bits (1 or 2): "); }
std::string buffer_prompt() { return crlf("\nBuffer length (bytes): "); }
std::string xonxoff_prompt() { return crlf("\nXON/XOFF enabled (y or n): "); }
std::string refusal() { return crlf("\n\nSorry, you screwed up somewhere along the line.\n\n"); }
std::string modem_prompt() { return crlf("\nEnter modem initialization string: "); }
std::string hint() { return crlf("\n\nPress ALT-H for help on special keys.\n\n"); }
std::string help() {
  return crlf(
      "\n\nvellomar help\n\n"
      "press.........to\n"
      "Alt-E.........echo key strokes\n"
      "Alt-B.........send break signal\n"
      "Alt-H.........help on keys\n"
      "Alt-S.........pause (XOFF)\n"
      "Alt-Q.........resume (XON)\n"
      "PgUp..........upload a file\n"
      "PgDn..........download to a file\n"
      "\nAlt-X.........exit program\n"
      "\n\ncontinue...\n\n");
}
std::string break_notice() { return crlf("\n\n**B R E A K**\n\n"); }
std::string exiting() { return crlf("\n\nExiting..\n"); }
std::string leave_prompt() { return crlf("\nLeave port initialized (y or n)? "); }

std::string upload_prompt() { return crlf("\n\nUpload what file? "); }
// The name is joined in before crlf() runs, so the whole message, name included, goes through the
// same line-end conversion.
std::string upload_not_found(std::string_view name) {
  return crlf("\nERROR - file " + std::string(name) + " not found.....\n");
}
std::string uploading(std::string_view name) {
  return crlf("\nUploading " + std::string(name) + ", press PgUp key to abort.....\n\n");
}
std::string xoff_wait() { return crlf("\nXOFF received.  Waiting for XON or press any key to continue.\n"); }
std::string upload_complete() { return crlf("\nUpload complete.\n\n"); }

std::string download_prompt() { return crlf("\n\nDownload to what file? "); }
std::string exists_question(std::string_view name) {
  return crlf("\nFile " + std::string(name) + " exists, press 'e' to erase file or 'a' to add to it: ");
}
std::string creating(std::string_view name) { return crlf("\nCreating " + std::string(name) + "\n\n"); }
std::string downloading() { return crlf("\n\nDownloading, press PgDn again to close file.\n\n"); }
std::string xoff_sent() { return crlf("\nXOFF sent. No test delay till buffer empties to 25%.\n"); }
std::string xon_sent() { return crlf("\nXON sent\n"); }
std::string download_complete() { return crlf("\nDownload complete.\n\n"); }
}  // namespace texts

namespace {

// Takes `label` and the decimal number after it from the front of `text`.
template <typename Number>
bool figure(std::string_view& text, std::string_view label, bool may_be_negative, Number& value) {
  // With the label "reached " and the text "reached 12 of", value becomes 12 and " of" stays in
  // `text` for the next call. A failure after the label matched leaves the label removed, so the
  // text is of no use for a second try.
  if (!text.starts_with(label)) return false;
  text.remove_prefix(label.size());
  if (!may_be_negative && text.starts_with('-')) return false;
  // std::from_chars skips no blanks and takes no plus sign, so a number set off by an extra space
  // fails here. A number too large for `value` comes back as an error as well.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end == text.data()) return false;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return true;
}

}  // namespace

// The order matters: the line must exist before its path goes into the arguments, and everything
// in `program` must be settled before the Session is made from it. Only with kOwnPty does the line
// come after the start, because the program chooses that pty itself.
Vellomar::Vellomar(RunOptions options) : options_(std::move(options)) {
  ProgramOptions program;
  program.path = options_.program;
  program.lang = options_.lang;
  program.workdir = dir_.path();
  program.file_size_limit = options_.file_size_limit;
  switch (options_.com1) {
    case Wiring::kLine:
      line_ = std::make_unique<PeerLine>();
      program.args = {"--com1", line_->path()};
      break;
    case Wiring::kLoopback: program.args = {"--com1", "loopback"}; break;
    case Wiring::kOwnPty: program.args = {"--com1", "pty"}; break;
    case Wiring::kNone: program.args = {"--com1", "none"}; break;
    case Wiring::kNamed: program.args = {"--com1", options_.line_name}; break;
  }
  program.args.insert(program.args.end(), {"--com2", options_.com2});
  program.args.insert(program.args.end(), options_.extra_args.begin(), options_.extra_args.end());
  program.env = options_.env;
  if (options_.stderr_apart) program.stderr_path = dir_.file("stderr.txt");
  // A profile run throws away the --com1 and --com2 arguments built above. The switch still
  // counts, because it decides whether there is a line whose path can replace "{LINE}".
  if (!options_.profile.empty()) {
    const auto with_line = [this](std::string text) {
      // Replaces each occurrence, 6 being the length of "{LINE}": with the path /dev/pts/7,
      // "a{LINE}b" becomes "a/dev/pts/7b". Without a line the loop ends before it searches, and
      // the text stays as it was.
      for (std::size_t at; line_ && (at = text.find("{LINE}")) != std::string::npos;) text.replace(at, 6, line_->path());
      return text;
    };
    program.args = {options_.profile};
    for (const std::string& arg : options_.extra_args) program.args.push_back(with_line(arg));
    // mkdir makes one level at a time, so the parent has to come first.
    mkdir(dir_.file("config").c_str(), 0700);
    mkdir(dir_.file("config/vellomar").c_str(), 0700);
    dir_.write("config/vellomar/config", with_line(options_.config));
    // Added after options_.env was copied, so the entries of the test are kept and this one
    // follows them.
    program.env.push_back("XDG_CONFIG_HOME=" + dir_.file("config"));
  }
  if (options_.as_nobody) {
    program.as_nobody = true;
    bin_dir_.emplace();
    program.path = copy_executable(options_.program, *bin_dir_);
    dir_.open_to_nobody();
    // The slave belongs to the user running the tests; mode 0666 lets the unprivileged program
    // open it for reading and writing.
    if (line_) fchmod(line_->pty().slave(), 0666);
  }
  // Has to be read before the Session starts the program, which may change the modes when it opens
  // the port.
  if (line_) line_modes_at_start_ = line_->modes();
  session_ = std::make_unique<Session>(program);
  set_contexts();
  if (options_.com1 == Wiring::kOwnPty) {
    // "COM1 is /dev/pts/N" on standard error, while the terminal is still
    // as the test left it (LF as CR LF).
    auto notice = screen().take_until("\r\n");
    const std::string_view prefix = "COM1 is ";
    if (!notice || !notice.bytes.starts_with(prefix)) {
      throw std::runtime_error("no notice of the program's pty: " + notice.why);
    }
    // Cuts the path out from between the prefix and the CR LF. For "COM1 is /dev/pts/7\r\n" that
    // is 20 - 8 - 2 = 10 bytes from offset 8, "/dev/pts/7".
    line_ = std::make_unique<PeerLine>(notice.bytes.substr(prefix.size(), notice.bytes.size() - prefix.size() - 2));
    line_modes_at_start_ = line_->modes();
    // The first call found no line, so the log of received bytes gets its context only now.
    set_contexts();
  }
}

// What a failure message should also say: where the program stands, and
// whether the line still holds bytes that it has not read.
void Vellomar::set_contexts() {
  // Captures `this` and not the values, so the process state and the unread count are those of the
  // moment when the context is asked for.
  auto context = [this] {
    const pid_t pid = session_->pid();
    std::string state = "program " + std::to_string(pid) + ": ";
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string field; std::getline(status, field);) {
      // The field reads "State:", a tab and then the state; dropping 7 characters leaves for
      // example "S (sleeping)".
      if (field.starts_with("State:")) state += field.substr(7);
    }
    std::ifstream wchan("/proc/" + std::to_string(pid) + "/wchan");
    std::string waits;
    // The kernel gives "0" when the process is not blocked in a kernel function, so that value is
    // left out.
    if (std::getline(wchan, waits) && !waits.empty() && waits != "0") state += ", waiting in " + waits;
    if (line_) state += "; the line holds " + std::to_string(line_->pty().unread_by_program()) + " bytes it has not read";
    return state;
  };
  screen().set_context(context);
  if (line_) line_->received().set_context(context);
}

// Members go in reverse order of declaration: the session first, then the line, and the
// directories last, so the files and the pty outlast the session that uses them.
Vellomar::~Vellomar() = default;

PeerLine& Vellomar::line() {
  // Reached with kLoopback, kNone and kNamed. With kOwnPty the constructor has either set the line
  // or thrown.
  if (!line_) throw std::logic_error("this run's COM1 is wired to no line of the test's");
  return *line_;
}

Outcome Vellomar::answer(std::string_view text) {
  // The DOS edits and echoes the answer itself, on keys: the terminal stays
  // raw, so that nothing is echoed twice, whenever the answer is typed.
  if ((session_->modes_now().c_lflag & (ICANON | ECHO)) != 0) {
    return Outcome::failure("the prompt is out but the terminal edits or echoes by itself\n" +
                            screen().describe("raw mode"));
  }
  if (!type(std::string(text) + "\r")) return Outcome::failure("the terminal took no input");
  if (auto echo = screen().expect(text); !echo) return echo;
  return screen().expect_one_of({"\r\n", "\r"});
}

Outcome Vellomar::answer_settings_to_the_last(const Settings& s) {
  struct Question {
    std::string prompt;
    // Refers into `s`, which outlives this local table.
    const std::string& answer;
  };
  const Question questions[] = {
      {texts::port_prompt(), s.port},          {texts::baud_prompt(), s.baud},
      {texts::parity_prompt(), s.parity},      {texts::data_bits_prompt(), s.data_bits},
      {texts::stop_bits_prompt(), s.stop_bits}, {texts::buffer_prompt(), s.buffer_length},
  };
  if (auto meta = screen().expect(texts::kMetaOn); !meta) return meta;
  if (auto banner = screen().expect(texts::banner()); !banner) return banner;
  for (const auto& q : questions) {
    if (auto prompt = screen().expect(q.prompt); !prompt) return prompt;
    if (auto answered = answer(q.answer); !answered) return answered;
  }
  // Six questions are answered by now, and the seventh is left open for the caller.
  return screen().expect(texts::xonxoff_prompt());
}

Outcome Vellomar::answer_settings(const Settings& s) {
  if (auto dialog = answer_settings_to_the_last(s); !dialog) return dialog;
  // Checks only the echo of the last answer, so a test can go on to expect either the modem prompt
  // or the refusal.
  return answer(s.xonxoff);
}

Outcome Vellomar::answer_modem(std::string_view modem) {
  if (auto prompt = screen().expect(texts::modem_prompt()); !prompt) return prompt;
  if (auto answered = answer(modem); !answered) return answered;
  return screen().expect(texts::hint());
}

Outcome Vellomar::start(const Settings& settings) {
  if (auto dialog = answer_settings(settings); !dialog) return dialog;
  return answer_modem(settings.modem);
}

std::string Vellomar::stderr_text() const { return dir_.read("stderr.txt").value_or(""); }

Outcome Vellomar::finish(bool leave_initialized, Statistics* statistics) {
  if (!type(keys::kAltX)) return Outcome::failure("the terminal took no input");
  if (auto exiting = screen().skip_past(texts::exiting()); !exiting) return exiting;
  if (auto prompt = screen().expect(texts::leave_prompt()); !prompt) return prompt;
  if (auto answered = answer(leave_initialized ? "y" : "n"); !answered) return answered;

  // Waiting for the exit before collecting the rest of the screen keeps a slow program from being
  // judged on half its statistics.
  auto status = session_->wait_exit();
  if (!status) return Outcome::failure("the program did not end\n" + screen().describe("the end"));
  std::string rest = screen().take_quiet(Millis(100));
  // The output stops right after the last number; the launcher ends the
  // line it left open and undoes the terminal set-up.
  Statistics figures;
  std::string_view text(rest);
  // Each call eats its part from the front of `text`, and && keeps them in order. From "\r\nThe
  // buffer high water mark reached 12 of a buffer length of 256\r\n..." the first takes 12 and the
  // second 256. The last comparison leaves no room for extra output. The first two figures may be
  // negative, the counts after them may not.
  const bool as_expected = figure(text, "\r\nThe buffer high water mark reached ", true, figures.high_water) &&
                           figure(text, " of a buffer length of ", true, figures.buffer_length) &&
                           figure(text, "\r\nThe total number of characters received was ", false, figures.received) &&
                           figure(text, "\r\nThe smallest stack space available was ", false, figures.lowest_stack) &&
                           text == "\r\n" + std::string(texts::kMetaRestore);
  if (!as_expected) {
    return Outcome::failure("the statistics are not as expected, byte for byte: \"" + escaped(rest) + "\"", rest);
  }
  // Filled in before the exit status and the modes are checked, so the caller has the figures even
  // when one of those checks fails. If the text does not match, *statistics is left untouched.
  if (statistics) *statistics = figures;
  if (*status != 0) return Outcome::failure("exit status " + std::to_string(*status) + ", not 0", rest);
  if (auto modes = same_modes(session_->modes_at_start(), session_->modes_now()); !modes) return modes;
  return Outcome{true, {}, rest};
}

// Builds the expected bytes in one pass. LFs are kept and the CR goes after them, so "ab\r\n"
// comes out as "ab\n\r".
std::string as_uploaded(std::string_view file) {
  std::string out, line;
  auto end_line = [&] {
    out += line;
    out += '\r';
    line.clear();
  };
  std::size_t read = 0;  // bytes read for this line, CRs included
  for (std::size_t i = 0; i < file.size(); ++i) {
    char c = file[i];
    // Byte 0x1A ends the line in progress, and the text after it carries on: "ab\x1a" "cd" gives
    // "ab\rcd\r". At the start of a line it ends the whole upload, and the rest of the file is
    // dropped.
    if (c == '\x1a') {
      if (read == 0) return out;
      end_line();
      read = 0;
      continue;
    }
    ++read;
    if (c != '\r') line += c;
    // A line is cut after 127 bytes even without an LF, so 130 letters give 127, a CR, the other 3
    // and a CR. Dropped CRs count towards the 127.
    if (c == '\n' || read == 127) {
      end_line();
      read = 0;
    }
  }
  // A last line without an LF still gets its CR, while an empty file gives an empty result.
  if (read != 0) end_line();
  return out;
}

}  // namespace vellomar::e2e
