// The bound on a dump folder (-keep N): after a dump is whole, the oldest of
// this program's dumps of the same image beyond the newest N are deleted and
// named. Only names the naming gives this image's dumps are candidates
// (dump_name_match.h); the new dump is never one.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "dump/dump_name_match.h"

class CCorvaneWriteDump;

// A file of the dump folder as its listing shows it.
struct FolderFile {
    std::wstring Name;
    // Last write time (UTC, 100 ns units): when its dump was written.
    ULONG64 WriteTime = 0;
};

// The files to delete so that at most `keep` dumps of the image remain, the
// dump whose files are `newDumpNames` always among them. A dump is the group
// of files that share base and collision number (its kinds, kernel and clone
// files); the age of a dump is the newest write time of its files, and the
// oldest go first (a tie goes by name). Files that are not the image's dumps
// are never chosen, nor any name of the new dump. A dump still being written
// by this run (a file in `inProgressNames`) is neither chosen nor counted: it
// bounds the folder itself once it is whole. Oldest first.
std::vector<std::wstring> ChooseDumpFilesToDelete(const DumpNameMatcher& matcher,
                                                  const std::vector<FolderFile>& files,
                                                  const std::vector<std::wstring>& newDumpNames,
                                                  const std::vector<std::wstring>& inProgressNames, int keep);

// The bound after the whole dump of `request`, with -keep; prints a line for
// each file deleted and for each that could not be (it stays).
void KeepDumpsBounded(CCorvaneWriteDump* request);
