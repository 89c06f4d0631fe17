// Tab completion at the interactive prompt (GNU readline): commands, point
// types and the card's addresses, the words each command takes, and file
// names where a file is expected (after csv, plot, --config, --card-log).
#pragma once

namespace vhost {

// Makes readline complete the prompt's commands; call before the first
// readline().
void InstallCompletion();

}  // namespace vhost
