// vortan-host as a Modbus TCP server: SCADA clients, HMIs and scripts read
// and write the card's points, and every access still goes through the
// module (frames, retries, monitor trace, statistics). The `serve` command
// runs it on the host's single thread.
#pragma once

#include <string>

#include "listen_address.h"
#include "modbus_plan.h"
#include "output.h"
#include "settings.h"

namespace vhost {

// The most clients served at once; a ninth is accepted and closed.
inline constexpr int ModbusMaxClients = 8;

// Resolves `host` and listens on every address it gives. A host that is not
// loopback is warned about on standard error before anything listens; when
// `loopbackOnly` (the address came from the configuration), it is refused.
bool OpenModbusListener(Output& out, const std::string& host, int port, bool loopbackOnly,
                        Listener& listener, std::string& reason);

// The map from Modbus tables to card points, for `info`.
void PrintModbusMap(Output& out, const ModbusSettings& settings);

}  // namespace vhost
