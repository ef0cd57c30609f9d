// A target that crashes with an access violation (a write to a reserved,
// inaccessible page) on a thread of its own, for the post-mortem (AeDebug)
// road.
//
//   crasher.exe aedebug [--delay-ms N]
//       Crashes unhandled, so the platform starts the registered AeDebug
//       debugger for it.
//   crasher.exe <form> <corvane.exe> <dump folder> <output file> [options...]
//       Stands in for the platform's crash reporting: an unhandled-exception
//       filter fills a JIT_DEBUG_INFO in this process, creates an inheritable
//       event and starts corvane (its standard output and error going to
//       <output file>) with the options, then one of these forms:
//         j    -j <folder> <pid> <event> <information address>
//         jx   -j <folder> <pid> <event> 0 -jx <handle> <information address>
//              with an inheritable duplicate of this process's handle
//         j0   -j <folder> <pid> <event> 0
//         jsize, jthread, jrecord
//              the j form with an information record that fails one check:
//              a size field of 12, thread id 0xFFFFFFF0 (no thread of this
//              process), an exception record at 0x10 (unreadable)
//       It waits for corvane to end (at most 120 s, then ends it), reports
//       and exits with code 0x77.
//
// Prints, one line each and flushed at once:
//   pid <id>
//   image base 0x<base of crasher.exe>
//   fault 0x<address written to>
//   fault line crasher.cpp:<line of the faulting write>
//   ready
// and from the filter:
//   crash thread <tid>
//   exception code 0x<code> address 0x<address> params <n> 0x<p0> 0x<p1>
//   context rip 0x<rip> rsp 0x<rsp>
//   jit info 0x<address>
//   command <corvane command line>
//   corvane exit <code> event <0|1>       or   corvane timed out
// The process ends by itself after 150 s at the latest.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "target_output.h"

namespace {

constexpr DWORD kFilterExitCode = 0x77;

enum class Form { AeDebug, J, Jx, J0, JSize, JThread, JRecord };

Form g_Form = Form::AeDebug;
std::wstring g_Corvane;
std::wstring g_Folder;
std::wstring g_OutputFile;
std::vector<std::wstring> g_Options;
DWORD g_DelayMs = 300;
JIT_DEBUG_INFO g_JitInfo = {};
volatile int* g_Fault = nullptr;

std::wstring Quoted(const std::wstring& text) { return L"\"" + text + L"\""; }

std::wstring CommandLine(DWORD pid, HANDLE event, HANDLE duplicate) {
    wchar_t number[64];
    std::wstring line = Quoted(g_Corvane);
    for (const std::wstring& option : g_Options)
        line += L" " + (option.find(L' ') == std::wstring::npos ? option : Quoted(option));
    swprintf(number, 64, L" %lu %lu ", static_cast<unsigned long>(pid),
             static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(event)));
    line += L" -j " + Quoted(g_Folder) + number;
    ULONG64 info = reinterpret_cast<ULONG_PTR>(&g_JitInfo);
    switch (g_Form) {
        case Form::J:
        case Form::JSize:
        case Form::JThread:
        case Form::JRecord:
            swprintf(number, 64, L"%I64X", info);
            line += number;
            break;
        case Form::Jx:
            swprintf(number, 64, L"0 -jx %lu %I64X", static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(duplicate)),
                     info);
            line += number;
            break;
        default:
            line += L"0";
            break;
    }
    return line;
}

