// Whether this process runs under WOW64 (IsWow64Process resolved at run time).
#pragma once

bool IsWow64Self();
