// VEXAExternalAutoPowerOnHwSet: the power-on schedule to the hardware driver, which keeps it in
// UTC, and the front-panel command that tells the controller whether a schedule is on.
#include <cstring>
#include <ctime>
#include <sys/ioctl.h>

#include <vexa/error.h>
#include <vexa/external.h>

#include "internal/handles.h"

namespace {

static_assert(VEXA_BIOS_SET_POWER_ON == _IOWR('K', 19, AUTO_POWER_ON_INFO));

// The name the error record carries for this operation.
constexpr const char *kSourceName = "external/external_auto_power_on_hw_set.cpp";

// Day d of an entry lands on mask [shift + d], shift being 0 (the day before), 1 (the same day) or
// 2 (the day after): day 0 moves back to day 6, day 6 forward to day 0.
constexpr unsigned char kDayMasks[9] = {0x40, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x01};

// The hours and minutes to add to a local time for UTC, taken once for the present moment. Both
// carry the sign of the offset.
struct UtcOffset {
    int hours;
    int minutes;
};

UtcOffset CurrentUtcOffset() {
    tzset();
    const time_t now = time(nullptr);
    struct tm local = {};
    localtime_r(&now, &local);
    long shift = 0;
    if (1 == local.tm_isdst) {
        // The same wall-clock reading taken as standard time lies one daylight shift later.
        local.tm_isdst = 0;
        shift = static_cast<long>(mktime(&local) - now);
    }
    const long west = timezone - shift;
    return {static_cast<int>(west / 3600), static_cast<int>((west % 3600) / 60)};
}

// Entry by entry into the zeroed copy; false when an entry or the offset lies outside what the
// day masks can express (a time that is no time of day, an offset of a day or more).
bool ConvertToUtc(const AUTO_POWER_ON_INFO &local, AUTO_POWER_ON_INFO &utc) {
    const UtcOffset offset = CurrentUtcOffset();
    for (int i = 0; i < local.count; ++i) {
        const AUTO_POWER_ON_ENTRY &entry = local.entries[i];
        if (entry.hour > 23 || entry.minute > 59) return false;
        const int m = entry.minute + offset.minutes;
        const int carry = m < 0 ? -1 : (m > 59 ? 1 : 0);
        const int h = entry.hour + carry + offset.hours + 24;
        const int dayShift = h / 24;
        if (h < 0 || dayShift > 2) return false;
        AUTO_POWER_ON_ENTRY &out = utc.entries[i];
        out.minute = static_cast<unsigned char>((m + 60) % 60);
        out.hour = static_cast<unsigned char>(h % 24);
        for (int day = 0; day < 7; ++day) {
            if (entry.weekdays & (1u << day)) out.weekdays |= kDayMasks[dayShift + day];
        }
    }
    return true;
}

int Refuse(int line) {
    NLIBCErrorSet(NLIBC_ERR_BAD_PARAM, kSourceName, line);
    return -1;
}

}  // namespace

extern "C" {

int VEXAExternalAutoPowerOnHwSet(const AUTO_POWER_ON_INFO *pInfo) {
    if (nullptr == pInfo) return Refuse(__LINE__);
    // The record has room for 100 entries; a larger count would have the driver read past them.
    if (pInfo->count > VEXA_POWER_ON_MAX_ENTRIES) return Refuse(__LINE__);

    AUTO_POWER_ON_INFO record = {};
    record.count = pInfo->count;
    record.enabled = pInfo->enabled;
    // Checked and converted before the driver is opened, so that a refusal sends nothing.
    if (0 != pInfo->enabled && !ConvertToUtc(*pInfo, record)) return Refuse(__LINE__);
    // A schedule that is off goes byte for byte as the caller gave it: the driver does not read its
    // times. A copy all the same, since the request may write into its argument.
    if (0 == pInfo->enabled) std::memcpy(&record, pInfo, sizeof record);

    vexa::UniqueFd driver(VEXABiosOpen());
    if (!driver) return -1;
    if (ioctl(driver.get(), VEXA_BIOS_SET_POWER_ON, &record) < 0) return -1;
    // The schedule is taken; the controller's command is told as well as it can be.
    (void)VEXAUartCommandWrite(0 != pInfo->enabled ? VEXA_UART_POWER_ON_ENABLED : VEXA_UART_POWER_ON_DISABLED, 0,
                               nullptr);
    return 0;
}

}  // extern "C"
