// The modem's command interpreter and data path against any bytes from the
// computer, with the network's events and data woven in by the same input:
// nothing may go out of bounds or hang, whatever the commands.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "modem/modem.h"
#include "machine/registers.h"

using namespace vellomar;

namespace {

// A network that does what the input says, at once.
class FuzzNetwork : public host::ModemNetwork {
 public:
  void dial(std::string_view host, unsigned port) override {
    if (host.size() > 255 || port == 0 || port > 65535) std::abort();
  }
  void answer() override {}
  void hang_up() override {}
  std::size_t send(const std::uint8_t*, std::size_t length) override { return full ? 0 : length; }
  std::size_t receive(std::uint8_t* out, std::size_t max, machine::Time) override {
    std::size_t n = 0;
    while (n < max && !incoming.empty()) {
      out[n++] = static_cast<std::uint8_t>(incoming.front());
      incoming.erase(incoming.begin());
    }
    return n;
  }
  host::NetEvent next_net_event(machine::Time) override {
    const host::NetEvent e = event;
    event = host::NetEvent::none;
    return e;
  }
  machine::Time ready_at(bool with_data) const override {
    return event != host::NetEvent::none || (with_data && !incoming.empty()) ? 0 : machine::kNever;
  }

  host::NetEvent event = host::NetEvent::none;
  std::string incoming;
  bool full = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzNetwork network;
  host::PhoneBook book;
  book.add({"5551234", "127.0.0.1", 23});
  book.add({"6", "::1", 2323});
  host::Modem modem(network, book);
  modem.set_format(machine::LineFormat{12, 0x03});
  modem.set_modem_control(hw::uart::kMcrDtr | hw::uart::kMcrRts);
  machine::Time now = 0;
  machine::ReceivedByte out[64];
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint8_t b = data[i];
    // 0xF0..0xFF with the next byte: a step of the world instead of a key.
    if (b >= 0xF0 && i + 1 < size) {
      const std::uint8_t arg = data[++i];
      switch (b & 0x07) {
        case 0: network.event = static_cast<host::NetEvent>(1 + arg % 6); break;
        case 1: network.incoming.append(1, static_cast<char>(arg)); break;
        case 2: now += static_cast<machine::Time>(arg) * 50 * machine::kMillisecond; break;
        case 3: modem.set_modem_control(arg & 0x03); break;
        case 4: network.full = (arg & 1) != 0; break;
        case 5: modem.set_format(machine::LineFormat{static_cast<std::uint16_t>(arg), 0x03}); break;
        default:
          if (modem.next_event() != machine::kNever) now = std::max(now, modem.next_event());
          break;
      }
    } else {
      modem.transmit(b, now);
    }
    now += machine::kMillisecond;
    modem.receive(out, sizeof out / sizeof out[0], now);
    modem.modem_status(now);
    if (modem.next_event() < 0) std::abort();
  }
  return 0;
}
