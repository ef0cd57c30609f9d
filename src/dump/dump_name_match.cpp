// Recognises the file names that this program's own naming gives the dumps
// of one image under one name mask.
//
// The mask is put through the naming's own token replacement with the
// process name and with one mark per remaining token (process id,
// exception code, date, time). A file name is split from its end into the
// extension, the kind suffix and the collision number; the rest is matched
// against the marked mask, trying every way the marks' digits can be read,
// and each reading is accepted only if the naming itself, given those
// values, composes exactly that name. So a name is taken for a dump only
// when the naming can produce it.
#include "dump/dump_name_match.h"

#include <windows.h>

#include <cwctype>

#include "dump/dump_file.h"
#include "dump/dump_size.h"

namespace {

constexpr size_t kNameChars = 260;
constexpr int kMaxAttempt = 99;

// Marks of the tokens after the process name: characters of the private use
// area, never letters, so they cannot make up a later token.
constexpr wchar_t kMarkPid = 0xE001;
constexpr wchar_t kMarkCode = 0xE002;
constexpr wchar_t kMarkDate = 0xE003;
constexpr wchar_t kMarkTime = 0xE004;

constexpr const wchar_t* kExtensions[] = {L".Kernel.dmp", L".DbgCfg.dmp", L".dmp"};

std::wstring Lower(const std::wstring& text) {
    std::wstring lower(text);
    for (wchar_t& c : lower) c = static_cast<wchar_t>(towlower(c));
    return lower;
}

bool EndsWithNoCase(const std::wstring& text, const std::wstring& end) {
    return text.size() >= end.size() && Lower(text.substr(text.size() - end.size())) == Lower(end);
}

bool IsDigit(wchar_t c) {
    return c >= L'0' && c <= L'9';
}

bool IsHexDigit(wchar_t c) {
    return IsDigit(c) || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
}

// The values one reading of a name gives the marks.
struct Reading {
    DWORD ProcessId = 0;
    DWORD ExceptionCode = 0;
    SYSTEMTIME Time = {2000, 1, 6, 1, 0, 0, 0, 0};
};

ULONG64 Number(const std::wstring& text, size_t at, size_t length, int base) {
    ULONG64 value = 0;
    for (size_t i = 0; i < length; ++i) {
        const wchar_t c = static_cast<wchar_t>(towlower(text[at + i]));
        value = value * base + (IsDigit(c) ? c - L'0' : c - L'a' + 10);
    }
    return value;
}

bool Recomposes(const DumpNameMatcher& matcher, const std::wstring& base, const Reading& reading) {
    const std::wstring name = ComposeDumpName(matcher.Mask.c_str(), matcher.ProcessName.c_str(),
                                              reading.ProcessId, reading.ExceptionCode, reading.Time);
    return Lower(name) == Lower(base);
}

// Matches base[at..] against Template[mark..], then checks the reading.
bool MatchFrom(const DumpNameMatcher& matcher, const std::wstring& base, size_t mark, size_t at, Reading reading) {
    const std::wstring& pattern = matcher.Template;
    if (mark == pattern.size()) return at == base.size() && Recomposes(matcher, base, reading);
    const wchar_t c = pattern[mark];
    const size_t left = base.size() - at;
    switch (c) {
        case kMarkPid:
            // "%ld" of a process id: 1 to 10 digits.
            for (size_t length = 1; length <= 10 && length <= left && IsDigit(base[at + length - 1]); ++length) {
                const ULONG64 value = Number(base, at, length, 10);
                if (value > 0xFFFFFFFFull) break;
                reading.ProcessId = static_cast<DWORD>(value);
                if (MatchFrom(matcher, base, mark + 1, at + length, reading)) return true;
            }
            return false;
        case kMarkCode:
            // "%08X": eight hexadecimal digits.
            if (left < 8) return false;
            for (size_t i = 0; i < 8; ++i) {
                if (!IsHexDigit(base[at + i])) return false;
            }
            reading.ExceptionCode = static_cast<DWORD>(Number(base, at, 8, 16));
            return MatchFrom(matcher, base, mark + 1, at + 8, reading);
        case kMarkDate:
        case kMarkTime: {
            // "yyMMdd" and "HHmmss": six digits, two per field.
            if (left < 6) return false;
            for (size_t i = 0; i < 6; ++i) {
                if (!IsDigit(base[at + i])) return false;
            }
            const WORD a = static_cast<WORD>(Number(base, at, 2, 10));
            const WORD b = static_cast<WORD>(Number(base, at + 2, 2, 10));
            const WORD d = static_cast<WORD>(Number(base, at + 4, 2, 10));
            if (c == kMarkDate) {
                if (b < 1 || b > 12 || d < 1 || d > 31) return false;
                reading.Time.wYear = static_cast<WORD>(2000 + a);
                reading.Time.wMonth = b;
                reading.Time.wDay = d;
            } else {
                if (a > 23 || b > 59 || d > 59) return false;
                reading.Time.wHour = a;
                reading.Time.wMinute = b;
                reading.Time.wSecond = d;
            }
            return MatchFrom(matcher, base, mark + 1, at + 6, reading);
        }
        default:
            if (left == 0 || towlower(base[at]) != towlower(c)) return false;
            return MatchFrom(matcher, base, mark + 1, at + 1, reading);
    }
}

bool MatchBase(const DumpNameMatcher& matcher, const std::wstring& base) {
    // The naming's buffer holds at most 259 characters of a name.
    if (base.empty() || base.size() >= kNameChars) return false;
    return MatchFrom(matcher, base, 0, 0, Reading{});
}

// "-N" at the end of `stem` with N from 1 to 99 as "%d" writes it; the
// stem without it in `rest`.
bool SplitAttempt(const std::wstring& stem, std::wstring& rest) {
    const size_t dash = stem.rfind(L'-');
    if (dash == std::wstring::npos) return false;
    const std::wstring digits = stem.substr(dash + 1);
    if (digits.empty() || digits.size() > 2 || digits[0] == L'0') return false;
    for (wchar_t c : digits) {
        if (!IsDigit(c)) return false;
    }
    if (static_cast<int>(Number(digits, 0, digits.size(), 10)) > kMaxAttempt) return false;
    rest = stem.substr(0, dash);
    return true;
}

// With the kind suffix taken off: the stem is base or base-N.
bool MatchStem(const DumpNameMatcher& matcher, const std::wstring& stem, std::wstring* dumpKey) {
    std::wstring base;
    if (MatchBase(matcher, stem) || (SplitAttempt(stem, base) && MatchBase(matcher, base))) {
        if (dumpKey != nullptr) *dumpKey = Lower(stem);
        return true;
    }
    return false;
}

}  // namespace

