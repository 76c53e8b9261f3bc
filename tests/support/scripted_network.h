// Test support: the modem's network as a script on the machine's clock.
// Events and data from the remote end come at given times; what the modem
// asks of the network (dial, answer, hang up, data) is recorded.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "modem/modem.h"

namespace vellomar::testing {

class ScriptedNetwork : public host::ModemNetwork {
 public:
  // --- the script
  void event_at(machine::Time at, host::NetEvent event) { events_.push_back({at, event}); }
  void data_at(machine::Time at, std::string bytes) { data_.push_back({at, std::move(bytes)}); }
  // How many bytes send() takes before it is full (the remote does not read).
  std::size_t send_room = 1 << 20;

  // --- what the modem did
  std::vector<std::pair<std::string, unsigned>> dials;
  int answers = 0;
  int hang_ups = 0;
  std::string sent;

  // --- host::ModemNetwork
  void dial(std::string_view host, unsigned port) override { dials.emplace_back(std::string(host), port); }
  void answer() override { ++answers; }
  void hang_up() override { ++hang_ups; }
  std::size_t send(const std::uint8_t* bytes, std::size_t length) override;
  std::size_t receive(std::uint8_t* out, std::size_t max, machine::Time now) override;
  host::NetEvent next_net_event(machine::Time now) override;
  machine::Time ready_at(bool with_data) const override;

 private:
  struct TimedEvent {
    machine::Time at;
    host::NetEvent event;
  };
  struct TimedData {
    machine::Time at;
    std::string bytes;
  };
  std::deque<TimedEvent> events_;
  std::deque<TimedData> data_;
};

}  // namespace vellomar::testing
