// libFuzzer target: the input is a stream of host actions through Driver
// (stream_host.h), checked after every action and at the end.
#include <cstddef>
#include <cstdint>

#include "stream_host.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    streamhost::Begin();
    streamhost::Source source(data, size);
    while (streamhost::Step(source)) {
    }
    streamhost::Finish();
    return 0;
}
