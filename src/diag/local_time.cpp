#include "diag/local_time.h"

#include "platform/critical_section.h"

namespace {

// The active time zone, looked up once a minute rather than for every
// message: the lookup asks the system for the zone each time (under Wine it
// reads the zone file), while the conversion with a given zone is plain
// arithmetic. The zone's rules carry its daylight-saving changes, so only a
// change of the zone itself waits for the next look-up.
constexpr ULONGLONG kTimeZoneRefreshMs = 60 * 1000;
SRWLOCK g_TimeZoneLock = SRWLOCK_INIT;
TIME_ZONE_INFORMATION g_TimeZone = {};
bool g_TimeZoneKnown = false;
ULONGLONG g_TimeZoneTick = 0;

bool ActiveTimeZone(TIME_ZONE_INFORMATION& zone) {
    const ULONGLONG now = GetTickCount64();
    const ScopedExclusiveLock lock(g_TimeZoneLock);
    if (!g_TimeZoneKnown || now - g_TimeZoneTick >= kTimeZoneRefreshMs) {
        TIME_ZONE_INFORMATION fresh = {};
        g_TimeZoneKnown = GetTimeZoneInformation(&fresh) != TIME_ZONE_ID_INVALID;
        if (g_TimeZoneKnown) g_TimeZone = fresh;
        g_TimeZoneTick = now;
    }
    const bool known = g_TimeZoneKnown;
    if (known) zone = g_TimeZone;
    return known;
}

}  // namespace

SYSTEMTIME LocalTimeNow() {
    SYSTEMTIME utc, local;
    GetSystemTime(&utc);
    TIME_ZONE_INFORMATION zone;
    const bool known = ActiveTimeZone(zone);
    if (!SystemTimeToTzSpecificLocalTime(known ? &zone : nullptr, &utc, &local)) local = utc;
    return local;
}
