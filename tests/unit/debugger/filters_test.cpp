// The include/exclude filters and their wildcard matcher.
#include <windows.h>

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>

#include "debugger/filters.h"
#include "run/configuration.h"

namespace {

// The pattern must cover the whole text, not just part of it, so a search for a substring needs a
// star on both sides.
struct MatchCase {
    const wchar_t* text;
    const wchar_t* pattern;
    bool expected;
};

TEST(WildcardMatch, Table) {
    // For L"*ab" against L"abab", the segment is found at index 0, which leaves a second "ab" that
    // nothing in the pattern covers, so the match fails. With a closing star, that remainder is
    // absorbed and the match succeeds. A star also matches nothing at all, as L"a**c" against
    // L"ac" shows.
    const MatchCase cases[] = {
        {L"anything at all", L"*", true},
        {L"", L"*", true},
        {L"", L"**", true},
        {L"", L"", true},
        {L"a", L"", false},
        {L"", L"a", false},
        {L"", L"*a", false},
        {L"probe_dll.dll", L"*.dll", true},
        {L"PROBE_DLL.DLL", L"*.dll", true},
        {L"probe_dll.dll", L"*.DLL*", true},
        {L"probe.dll.mui", L"*.dll", false},
        {L"probe.dll.mui", L"*.dll*", true},
        {L"C0000005.ACCESS_VIOLATION", L"*notfound*", false},
        {L"C0000005.ACCESS_VIOLATION", L"*foo*", false},
        {L"C0000005.ACCESS_VIOLATION", L"*access*", true},
        {L"C0000005.ACCESS_VIOLATION", L"*c0000005*", true},
        {L"E06D7363.?AVruntime_error@std@@", L"*runtime_error*", true},
        {L"abc", L"ABC", true},
        {L"abc", L"ab", false},
        {L"ab", L"abc", false},
        {L"abc", L"a*c", true},
        {L"abXYc", L"a*c", true},
        {L"ac", L"a**c", true},
        {L"acb", L"a*c", false},
        {L"xabc", L"abc*", false},
        {L"abc", L"abc*", true},
        // A segment is taken at its first occurrence: no backtracking.
        {L"abab", L"*ab", false},
        {L"abab", L"*ab*", true},
        {L"ab", L"*ab", true},
        // Only A to Z fold.
        {L"\u00C9t\u00E9", L"*\u00E9t\u00E9*", false},
        {L"\u00E9t\u00E9", L"*\u00E9T\u00E9*", true},
    };
    for (const MatchCase& c : cases) {
        EXPECT_EQ(WildcardMatch(c.text, c.pattern), c.expected) << "text '" << c.text << "' pattern '" << c.pattern << "'";
    }
}

TEST(WildcardMatch, NullIsNoMatch) {
    // Null differs from empty text: L"*" matches an empty string but not a null one.
    EXPECT_FALSE(WildcardMatch(nullptr, L"*"));
    EXPECT_FALSE(WildcardMatch(L"x", nullptr));
    EXPECT_FALSE(WildcardMatch(nullptr, nullptr));
}

// The lists refer to their elements without owning them, so rows have to be used while the table
// they belong to is in scope.
struct FilterCase {
    std::initializer_list<const wchar_t*> include;
    std::initializer_list<const wchar_t*> exclude;
    const wchar_t* text;
    bool expected;
};

TEST(MatchesFilters, Table) {
    // A text passes when at least one include pattern matches and no exclude pattern does. An
    // exclude wins even over an identical include, and an empty include list lets nothing through.
    const FilterCase cases[] = {
        {{L"*"}, {}, L"C0000005.ACCESS_VIOLATION", true},
        {{L"*"}, {}, L"", true},
        {{}, {}, L"anything", false},
        {{L"*notfound*"}, {}, L"C0000005.ACCESS_VIOLATION", false},
        {{L"*notfound*", L"*access*"}, {}, L"C0000005.ACCESS_VIOLATION", true},
        {{L"*"}, {L"*access*"}, L"C0000005.ACCESS_VIOLATION", false},
        {{L"*"}, {L"*access*"}, L"E0000001", true},
        {{L"*probe*"}, {L"*probe*"}, L"probe_dll.dll", false},
        {{L"*.dll*"}, {L"*kernel*"}, L"C:\\windows\\system32\\KERNEL32.DLL", false},
        {{L"*.dll*"}, {L"*kernel*"}, L"C:\\tests\\probe_dll.dll", true},
        {{L"*hello*"}, {}, L"", false},
    };
    for (const FilterCase& c : cases) {
        // A new configuration for each row stops filters from piling up across rows. The row with
        // two empty lists depends on it starting without an include filter.
        auto config = std::make_unique<MonitorConfiguration>();
        for (const wchar_t* p : c.include) config->IncludeFilters.emplace_back(p);
        for (const wchar_t* p : c.exclude) config->ExcludeFilters.emplace_back(p);
        EXPECT_EQ(MatchesFilters(*config, c.text), c.expected) << "text '" << c.text << "'";
    }
}

}  // namespace
