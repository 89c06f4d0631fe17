// The message-box report: printf-style formatting into a 200-byte buffer,
// then a modal message box. Longer messages are cut at 199 characters.
#pragma once

namespace vortan {

inline constexpr int MessageBufferSize = 200;

void ShowMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Shows the message only while the configuration value "Debug" is non-zero.
void ShowDebugMessage(const char* text);

}  // namespace vortan
