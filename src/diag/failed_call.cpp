#include "diag/failed_call.h"

#include <cstdio>

#include "diag/file_log.h"

namespace {

std::string Prefix(const char* where, const char* call) {
    return std::string("Failed: ") + (where ? where : "") + ": calling " + (call ? call : "") + ": ";
}

}  // namespace

std::string FailedCallText(const char* where, const char* call, DWORD error) {
    return Prefix(where, call) + std::to_string(error);
}

std::string FailedCallText(const char* where, const char* call, HRESULT status) {
    char code[16];
    snprintf(code, sizeof(code), "0x%08X", static_cast<unsigned>(status));
    return Prefix(where, call) + code;
}

void LogFailedCall(const char* where, const char* call, DWORD error) {
    LogTrace(FailedCallText(where, call, error));
}

void LogFailedCall(const char* where, const char* call, HRESULT status) {
    LogTrace(FailedCallText(where, call, status));
}
