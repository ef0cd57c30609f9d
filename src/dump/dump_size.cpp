/*
 * Turns a dump kind's number into display text; a number outside 0 to 7 gives "Unsupported", so
 * the result is a valid string and never null.
 */
#include "dump/dump_size.h"

const wchar_t* DumpSizeName(int kind) {
    switch (kind) {
        case DumpSizeUnspecified: return L"Unspecified";
        case DumpSizeTriage: return L"Triage";
        case DumpSizeMini: return L"Mini";
        case DumpSizeMiniPlus: return L"MiniPlus";
        case DumpSizeCustom: return L"Custom";
        case DumpSizeCallback: return L"Callback";
        case DumpSizeFull: return L"Full";
        case DumpSizeFullCompressed: return L"FullCompressed";
        default: return L"Unsupported";
    }
}
