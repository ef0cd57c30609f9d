// The trigger operations: each composes the trigger message of its trigger
// on the request and starts the dump (dump_thread.h).
#pragma once

#include <windows.h>

class CCorvaneWriteDump;

// Trigger operations: each composes the trigger message and starts the dump.
HRESULT TriggerCpu(CCorvaneWriteDump* request, bool below, bool singleCore, DWORD threadId, int value,
                   int threshold, int seconds);
HRESULT TriggerCommit(CCorvaneWriteDump* request, bool below, int valueMb, int thresholdMb, int seconds);
HRESULT TriggerCounter(CCorvaneWriteDump* request, bool below, const wchar_t* counterName, int seconds,
                       LONGLONG threshold, LONGLONG value);
HRESULT TriggerHungWindow(CCorvaneWriteDump* request, HWND window);
HRESULT TriggerTimed(CCorvaneWriteDump* request, int seconds);
HRESULT TriggerGcSuspension(CCorvaneWriteDump* request, int value);
HRESULT TriggerManual(CCorvaneWriteDump* request);
HRESULT TriggerException(CCorvaneWriteDump* request, DWORD threadId, bool firstChance, const wchar_t* name,
                         DWORD code, const CONTEXT* context, const EXCEPTION_RECORD* record);
void TriggerModuleLoad(CCorvaneWriteDump* request, DWORD threadId, PVOID base, const wchar_t* name);
void TriggerModuleUnload(CCorvaneWriteDump* request, DWORD threadId, PVOID base, const wchar_t* name);
void TriggerThreadCreate(CCorvaneWriteDump* request, DWORD threadId);
void TriggerThreadExit(CCorvaneWriteDump* request, DWORD threadId, DWORD exitCode);
HRESULT TriggerDebugString(CCorvaneWriteDump* request, const wchar_t* text);
void TriggerTermination(CCorvaneWriteDump* request);
