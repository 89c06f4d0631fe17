/*
 * Formats one message, passes it to the trace hook, then to the message box.
 */
#include "platform/message.h"

#include <cstdarg>
#include <cstdio>

#include "card/card_state.h"
#include "platform/trace_hooks.h"
#include "vortan/bravik.h"

namespace vortan {

void ShowMessage(const char* format, ...) {
    char text[MessageBufferSize];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) text[0] = '\0';
    VORTAN_TRACE_MESSAGE(text);
    ShowMessageBox(text);
}

void ShowDebugMessage(const char* text) {
    // The "%s" keeps percent signs in the text from being read as conversions.
    if (Card.Debug != 0) ShowMessage("%s", text);
}

}  // namespace vortan
