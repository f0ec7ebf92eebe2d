// The PC-9801-86 board's PCM registers as a program reaches them: their
// ports, the bits of the FIFO control port and the rates of its rate code.
// The board (board86.h) and the driver that runs it both take them from here.
#pragma once

#include <cstdint>

namespace harlune::board86 {

constexpr uint16_t kIdPort = 0xA460;        // identification (where the OPNA is)
constexpr uint16_t kVolumePort = 0xA466;    // kPcmVolume with the attenuation in the low four bits
constexpr uint16_t kFifoCtrlPort = 0xA468;  // the bits below
constexpr uint16_t kFormatPort = 0xA46A;    // the format; with kIrqEnable set, the interrupt size
constexpr uint16_t kFifoDataPort = 0xA46C;  // one byte into the FIFO per write

// The FIFO control port.
constexpr uint8_t kPlay = 0x80;       // the DAC takes the FIFO's bytes
constexpr uint8_t kRecord = 0x40;     // the FIFO's direction: set, it fills from the ADC
constexpr uint8_t kIrqEnable = 0x20;  // the interrupt at the interrupt size
constexpr uint8_t kIrqFlag = 0x10;    // written clear, withdraws the interrupt raised; set, arms the next
constexpr uint8_t kFifoReset = 0x08;  // set: the FIFO is emptied
constexpr uint8_t kRateCode = 0x07;   // the rate, as kRates orders them

// The volume port's selection of the PCM volume.
constexpr uint8_t kPcmVolume = 0xA0;

// The DAC's frames a second by rate code.
constexpr int kRates[8] = {44100, 33080, 22050, 16540, 11025, 8270, 5512, 4135};

}  // namespace harlune::board86
