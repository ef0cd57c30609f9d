// Names the calling thread (SetThreadDescription, resolved at run time).
#pragma once

void SetThreadName(const wchar_t* name);
