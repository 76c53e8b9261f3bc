// The PC's serial and interrupt hardware as the program sees it: register
// offsets, bit values, ports, vectors and BIOS data area words. The device
// models and the driver both use these names, so there is one place where a
// bit value can be wrong.
#pragma once

#include <cstdint>

namespace vellomar::hw {

// 8250/16450 UART, offsets from the port's base I/O address.
namespace uart {
inline constexpr std::uint16_t kRbr = 0;  // receive buffer (read, DLAB 0)
inline constexpr std::uint16_t kThr = 0;  // transmit holding (write, DLAB 0)
inline constexpr std::uint16_t kDll = 0;  // divisor latch low (DLAB 1)
inline constexpr std::uint16_t kIer = 1;  // interrupt enable (DLAB 0)
inline constexpr std::uint16_t kDlm = 1;  // divisor latch high (DLAB 1)
inline constexpr std::uint16_t kIir = 2;  // interrupt identification (read)
inline constexpr std::uint16_t kLcr = 3;  // line control
inline constexpr std::uint16_t kMcr = 4;  // modem control
inline constexpr std::uint16_t kLsr = 5;  // line status
inline constexpr std::uint16_t kMsr = 6;  // modem status
inline constexpr std::uint16_t kScr = 7;  // scratch (16450)
inline constexpr std::uint16_t kRegisterCount = 8;

// IER
inline constexpr std::uint8_t kIerReceivedData = 0x01;
inline constexpr std::uint8_t kIerTransmitEmpty = 0x02;
inline constexpr std::uint8_t kIerLineStatus = 0x04;
inline constexpr std::uint8_t kIerModemStatus = 0x08;

// IIR
inline constexpr std::uint8_t kIirNonePending = 0x01;
inline constexpr std::uint8_t kIirModemStatus = 0x00;
inline constexpr std::uint8_t kIirTransmitEmpty = 0x02;
inline constexpr std::uint8_t kIirReceivedData = 0x04;
inline constexpr std::uint8_t kIirLineStatus = 0x06;

// LCR
inline constexpr std::uint8_t kLcrWordLengthMask = 0x03;  // data bits - 5
inline constexpr std::uint8_t kLcrTwoStopBits = 0x04;     // 1.5 with 5 data bits
inline constexpr std::uint8_t kLcrParityEnable = 0x08;
inline constexpr std::uint8_t kLcrEvenParity = 0x10;
inline constexpr std::uint8_t kLcrStickParity = 0x20;
inline constexpr std::uint8_t kLcrBreak = 0x40;
inline constexpr std::uint8_t kLcrDlab = 0x80;
inline constexpr std::uint8_t kLcrFormatMask = 0x3F;      // everything but break and DLAB

// MCR
inline constexpr std::uint8_t kMcrDtr = 0x01;
inline constexpr std::uint8_t kMcrRts = 0x02;
inline constexpr std::uint8_t kMcrOut1 = 0x04;
inline constexpr std::uint8_t kMcrOut2 = 0x08;  // gates the interrupt output onto the IRQ line
inline constexpr std::uint8_t kMcrLoop = 0x10;
inline constexpr std::uint8_t kMcrMask = 0x1F;  // bits 5-7 read 0

// LSR
inline constexpr std::uint8_t kLsrDataReady = 0x01;
inline constexpr std::uint8_t kLsrOverrun = 0x02;
inline constexpr std::uint8_t kLsrParityError = 0x04;
inline constexpr std::uint8_t kLsrFramingError = 0x08;
inline constexpr std::uint8_t kLsrBreak = 0x10;
inline constexpr std::uint8_t kLsrThre = 0x20;  // holding register empty
inline constexpr std::uint8_t kLsrTemt = 0x40;  // holding and shift register empty
inline constexpr std::uint8_t kLsrErrorBits = kLsrOverrun | kLsrParityError | kLsrFramingError | kLsrBreak;

// MSR
inline constexpr std::uint8_t kMsrDeltaCts = 0x01;
inline constexpr std::uint8_t kMsrDeltaDsr = 0x02;
inline constexpr std::uint8_t kMsrTrailingRi = 0x04;
inline constexpr std::uint8_t kMsrDeltaDcd = 0x08;
inline constexpr std::uint8_t kMsrCts = 0x10;
inline constexpr std::uint8_t kMsrDsr = 0x20;
inline constexpr std::uint8_t kMsrRi = 0x40;
inline constexpr std::uint8_t kMsrDcd = 0x80;
inline constexpr std::uint8_t kMsrDeltaBits = 0x0F;
inline constexpr std::uint8_t kMsrLineBits = 0xF0;

// 1.8432 MHz crystal, divided by 16 in the baud generator.
inline constexpr std::uint32_t kDivisorClock = 115200;
}  // namespace uart

// Master 8259 interrupt controller.
namespace pic {
inline constexpr std::uint16_t kCommandPort = 0x20;
inline constexpr std::uint16_t kMaskPort = 0x21;
inline constexpr std::uint8_t kNonSpecificEoi = 0x20;
inline constexpr std::uint8_t kSpecificEoi = 0x60;  // + IRQ number
inline constexpr std::uint8_t kReadIrr = 0x0A;      // OCW3
inline constexpr std::uint8_t kReadIsr = 0x0B;      // OCW3
inline constexpr std::uint8_t kVectorBase = 0x08;   // IRQ0 -> INT 08h
}  // namespace pic

// The two COM ports as the PC wires them.
inline constexpr std::uint16_t kCom1Base = 0x3F8;
inline constexpr std::uint16_t kCom2Base = 0x2F8;
inline constexpr int kCom1Irq = 4;
inline constexpr int kCom2Irq = 3;
inline constexpr std::uint8_t kCom1Vector = 0x0C;
inline constexpr std::uint8_t kCom2Vector = 0x0B;
inline constexpr std::uint8_t kCom1MaskBit = 0x10;
inline constexpr std::uint8_t kCom2MaskBit = 0x08;

// BIOS data area: segment 0x40, COM base address words at offsets 0 and 2.
inline constexpr std::uint16_t kBiosDataSegment = 0x0040;
inline constexpr std::uint16_t kBdaCom1Offset = 0x0000;
inline constexpr std::uint16_t kBdaCom2Offset = 0x0002;

// BIOS services.
inline constexpr std::uint8_t kKeyboardService = 0x16;
inline constexpr std::uint8_t kTimeOfDayService = 0x1A;
inline constexpr std::uint16_t kFlagCarry = 0x0001;
inline constexpr std::uint16_t kFlagZero = 0x0040;
inline constexpr std::uint16_t kFlagInterrupt = 0x0200;

}  // namespace vellomar::hw
