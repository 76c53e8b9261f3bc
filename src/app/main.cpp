// vellomar's launcher: wires the emulated PC to the host lines named on the
// command line, runs the terminal program on it, and gives everything back
// (host terminal, device settings and lines, locks) on every way out.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "app/config_file.h"
#include "app/launch_options.h"
#include "console/host_terminal.h"
#include "console/session_log.h"
#include "files/host_files.h"
#include "lines/line_factory.h"
#include "lines/line_maps.h"
#include "machine/dos.h"
#include "machine/pc.h"
#include "platform/binding.h"
#include "posix/restore.h"
#include "terminal/terminal.h"

namespace {

using namespace vellomar;

std::atomic<machine::Pc*> running_pc{nullptr};
std::atomic<host::HostTerminal*> running_terminal{nullptr};
// Lines are being opened or connected, no run yet.
std::atomic<bool> starting{true};

// Grace the program gets to stop on its own after a signal.
constexpr unsigned kStopGraceSeconds = 3;
// How long the way out waits, in all, for a screen that does not take
// output: the rest of the run's output is dropped after it.
constexpr machine::Time kScreenGrace = 500 * machine::kMillisecond;

// Takes the signals that end a run and asks the program to stop at its next
// instruction; the normal way out then restores everything. Should the
// program not stop in time, the terminal and the lines are restored here,
// the lock files removed, and the process ends. Nothing here waits for the
// terminal: the screen's output is bounded at once.
void* signal_waiter(void*) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  int sig = 0;
  if (sigwait(&set, &sig) != 0) return nullptr;
  // During the start (a lock, a phone book, a connection that takes its
  // time) there is no program to stop: what was opened is given back and
  // the process ends at once.
  if (starting.load()) {
    host::emergency_restore();
    _exit(128 + sig);
  }
  if (host::HostTerminal* terminal = running_terminal.load()) terminal->bound_output(kScreenGrace);
  if (machine::Pc* pc = running_pc.load()) pc->request_stop(sig);
  sleep(kStopGraceSeconds);
  if (host::HostTerminal* terminal = running_terminal.load()) terminal->restore();
  host::emergency_restore();
  _exit(128 + sig);
}

// The log's first line: when, and how the machine is wired.
std::string log_header(const host::LaunchOptions& options) {
  std::string header = "vellomar " VELLOMAR_VERSION " log, " + host::SessionLog::local_time_now();
  for (int port = 0; port < 2; ++port) {
    const std::string& line = port == 0 ? options.com1 : options.com2;
    header += (port == 0 ? ": COM1 " : ", COM2 ") + line;
    if (line == "none") continue;
    const std::string in = host::map_list_text(options.imap[port]);
    const std::string out = host::map_list_text(options.omap[port]);
    if (!in.empty() || !out.empty()) header += " (imap " + (in.empty() ? "-" : in) + ", omap " + (out.empty() ? "-" : out) + ")";
  }
  return header;
}

int print_and_exit(const std::string& text, int status) {
  std::FILE* stream = status == 0 ? stdout : stderr;
  std::fputs(text.c_str(), stream);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const host::ConfigFile config = host::read_config_file(host::config_file_path());
  const host::LaunchOptions options = host::parse_launch_options(argc, argv, &config);
  switch (options.action) {
    case host::LaunchOptions::Action::help:
    case host::LaunchOptions::Action::version:
    case host::LaunchOptions::Action::profiles:
    case host::LaunchOptions::Action::error:
      return print_and_exit(options.output, options.exit_status);
    case host::LaunchOptions::Action::run:
      break;
  }

  // The signals that end a run go to the waiter thread alone; the machine's
  // interrupt signal only to the program's thread, which opens it itself.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGHUP);
  sigaddset(&blocked, SIGIO);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  // The waiter runs before any line is opened: Ctrl-C and SIGTERM end every
  // wait of the start.
  pthread_t waiter{};
  if (pthread_create(&waiter, nullptr, signal_waiter, nullptr) == 0) pthread_detach(waiter);
  signal(SIGPIPE, SIG_IGN);
  host::install_crash_handlers();
  host::prepare_crash_stack();
  // Screen and notices must never hold a way out: a terminal that does not
  // read loses bytes instead (while the run lasts, the screen's output still
  // waits for the terminal, as flow control).
  host::unshare_nonblocking(STDOUT_FILENO);
  host::unshare_nonblocking(STDERR_FILENO);

  std::string error;
  // Calls come in on the first port wired to a modem.
  host::LineFactoryOptions com1_options, com2_options;
  (options.com1 == "modem" ? com1_options : com2_options).listen = options.listen;
  com1_options.reconnect = com2_options.reconnect = !options.no_reconnect;
  com1_options.line_speed = options.line_speed[0];
  com2_options.line_speed = options.line_speed[1];
  std::unique_ptr<machine::Line> com1 = host::open_line(options.com1, 1, error, com1_options);
  if (!error.empty()) return print_and_exit(error + "\n", 2);
  std::unique_ptr<machine::Line> com2 = host::open_line(options.com2, 2, error, com2_options);
  if (!error.empty()) return print_and_exit(error + "\n", 2);
  // Line maps sit between the host line and the UART; without any, the
  // line is wired as it is.
  for (int port = 0; port < 2; ++port) {
    std::unique_ptr<machine::Line>& line = port == 0 ? com1 : com2;
    if (line && !(options.imap[port].empty() && options.omap[port].empty()))
      line = std::make_unique<host::MappedLine>(std::move(line), options.imap[port], options.omap[port]);
  }

  // The log begins once the lines are there: a start that fails leaves none.
  host::SessionLog log;
  if (!options.log.empty() && !log.open(options.log, log_header(options), options.timestamps, STDERR_FILENO, error))
    return print_and_exit("vellomar: " + error + "\n", 2);

  machine::Pc pc(machine::ClockMode::real_clock);
  pc.wire_com(1, com1.get());
  pc.wire_com(2, com2.get());
  // A line with a speed of its own paces the UART: frames last as long as
  // on that line, whatever divisor the program sets.
  pc.uart(1).set_line_rate(options.line_speed[0]);
  pc.uart(2).set_line_rate(options.line_speed[1]);

  host::HostTerminal::Options terminal_options;
  terminal_options.vt_keys = options.vt_keys;
  terminal_options.answers = options.answers;
  terminal_options.utf8_text = options.utf8;
  terminal_options.pass_strings = options.pass_osc;
  host::HostTerminal terminal(terminal_options);
  if (log.is_open()) terminal.set_log(&log);
  host::HostFiles files(host::HostFiles::printer_path_from_environment());
  terminal.attach(pc);
  machine::Dos dos(pc, terminal, files);
  platform::bind_machine(&pc, &dos);

  running_pc.store(&pc);
  running_terminal.store(&terminal);
  starting.store(false);

  terminal.start();
  const int status = pc.run_program(&vellomar::main);
  terminal.bound_output(kScreenGrace);
  pc.drain_transmitters(2 * machine::kSecond);

  dos.flush_all();
  log.close();
  terminal.flush();
  terminal.restore();
  running_terminal.store(nullptr);
  running_pc.store(nullptr);
  platform::bind_machine(nullptr, nullptr);
  // A run ended by a signal never reached the leave-port question: the
  // modem lines are not left up for it.
  if (status >= 128 || status == machine::Pc::kFaultStatus) {
    if (com1) com1->set_modem_control(0);
    if (com2) com2->set_modem_control(0);
  }
  // Lines close (settings and locks given back) as they go out of scope.
  return status;
}
