/*
 * Hands the modem scripted events and data once the clock reaches their times; both queues are
 * read from the front and not sorted, so entries must be added in time order.
 */
#include "support/scripted_network.h"

#include <algorithm>

namespace vellomar::testing {

std::size_t ScriptedNetwork::send(const std::uint8_t* bytes, std::size_t length) {
  // Sent bytes stay counted: with a room of 10 and 8 sent, a send of 5 takes 2. The test keeps the
  // unsigned difference from wrapping if the room is lowered.
  const std::size_t room = send_room > sent.size() ? send_room - sent.size() : 0;
  const std::size_t n = std::min(room, length);
  sent.append(reinterpret_cast<const char*>(bytes), n);
  return n;
}

std::size_t ScriptedNetwork::receive(std::uint8_t* out, std::size_t max, machine::Time now) {
  std::size_t taken = 0;
  while (taken < max && !data_.empty() && data_.front().at <= now) {
    std::string& bytes = data_.front().bytes;
    const std::size_t n = std::min(max - taken, bytes.size());
    std::copy_n(bytes.begin(), n, out + taken);
    taken += n;
    // The rest of a partly read chunk keeps its time, so the next call can take it at once.
    bytes.erase(0, n);
    if (bytes.empty()) data_.pop_front();
  }
  return taken;
}

host::NetEvent ScriptedNetwork::next_net_event(machine::Time now) {
  if (events_.empty() || events_.front().at > now) return host::NetEvent::none;
  const host::NetEvent event = events_.front().event;
  events_.pop_front();
  return event;
}

machine::Time ScriptedNetwork::ready_at(bool with_data) const {
  machine::Time next = events_.empty() ? machine::kNever : events_.front().at;
  if (with_data && !data_.empty()) next = std::min(next, data_.front().at);
  return next;
}

}  // namespace vellomar::testing
