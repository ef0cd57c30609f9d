// The dump kinds, in the order the kinds of one request are written.
#pragma once

enum DumpSize : int {
    DumpSizeUnspecified = 0,
    DumpSizeTriage = 1,
    DumpSizeMini = 2,
    DumpSizeMiniPlus = 3,
    DumpSizeCustom = 4,
    DumpSizeCallback = 5,
    DumpSizeFull = 6,
    DumpSizeFullCompressed = 7,
};

constexpr int kDumpSizeCount = 8;

// Display text of a kind ("Triage", "Mini", ...; "Unsupported" otherwise).
const wchar_t* DumpSizeName(int kind);
