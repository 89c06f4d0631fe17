// The driver information block, the data-type table, the error map and the
// channel slots: the module's static data of the host boundary.
#include <cstring>

#include "card/card_state.h"
#include "channel/channel_area.h"
#include "config/card_config.h"
#include "entry/module.h"
#include "transaction/transaction.h"

namespace vortan {

namespace {

// Stays constant while DriverInfo is the live copy, so ResetModuleState can assign it back whole.
constexpr DriverInfoBlock ShippedDriverInfo = {
    2, 1223, 0, 4, 0, 256, 2, 256,
    0,   // KeepWriteStatus
    2,   // RetryCount
    0,   // CycleDelay
    60,  // ReplyWait
    3, 0, 8000, "Vortan, Version 1.0", "VORTAN",
};

const char NameDI[] = "DI";
const char NameDO[] = "DO";
const char NameAI[] = "AI";
const char NameAO[] = "AO";
const char NameCN[] = "CN";

DataTypeEntry Row(const char* name, std::int16_t extent, std::int16_t granule,
                  std::int16_t divisor) {
    DataTypeEntry e{};
    e.Name.set(name);
    e.Extent = extent;
    e.Granule = granule;
    e.AddressDivisor = divisor;
    return e;
}

// The data type code is the row index. Codes 0 and 6 are within range but have a null name, so
// ValidDataType refuses them and accepts 1 to 5.
struct DataTypes {
    DataTypeEntry rows[DataTypeRows];
    DataTypes()
        : rows{Row(nullptr, 0, 0, 0),   Row(NameDI, 16, 1, 1),  Row(NameDO, 16, 1, 1),
               Row(NameAI, 256, 1, 1),  Row(NameAO, 256, 1, 1), Row(NameCN, 16, 1, 1),
               Row(nullptr, -1, -1, -1)} {}
};

}  // namespace

DriverInfoBlock DriverInfo = ShippedDriverInfo;
// TranslateError stops at the first 0xFFFFFFFF code, so translations must stand in front of that
// row.
ErrorMapRow ErrorMap[ErrorMapCapacity] = {{0xFFFFFFFFu, -1}};
ChannelArea* ChannelSlots[MaxChannels] = {};

const DataTypeEntry* DataTypeTable() {
    // Built on the first call, so the table does not depend on the initialization order of other
    // static data.
    static const DataTypes table;
    return table.rows;
}

void ResetModuleState() {
    DriverInfo = ShippedDriverInfo;
    for (auto& row : ErrorMap) row = ErrorMapRow{0xFFFFFFFFu, -1};
    for (auto& slot : ChannelSlots) slot = nullptr;
    // Detaching sends no pending deletes and keeps their ids; unless the next call dropped them,
    // the next attached entry would receive them.
    AttachHostService(nullptr);
    ForgetPendingTimerDeletes();
    ForgetPerformedWrites();
    ResetCardState();
    ResetCardConfiguration();
}

}  // namespace vortan
