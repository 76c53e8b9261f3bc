/*
 * Drives a vellomar run through the steps several tests share, typing a key, waiting for the text
 * it brings and only then going on. The first step that fails ends the helper, and its Outcome
 * goes back to the caller unchanged. A capture is made with capture_file and then checked by
 * received_exactly, which also ends the run, so nothing can be typed after it.
 */
#include "e2e/line_runs.h"

#include <algorithm>
#include <chrono>

namespace vellomar::e2e {

RunOptions wired_to(const std::string& line_name) {
  RunOptions options;
  options.com1 = Wiring::kNamed;
  options.line_name = line_name;
  return options;
}

Settings without_flow_control(std::string baud) {
  Settings settings;
  settings.baud = std::move(baud);
  settings.xonxoff = "n";
  return settings;
}

Outcome upload_file(Vellomar& run, std::string_view name) {
  if (!run.type(keys::kPgUp)) return Outcome::failure("the terminal took no input");
  if (auto prompt = run.screen().expect(texts::upload_prompt()); !prompt) return prompt;
  if (auto answered = run.answer(name); !answered) return answered;
  if (auto uploading = run.screen().expect(texts::uploading(name)); !uploading) return uploading;
  return run.screen().skip_past(texts::upload_complete());
}

Outcome capture_file(Vellomar& run, std::string_view name, const std::function<bool()>& send,
                     std::string_view last) {
  if (!run.type(keys::kPgDn)) return Outcome::failure("the terminal took no input");
  if (auto prompt = run.screen().expect(texts::download_prompt()); !prompt) return prompt;
  if (auto answered = run.answer(name); !answered) return answered;
  if (auto creating = run.screen().expect(texts::creating(name)); !creating) return creating;
  if (auto shown = run.screen().expect(texts::downloading()); !shown) return shown;
  // Called only once the downloading text is up, so that no byte arrives before the capture is
  // open.
  if (!send()) return Outcome::failure("the far end could not send");
  // The same key opens and closes a capture, so closing waits for the end of the data; `last` is
  // matched as the screen shows it, not as sent.
  if (auto shown = run.screen().skip_past(last); !shown) return shown;
  if (!run.type(keys::kPgDn)) return Outcome::failure("the terminal took no input");
  return run.screen().skip_past(texts::download_complete());
}

Outcome received_exactly(Vellomar& run, std::string_view name, const std::string& bytes) {
  std::string without_nul = bytes;
  // For "a\0b" the file must hold "ab" while the count below must be 3. A CR or LF in `bytes`
  // would not match, as the capture translates both.
  std::erase(without_nul, '\0');
  const std::string file = run.dir().read(name).value_or("(missing)");
  if (file != without_nul) {
    return Outcome::failure("the capture holds \"" + escaped(file) + "\", not \"" + escaped(without_nul) + "\"");
  }
  Statistics statistics;
  if (auto finished = run.finish(false, &statistics); !finished) return finished;
  // The program counts in 16 bits, so `bytes` must be shorter than 65536.
  if (statistics.received != bytes.size()) {
    return Outcome::failure(std::to_string(statistics.received) + " characters received, not " +
                            std::to_string(bytes.size()));
  }
  return {};
}

std::string as_shown(std::string_view text) {
  std::string out;
  for (char c : text) {
    // "ok\r\n" becomes "ok\r\r\n": the LF shown comes from the CR, not from the LF received.
    if (c == '\n') continue;
    out += c;
    if (c == '\r') out += "\r\n";
  }
  return out;
}

Ended run_to_end(const ProgramOptions& options) {
  Session session(options);
  Ended ended;
  // Waiting for the exit first lets the screen and the modes be read as the program left them; -1
  // means no status came.
  ended.status = session.wait_exit().value_or(-1);
  ended.screen = session.screen().take_quiet(std::chrono::milliseconds(200));
  ended.modes = same_modes(session.modes_at_start(), session.modes_now());
  return ended;
}

}  // namespace vellomar::e2e
