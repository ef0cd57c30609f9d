#include "aedebug/debugger_command.h"

#include <cwchar>

#include "diag/output.h"
#include "platform/command_line_quoting.h"
#include "run/configuration.h"

std::wstring QuoteCommandPath(const wchar_t* path) {
    std::wstring text = path ? path : L"";
    size_t trailing = 0;
    while (trailing < text.size() && text[text.size() - 1 - trailing] == L'\\') ++trailing;
    text.append(trailing, L'\\');

    std::wstring quoted = L"\"";
    for (wchar_t c : text) {
        quoted.push_back(c);
        if (c == L'%') quoted.push_back(L'%');
    }
    quoted.push_back(L'"');
    return quoted;
}

std::wstring BuildDebuggerCommand(const MonitorConfiguration& config, const wchar_t* programPath,
                                  DWORD osMajorVersion) {
    std::wstring command = QuoteCommandPath(programPath);

    if (config.DumpTriage) command += L" -mt";
    if (config.DumpMini) command += L" -mm";
    if (config.DumpFull) command += L" -ma";
    if (config.DumpFullCompressed) command += L" -mac";
    if (config.DumpMiniPlus) command += L" -mp";
    if (config.DumpCustom) {
        command += L" -mc ";
        command += FormatText(L"%x", static_cast<unsigned>(config.CustomDumpMask));
    }
    if (config.DumpCallback) {
        command += L" -md ";
        command += QuoteCommandPath(config.CallbackLibrary);
    }
    if (config.KernelDump) command += L" -mk";
    if (config.ClonePss) command += L" -r";
    if (config.AvoidTimeout != 0) {
        command += L" -at ";
        command += FormatText(L"%ld", static_cast<long>(config.AvoidTimeout / 1000));
    }
    if (config.ProcessTree) command += L" -pt";
    if (config.QueueToWer) command += L" -wer";
    if (config.KillAfterDump) command += L" -k";
    if (!config.UploadUrl.empty()) {
        // As the platform's parser reads it back, with its percent signs
        // (escapes of the address) doubled for the platform's formatting.
        command += L" -upload ";
        for (wchar_t c : QuoteArgument(config.UploadUrl.c_str())) {
            command.push_back(c);
            if (c == L'%') command.push_back(L'%');
        }
    }
    if (config.KeepDumps > 0) {
        command += L" -keep ";
        command += FormatText(L"%d", config.KeepDumps);
    }

    command += L" -j ";
    command += QuoteCommandPath(config.DumpFolder);

    command += osMajorVersion < 6 ? L" %ld %ld 0" : L" %ld %ld %p";
    return command;
}
