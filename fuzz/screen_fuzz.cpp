// The screen's scanner and the keyboard's decoder against any bytes: the
// program's output on its way to the terminal, and the terminal's input
// with its answers. Nothing may go out of bounds; every byte fed to the
// scanner is in one piece, and no ESC goes out but at the start of a
// sequence; the decoder never holds more keys than it has room for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "console/key_decoder.h"
#include "console/screen_scanner.h"

using namespace vellomar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool pass = (data[0] & 1) != 0;
  host::ScreenScanner scanner(pass);
  std::size_t accounted = 0;
  for (std::size_t i = 1; i < size; ++i) {
    const std::size_t n = scanner.feed(data[i]);
    if (n > host::ScreenScanner::kMaxPieces) std::abort();
    for (std::size_t p = 0; p < n; ++p) {
      const host::ScreenScanner::Piece& piece = scanner.piece(p);
      if (piece.size == 0) std::abort();
      accounted += piece.size;
      using Kind = host::ScreenScanner::Kind;
      if (piece.kind == Kind::dropped) continue;
      if (piece.kind == Kind::part && !pass) std::abort();
      if (piece.kind == Kind::text && (piece.size != 1 || piece.bytes[0] == 0x1B)) std::abort();
      if (piece.kind == Kind::sequence && (piece.bytes[0] != 0x1B || piece.size > host::ScreenScanner::kHeld))
        std::abort();
      volatile std::uint8_t last = piece.bytes[piece.size - 1];  // every byte readable
      (void)last;
    }
  }
  if (accounted > size - 1 || (accounted == size - 1) != scanner.idle()) std::abort();

  // The same bytes as keys, a millisecond apart where a byte says so.
  host::KeyDecoder decoder;
  machine::Time now = 0;
  for (std::size_t i = 1; i < size; ++i) {
    if (data[i] == 0xFE) now += host::KeyDecoder::kSequenceTimeout;
    while (decoder.room() < host::KeyDecoder::kMaxKeysPerByte) decoder.take_key();
    decoder.feed(data[i], now);
    decoder.expire(now);
  }
  decoder.settle();
  while (decoder.has_key()) decoder.take_key();
  if (decoder.undecided()) std::abort();
  return 0;
}
