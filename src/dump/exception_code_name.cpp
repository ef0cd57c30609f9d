// The names of exception codes, as the trigger messages, the exception lines
// and the crash-site line print them after the code.
#include "dump/exception_code_name.h"

namespace {

// Turns an exception code into a dotted suffix by scanning a fixed table from the top, and yields
// an empty string for a code the table lacks.
struct CodeName {
    DWORD Code;
    const wchar_t* Name;
};

constexpr CodeName kCodeNames[] = {
    {0x80000001, L".GUARD_PAGE"},
    {0x80000002, L".DATATYPE_MISALIGNMENT"},
    {0x80000003, L".BREAKPOINT"},
    {0x80000004, L".SINGLE_STEP"},
    {0xC0000005, L".ACCESS_VIOLATION"},
    {0xC0000006, L".IN_PAGE_ERROR"},
    {0xC0000008, L".INVALID_HANDLE"},
    {0xC000001D, L".ILLEGAL_INSTRUCTION"},
    {0xC0000025, L".NONCONTINUABLE_EXCEPTION"},
    {0xC0000026, L".INVALID_DISPOSITION"},
    {0xC000008C, L".ARRAY_BOUNDS_EXCEEDED"},
    {0xC000008D, L".FLOAT_DENORMAL_OPERAND"},
    {0xC000008E, L".FLOAT_DIVIDE_BY_ZERO"},
    {0xC000008F, L".FLOAT_INEXACT_RESULT"},
    {0xC0000090, L".FLOAT_INVALID_OPERATION"},
    {0xC0000091, L".FLOAT_OVERFLOW"},
    {0xC0000092, L".FLOAT_STACK_CHECK"},
    {0xC0000093, L".FLOAT_UNDERFLOW"},
    {0xC0000094, L".INT_DIVIDE_BY_ZERO"},
    {0xC0000095, L".INT_OVERFLOW"},
    {0xC0000096, L".PRIV_INSTRUCTION"},
    {0xC00000FD, L".STACK_OVERFLOW"},
    {0xE0434352, L".CLR"},
    {0xE0434F4D, L".COM"},
    {0xE0434F4E, L".CON"},
    {0xE06D7363, L".msc"},
};

}  // namespace

const wchar_t* ExceptionCodeName(DWORD code) {
    // The whole DWORD has to match: 0xC0000005 gives ".ACCESS_VIOLATION", while 0xC0000007 runs
    // through the table without a hit.
    for (const CodeName& entry : kCodeNames) {
        if (entry.Code == code) return entry.Name;
    }
    // Like the table's names this is a string literal, so callers get a non-null pointer that
    // lives as long as the program and must not be freed.
    return L"";
}