bool MaskNamesProcess(const wchar_t* mask) {
    return mask != nullptr && Lower(mask).find(L"processname") != std::wstring::npos;
}

DumpNameMatcher MakeDumpNameMatcher(const wchar_t* mask, const wchar_t* processName) {
    DumpNameMatcher matcher;
    if (mask == nullptr || processName == nullptr || processName[0] == L'\0' || !MaskNamesProcess(mask))
        return matcher;
    matcher.Mask = mask;
    matcher.ProcessName = processName;

    // The same replacement as the naming's, in its order, with marks for the
    // values that differ from dump to dump.
    wchar_t buffer[kNameChars] = {};
    wcsncpy(buffer, mask, kNameChars - 1);
    const wchar_t pid[] = {kMarkPid, 0};
    const wchar_t code[] = {kMarkCode, 0};
    const wchar_t date[] = {kMarkDate, 0};
    const wchar_t time[] = {kMarkTime, 0};
    ReplaceToken(buffer, kNameChars, L"PROCESSNAME", processName);
    ReplaceToken(buffer, kNameChars, L"PID", pid);
    ReplaceToken(buffer, kNameChars, L"EXCEPTIONCODE", code);
    ReplaceToken(buffer, kNameChars, L"YYMMDD", date);
    ReplaceToken(buffer, kNameChars, L"HHMMSS", time);
    matcher.Template = buffer;
    matcher.Usable = !matcher.Template.empty();
    return matcher;
}

bool MatchDumpFileName(const DumpNameMatcher& matcher, const std::wstring& fileName, std::wstring* dumpKey) {
    if (!matcher.Usable) return false;
    for (const wchar_t* extension : kExtensions) {
        if (!EndsWithNoCase(fileName, extension)) continue;
        const std::wstring withoutExtension = fileName.substr(0, fileName.size() - wcslen(extension));
        // Without a kind suffix (one kind per dump) ...
        if (MatchStem(matcher, withoutExtension, dumpKey)) return true;
        // ... or with the one of a run that asked for several kinds.
        for (int kind = DumpSizeTriage; kind <= DumpSizeFullCompressed; ++kind) {
            const std::wstring suffix = std::wstring(L"_") + DumpSizeName(kind);
            if (!EndsWithNoCase(withoutExtension, suffix)) continue;
            const std::wstring stem = withoutExtension.substr(0, withoutExtension.size() - suffix.size());
            if (MatchStem(matcher, stem, dumpKey)) return true;
        }
    }
    return false;
}