// Runs corvane for our own crash, as the platform would, and ends the process.
LONG WINAPI CrashFilter(EXCEPTION_POINTERS* pointers) {
    const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
    const CONTEXT* context = pointers->ContextRecord;
    g_JitInfo.dwSize = sizeof(g_JitInfo);
    g_JitInfo.dwProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
    g_JitInfo.dwThreadID = GetCurrentThreadId();
    g_JitInfo.lpExceptionAddress = reinterpret_cast<ULONG_PTR>(record->ExceptionAddress);
    g_JitInfo.lpExceptionRecord = reinterpret_cast<ULONG_PTR>(record);
    g_JitInfo.lpContextRecord = reinterpret_cast<ULONG_PTR>(context);
    if (g_Form == Form::JSize) g_JitInfo.dwSize = 12;
    if (g_Form == Form::JThread) g_JitInfo.dwThreadID = 0xFFFFFFF0;
    if (g_Form == Form::JRecord) g_JitInfo.lpExceptionRecord = 0x10;

    Say("crash thread %lu\n", GetCurrentThreadId());
    Say("exception code 0x%08lX address 0x%llX params %lu 0x%llX 0x%llX\n", record->ExceptionCode,
        static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(record->ExceptionAddress)),
        record->NumberParameters, static_cast<unsigned long long>(record->ExceptionInformation[0]),
        static_cast<unsigned long long>(record->ExceptionInformation[1]));
    Say("context rip 0x%llX rsp 0x%llX\n", static_cast<unsigned long long>(context->Rip),
        static_cast<unsigned long long>(context->Rsp));
    Say("jit info 0x%llX\n", static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(&g_JitInfo)));

    SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
    HANDLE event = CreateEventW(&inheritable, TRUE, FALSE, nullptr);
    HANDLE duplicate = nullptr;
    if (g_Form == Form::Jx &&
        !DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &duplicate, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
        Say("duplicate failed %lu\n", GetLastError());
        ExitProcess(kFilterExitCode);
    }
    HANDLE output = CreateFileW(g_OutputFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                &inheritable, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (event == nullptr || output == INVALID_HANDLE_VALUE) {
        Say("set-up failed %lu\n", GetLastError());
        ExitProcess(kFilterExitCode);
    }

    std::wstring line = CommandLine(GetCurrentProcessId(), event, duplicate);
    Say("command %ls\n", line.c_str());
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = output;
    startup.hStdError = output;
    PROCESS_INFORMATION child = {};
    std::vector<wchar_t> buffer(line.begin(), line.end());
    buffer.push_back(L'\0');
    if (!CreateProcessW(g_Corvane.c_str(), buffer.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &child)) {
        Say("start failed %lu\n", GetLastError());
        ExitProcess(kFilterExitCode);
    }
    CloseHandle(child.hThread);
    CloseHandle(output);

    if (WaitForSingleObject(child.hProcess, 120000) != WAIT_OBJECT_0) {
        TerminateProcess(child.hProcess, 1);
        Say("corvane timed out\n");
    } else {
        DWORD code = 0;
        GetExitCodeProcess(child.hProcess, &code);
        Say("corvane exit %ld event %d\n", static_cast<long>(code),
            WaitForSingleObject(event, 0) == WAIT_OBJECT_0 ? 1 : 0);
    }
    ExitProcess(kFilterExitCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

constexpr int kFaultLine = __LINE__ + 3;  // the write below
DWORD WINAPI CrashThreadProc(LPVOID) {
    Sleep(g_DelayMs);
    *g_Fault = 1;
    return 0;
}

int Usage() {
    fprintf(stderr, "usage: crasher aedebug [--delay-ms N] | crasher j|jx|j0|jsize|jthread|jrecord <corvane> <folder> <output> [options]\n");
    return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return Usage();
    std::wstring form = argv[1];
    int next = 2;
    if (form == L"aedebug") {
        g_Form = Form::AeDebug;
        if (argc == 4 && wcscmp(argv[2], L"--delay-ms") == 0) {
            g_DelayMs = wcstoul(argv[3], nullptr, 10);
        } else if (argc != 2) {
            return Usage();
        }
        next = argc;
    } else {
        if (form == L"j") g_Form = Form::J;
        else if (form == L"jx") g_Form = Form::Jx;
        else if (form == L"j0") g_Form = Form::J0;
        else if (form == L"jsize") g_Form = Form::JSize;
        else if (form == L"jthread") g_Form = Form::JThread;
        else if (form == L"jrecord") g_Form = Form::JRecord;
        else return Usage();
        if (argc < 5) return Usage();
        g_Corvane = argv[2];
        g_Folder = argv[3];
        g_OutputFile = argv[4];
        next = 5;
    }
    for (int i = next; i < argc; ++i) g_Options.push_back(argv[i]);

    if (g_Form != Form::AeDebug) SetUnhandledExceptionFilter(CrashFilter);

    SayPid();
    Say("image base 0x%llX\n", static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(GetModuleHandleW(nullptr))));
    g_Fault = static_cast<volatile int*>(VirtualAlloc(nullptr, 0x10000, MEM_RESERVE, PAGE_NOACCESS));
    if (g_Fault == nullptr) return 3;
    g_Fault += 0x10;
    Say("fault 0x%llX\n", static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(g_Fault)));
    Say("fault line crasher.cpp:%d\n", kFaultLine);
    SayReady();
    HANDLE thread = CreateThread(nullptr, 0, CrashThreadProc, nullptr, 0, nullptr);
    if (thread == nullptr) return 3;
    WaitForSingleObject(thread, 150000);
    return 3;
}
