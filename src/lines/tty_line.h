// What a tty device line and a pseudo-terminal line share: a non-blocking
// file descriptor, bytes in (with the PARMRK marks of a serial device
// decoded), bytes out through a fixed queue when the host pushes back, and
// the line going quiet when the device vanishes.
//
// Everything here may run in the machine's signal handler: fixed buffers
// only, no allocation, no locks, no stdio; errno is put back as found.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "lines/tty_calls.h"
#include "machine/line.h"
#include "machine/time.h"
#include "posix/saved_errno.h"

namespace vellomar::host {

// How received bytes come out of read().
enum class Marking {
  plain,   // data bytes only (a pty master)
  parmrk,  // PARMRK: FF FF = data FF, FF 00 00 = break, FF 00 X = X with an error
};

class TtyLine : public machine::Line {
 public:
  static constexpr std::size_t kReadBufferSize = 512;
  static constexpr std::size_t kTransmitQueueSize = 2048;
  // While output waits for the host, the machine is asked back this soon.
  static constexpr machine::Time kFlushRetry = machine::kMillisecond;

  TtyLine(const TtyLine&) = delete;
  TtyLine& operator=(const TtyLine&) = delete;

  std::size_t receive(machine::ReceivedByte* out, std::size_t max, machine::Time now) override;
  bool can_transmit() override;
  void transmit(std::uint8_t byte, machine::Time now) override;
  void flush_output() override;
  int wait_fd() const override;
  bool edge_wait() const override { return true; }
  bool drained() const override { return fd_drained_ && read_pos_ == read_len_; }
  machine::Time next_event() const override;

  // The device went away (unplugged, hung up): the line is quiet for good.
  bool gone() const { return gone_; }
  // Gone, and everything read before it went has been taken.
  bool ended() const { return gone_ && read_pos_ == read_len_ && escape_ == Escape::none; }
  // Bytes accepted by transmit() that the host has not taken yet.
  std::size_t queued_output() const { return queue_count_; }

 protected:
  // `com_port` and `name` (the device path) go into the notice written to
  // `notice_fd` when the device vanishes.
  TtyLine(TtyCalls& calls, int com_port, const char* name, int notice_fd);
  ~TtyLine() override = default;

  void attach(int fd, Marking marking) {
    fd_ = fd;
    marking_ = marking;
  }
  // LSR bits for an "FF 00 X" mark: the host does not say which error it was.
  void set_error_bits(std::uint8_t bits) { error_bits_ = bits; }
  void note_time(machine::Time now);
  // Quiets the line and writes the one notice. `error` is an errno value, or
  // 0 for a hang-up (end of file).
  void declare_gone(int error);
  // True (and the line declared gone) when `error` from a call on the
  // device means the device is no longer there.
  bool vanished(int error);
  // Tries to hand queued output to the host for up to `budget`; for a close.
  void drain_output(machine::Time budget);

  TtyCalls& calls_;
  int fd_ = -1;

 private:
  enum class Escape : std::uint8_t { none, after_ff, after_ff_00 };

  Marking marking_ = Marking::plain;
  std::uint8_t error_bits_ = 0;

  std::array<std::uint8_t, kReadBufferSize> read_buffer_{};
  std::size_t read_pos_ = 0;
  std::size_t read_len_ = 0;
  bool fd_drained_ = false;  // the last read found the device's queue empty
  Escape escape_ = Escape::none;

  std::array<std::uint8_t, kTransmitQueueSize> queue_{};
  std::size_t queue_head_ = 0;
  std::size_t queue_count_ = 0;

  // Machine time minus the monotonic clock, learnt from each timed call, so
  // next_event() can answer in machine time.
  machine::Time time_offset_ = 0;

  bool gone_ = false;
  int notice_fd_ = -1;
  std::array<char, 320> notice_{};  // "vellomar: COM1 line PATH is gone (" ; the reason follows
  std::size_t notice_len_ = 0;
};

}  // namespace vellomar::host
