// Recognises the file names that this program's own naming (dump_file.h)
// gives the dumps of one image under one name mask: the mask with its
// tokens, the collision number, the per-kind suffix, and the dump, kernel
// and clone extensions. Nothing else is ever taken for one of its dumps.
#pragma once

#include <string>

struct DumpNameMatcher {
    // The mask with the process name put in and the other tokens marked, as
    // the naming replaces them; empty when the names cannot tell this
    // image's dumps from others' (see Usable).
    std::wstring Template;
    std::wstring Mask;
    std::wstring ProcessName;
    // False when the mask does not carry the process name, or there is no
    // process name: every image's dumps would then look alike.
    bool Usable = false;
};

DumpNameMatcher MakeDumpNameMatcher(const wchar_t* mask, const wchar_t* processName);

// True when the mask contains the process-name token (any letter case).
bool MaskNamesProcess(const wchar_t* mask);

// Whether `fileName` (without folder) is a name the naming gives a file of a
// dump of this image: base[-attempt][_Kind] followed by .dmp, .Kernel.dmp or
// .DbgCfg.dmp, where base is exactly what the mask gives for some process
// id, exception code, date and time. Letter case does not count, as for the
// file system. On a match `dumpKey` (when given) receives what the files of
// one dump share: base and attempt, in lower case.
bool MatchDumpFileName(const DumpNameMatcher& matcher, const std::wstring& fileName, std::wstring* dumpKey);
