// A log of what the virtual card's outputs receive, one line per change:
// "DO 0x0005", "AO0 2048", "CN 1000" (a counter load). Tests and users
// compare it with what a client wrote, independently of the module.
#pragma once

#include <cstddef>
#include <string>

#include "vcard/virtual_card.h"

namespace vhost {

// The card log's file, written so that it can never hold the program up:
// each line is written at once without waiting (a FIFO is written through
// a non-blocking description of the program's own). What a slow reader has
// not taken waits in a bounded buffer, the oldest whole lines dropped and
// counted when it is full; a write that fails (a full disk) is remembered
// with its reason and the lines lost from then on are counted.
class CardLogWriter {
public:
    static constexpr std::size_t BufferBytes = 1 << 20;

    CardLogWriter() = default;
    ~CardLogWriter();
    CardLogWriter(const CardLogWriter&) = delete;
    CardLogWriter& operator=(const CardLogWriter&) = delete;

    // Opens (and empties) the file; false with the reason when it cannot.
    bool open(const std::string& path, std::string& reason);
    void line(const std::string& text);
    // Writes what is left, waiting at most waitMs for a slow reader, and
    // closes the file. Returns what went wrong, or an empty string.
    std::string finish(int waitMs = 2000);

private:
    bool push();

    int fd_ = -1;
    bool regular_ = true;
    std::string buffer_;
    std::size_t droppedUnread_ = 0, lost_ = 0;
    std::string failure_;
};

// A tracer for the virtual card that writes the log to `out`.
vcard::VirtualCard::Tracer CardLogTracer(CardLogWriter& out);

}  // namespace vhost
