// Starts one program as its child, with its own standard handles, waits for
// it and ends with the child's exit code. Tests copy it under a name of their
// choice to give the child a parent of that name.
//
//   child_launcher.exe <program> [arguments...]
//
// Prints nothing on standard output (the child owns it); failures go to
// standard error. A child still running after 120 s is left alone and the
// launcher ends with 124.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

// One argument quoted for the child's command line.
std::wstring Quote(const wchar_t* argument) {
    std::wstring text = argument;
    if (!text.empty() && text.find_first_of(L" \t\"") == std::wstring::npos) return text;
    std::wstring quoted = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : text) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') quoted.append(backslashes * 2 + 1, L'\\');
        else quoted.append(backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, L'\\');
    quoted += L'"';
    return quoted;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: child_launcher.exe <program> [arguments...]\n");
        return 2;
    }
    std::wstring commandLine;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) commandLine += L' ';
        commandLine += Quote(argv[i]);
    }

    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION child = {};
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &child)) {
        fprintf(stderr, "child_launcher: CreateProcessW failed (%lu)\n", GetLastError());
        return 3;
    }
    CloseHandle(child.hThread);
    DWORD exitCode = 124;
    if (WaitForSingleObject(child.hProcess, 120000) == WAIT_OBJECT_0) GetExitCodeProcess(child.hProcess, &exitCode);
    CloseHandle(child.hProcess);
    return static_cast<int>(exitCode);
}
