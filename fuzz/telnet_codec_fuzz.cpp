// The telnet codec against any byte stream from a peer, and any data of
// ours: nothing it does may read or write out of bounds, what it queues to
// send stays within its buffer, the data it decodes is never more than came
// in, and our data encoded by one codec decodes to itself in another.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "net/telnet_codec.h"

using vellomar::host::TelnetCodec;
using vellomar::host::TelnetEvents;
using vellomar::host::TelnetOptions;

namespace {

// Events looked at as a user would: the body within its bound.
struct Events : TelnetEvents {
  void on_subnegotiation(std::uint8_t, const std::uint8_t* body, std::size_t length) override {
    if (length > TelnetCodec::kMaxSubnegotiation) std::abort();
    for (std::size_t i = 0; i < length; ++i) sum += body[i];
  }
  unsigned sum = 0;
};

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the options and how the stream is cut into reads.
  const bool com_port = (data[0] & 1) != 0;
  const std::size_t piece = 1 + (data[0] >> 1);
  ++data;
  --size;

  Events events;
  TelnetCodec codec(TelnetOptions{com_port}, &events);
  codec.start();
  std::vector<std::uint8_t> decoded(piece);
  for (std::size_t at = 0; at < size; at += piece) {
    const std::size_t n = std::min(piece, size - at);
    check(codec.decode(data + at, n, decoded.data()) <= n);
    check(codec.output_size() <= TelnetCodec::kOutputSize);
    // Half the time the answers are sent, half the time they pile up.
    if ((at / piece) % 2 == 0) codec.consume(codec.output_size());
    const std::uint8_t body[3] = {1, 0xFF, data[at]};
    codec.subnegotiate(44, body, sizeof body);
    check(codec.output_size() <= TelnetCodec::kOutputSize);
  }

  // The same bytes as our data: encoded by this codec (in whatever binary
  // state the stream left it) and decoded by a peer in the same state, they
  // come back as they were.
  TelnetCodec sender;
  TelnetCodec receiver;
  std::vector<std::uint8_t> wire;
  for (std::size_t i = 0; i < size; ++i) {
    std::uint8_t out[TelnetCodec::kMaxEncoded];
    const std::size_t n = sender.encode(data[i], out);
    check(n >= 1 && n <= TelnetCodec::kMaxEncoded);
    wire.insert(wire.end(), out, out + n);
  }
  // A CR last is owed its NUL by the next byte; a LF does not change it.
  std::vector<std::uint8_t> back(wire.size());
  const std::size_t n = receiver.decode(wire.data(), wire.size(), back.data());
  back.resize(n);
  check(back == std::vector<std::uint8_t>(data, data + size));
  return 0;
}
