// Line maps: byte translations between a host line and the UART, per port
// and per direction, as picocom's --imap/--omap and tio's --map make them.
// They serve today's hosts and boards with the DOS-era program unchanged:
// the program sees the mapped bytes as if they had come from the line, and
// what it sends is mapped on its way out.
//
//   crlf    CR -> CR LF
//   lfcrlf  a LF that does not follow a CR -> CR LF (CR LF stays one line end)
//   lfcr    LF -> CR
//   igncr   CR dropped
//   ignlf   LF dropped
//   bsdel   BS -> DEL
//   delbs   DEL -> BS
//
// A byte that several maps name takes the first of them, in the order given.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "machine/line.h"

namespace vellomar::host {

enum class Map : std::uint8_t { crlf, lfcrlf, lfcr, igncr, ignlf, bsdel, delbs };

struct MapList {
  static constexpr std::size_t kMax = 8;
  std::array<Map, kMax> maps{};
  std::size_t count = 0;
  bool empty() const { return count == 0; }
};

// "lfcrlf,bsdel" into `out`; false and `error` (one line, no line end) for an
// unknown name or an empty list.
bool parse_maps(std::string_view text, MapList& out, std::string& error);
// The names, comma-separated, for messages and --help.
const char* map_names();
// The names of the maps in `maps`, comma-separated as parse_maps takes them.
std::string map_list_text(const MapList& maps);

// Maps one byte; `after_cr` says whether the byte before it (unmapped) was a
// CR. Writes 0 to 2 bytes to `out` and returns how many.
std::size_t apply_maps(const MapList& maps, std::uint8_t byte, bool after_cr, std::uint8_t out[2]);

// A line with maps applied: `in` to what the UART receives, `out` to what it
// sends. Everything else passes to the wrapped line. Async-signal-safe as
// the machine needs it: fixed buffers, no allocation.
class MappedLine final : public machine::Line {
 public:
  MappedLine(std::unique_ptr<machine::Line> line, const MapList& in, const MapList& out);

  std::size_t receive(machine::ReceivedByte* out, std::size_t max, machine::Time now) override;
  bool can_transmit() override;
  void transmit(std::uint8_t byte, machine::Time now) override;
  void set_format(const machine::LineFormat& format) override { line_->set_format(format); }
  void set_break(bool on, machine::Time now) override { line_->set_break(on, now); }
  void set_modem_control(std::uint8_t mcr) override { line_->set_modem_control(mcr); }
  std::uint8_t modem_status(machine::Time now) override { return line_->modem_status(now); }
  int wait_fd() const override { return line_->wait_fd(); }
  bool edge_wait() const override { return line_->edge_wait(); }
  bool drained() const override { return line_->drained(); }
  machine::Time next_event() const override;
  void flush_output() override;

  machine::Line& wrapped() { return *line_; }

 private:
  // Hands held-back output to the wrapped line while it takes it.
  bool send_held();

  std::unique_ptr<machine::Line> line_;
  MapList in_;
  MapList out_;
  bool received_cr_ = false;
  bool sent_cr_ = false;
  // The second byte of a mapped byte that the line could not take yet.
  std::array<std::uint8_t, 2> held_{};
  std::size_t held_count_ = 0;
  machine::Time held_time_ = 0;
};

}  // namespace vellomar::host
