// The debug-event dispatch of the debugger thread.
#include "debugger/debugger_thread.h"

DWORD HandleDebugEvent(DEBUG_EVENT*, MonitorConfiguration*, ClrKind* clrKind) {
    if (clrKind) *clrKind = ClrKind::None;
    return DBG_CONTINUE;
}
