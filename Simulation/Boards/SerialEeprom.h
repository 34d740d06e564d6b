// The serial EEPROM of a PCI board as the host bit-bangs it through the
// control register: chip select, clock and data in from the host, data out
// to it. It answers one command, the read of the capability word: ten
// command bits 1101100100 clocked in on rising clock edges, after which the
// word's most significant bit is on data out and every further rising edge
// shifts the next one out. Deselecting starts over.
#pragma once

#include <cstdint>

namespace sim::boards {

class SerialEeprom {
public:
    static constexpr uint16_t kReadCommand = 0b1101100100;
    static constexpr unsigned kCommandBits = 10;

    explicit SerialEeprom(uint16_t word) : word_(word) {}

    // The host set the lines to these levels; returns the data-out level.
    bool Lines(bool select, bool clock, bool dataIn);
    bool DataOut() const;
    uint16_t Word() const { return word_; }

private:
    void Restart();

    uint16_t word_;
    bool selected_ = false;
    bool clock_ = false;
    unsigned bitsIn_ = 0;
    uint16_t command_ = 0;
    bool reading_ = false;
    unsigned bitsOut_ = 0;
};

} // namespace sim::boards
