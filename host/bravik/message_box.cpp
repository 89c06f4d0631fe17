// The message box of this host: the module's messages go to a handler.
#include <cstdio>
#include <string>

#include "bravik/bravik_host.h"
#include "vortan/bravik.h"

namespace bravik {

namespace {
MessageHandler Handler;
}

void SetMessageHandler(MessageHandler handler) { Handler = std::move(handler); }

}  // namespace bravik

extern "C" void ShowMessageBox(const char* text) {
    if (auto* o = bravik::Override) return o->message(text);
    if (bravik::Handler) {
        bravik::Handler(text);
    } else {
        std::fprintf(stderr, "VORTAN message: %s\n", text);
    }
}
