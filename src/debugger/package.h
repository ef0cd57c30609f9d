// Package-aware helpers for targets that belong to packaged applications.
#pragma once

#include <windows.h>

// The target's package full name (heap, free with free()), or null when the
// process belongs to no package or the query is not available.
wchar_t* GetProcessPackageFullName(HANDLE process);

// Resumes the target: through the platform's package debug settings when it
// belongs to a package (unless forcePlain), else the plain process resume.
void ResumeTargetProcess(HANDLE process, bool forcePlain);
