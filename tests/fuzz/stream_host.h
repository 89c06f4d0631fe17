// A host that drives the module with a stream of host actions decoded from
// bytes (a fuzzer's input, or a seeded random stream for the soak test) and
// checks after every action what a host can see:
//
// - every request is completed at most once, never while it is still queued
//   and never after it was taken back (Cancel, Abort, CloseChannel);
//   commands that are never completed (7, 8, 15, 18, 19, 22) are not;
// - every request the host has with the module stands in exactly one queue
//   of the open channel, and at most one in the ReplyQueue;
// - port accesses stay within the 16 ports given to LoadHardware and carry
//   the handle it returned; hardware is loaded once and freed once;
// - every message fits in 199 characters;
// - the monitor is called only as a monitor, with a known label and a frame
//   inside the channel's buffers;
// - the statistics counters agree with what the host saw.
//
// Every pointer the host hands over is arena memory of exactly its
// documented size, so AddressSanitizer sees any access beyond it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>

namespace streamhost {

// The bytes that drive the actions: a fixed input, or an endless seeded
// random stream. A fixed input reads as zeros once it is used up.
class Source {
public:
    Source(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    explicit Source(std::uint32_t seed) : rng_(seed), random_(true) {}

    std::uint8_t u8() {
        if (random_) return static_cast<std::uint8_t>(rng_());
        if (pos_ < size_) return data_[pos_++];
        ++pos_;
        return 0;
    }
    std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | (u8() << 8)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(u16()) | (std::uint32_t{u16()} << 16); }
    // A value below n (n > 0).
    unsigned below(unsigned n) { return u8() % n; }
    bool exhausted() const { return !random_ && pos_ >= size_; }
    bool random() const { return random_; }

private:
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t pos_ = 0;
    std::mt19937 rng_;
    bool random_ = false;
};

struct Totals {
    long actions = 0;
    long submitted = 0;    // requests that the module kept (Busy 1 after Driver)
    long completed = 0;    // of those, completed later
    long takenBack = 0;    // of those, taken back by Cancel, Abort or CloseChannel
    long givenUp = 0;      // completions with driver error 21 or 23
    long atOnce = 0;       // requests completed inside their own Driver call
    long monitorCalls = 0;
    long messages = 0;
    long statisticsChecks = 0;
};

// Resets the module, the arena, the configuration and the host, and starts
// a new run. Call before every input.
void Begin();

// Decodes and performs one action; returns false when the input is used up.
bool Step(Source& source);

// Ends the run: Abort on an open channel, every timer expired until none is
// armed, then no request may still be with the module, and the counters
// must agree. Call after the last Step.
void Finish();

const Totals& Counts();

// The resident memory of the process in bytes (from /proc/self/statm).
std::size_t ResidentBytes();

}  // namespace streamhost
