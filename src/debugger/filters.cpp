// The include/exclude filters with their wildcard matcher.
#include "debugger/filters.h"

#include <string>

#include "run/configuration.h"

namespace {

// Letters A to Z fold to lower case, as the runtime's default "C" locale does.
std::wstring FoldCase(const wchar_t* text) {
    std::wstring folded = text;
    for (wchar_t& c : folded) {
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    }
    return folded;
}

}  // namespace

bool MatchesFilters(const MonitorConfiguration& config, const wchar_t* text) {
    if (config.IncludeFilters.empty()) return false;
    bool included = false;
    for (const std::wstring& pattern : config.IncludeFilters) {
        if (WildcardMatch(text, pattern.c_str())) {
            included = true;
            break;
        }
    }
    if (!included) return false;
    for (const std::wstring& pattern : config.ExcludeFilters) {
        if (WildcardMatch(text, pattern.c_str())) return false;
    }
    return true;
}

// "*" matches any run of characters; every other character matches itself
// without regard to the case of A to Z. A literal segment after a "*" is
// taken at its first occurrence (no backtracking); patterns built from the
// command line always end in "*", for which that is exact.
bool WildcardMatch(const wchar_t* text, const wchar_t* pattern) {
    if (text == nullptr || pattern == nullptr) return false;
    const std::wstring t = FoldCase(text);
    const std::wstring p = FoldCase(pattern);
    size_t ti = 0;
    size_t pi = 0;

    while (ti < t.size() && pi < p.size()) {
        if (p[pi] == L'*') {
            while (pi < p.size() && p[pi] == L'*') ++pi;
            if (pi == p.size()) return true;
            size_t end = p.find(L'*', pi);
            if (end == std::wstring::npos) end = p.size();
            const size_t found = t.find(p.data() + pi, ti, end - pi);
            if (found == std::wstring::npos) return false;
            ti = found + (end - pi);
            pi = end;
        } else {
            if (p[pi] != t[ti]) return false;
            ++pi;
            ++ti;
        }
        if (pi == p.size()) return ti == t.size();
    }

    while (pi < p.size() && p[pi] == L'*') ++pi;
    return ti == t.size() && pi == p.size();
}
