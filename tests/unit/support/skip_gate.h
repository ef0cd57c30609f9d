// The one reason a unit test may skip: what it checks cannot happen on this
// machine (a platform piece that is absent, or present where the test needs
// it absent). Such a skip streams this prefix first:
//   GTEST_SKIP() << kNotApplicableHere << "this system can clone";
// Every other skip fails the test program (skip_gate.cpp), so a library or
// program that was not built cannot make a test show as passed.
#pragma once

constexpr const char* kNotApplicableHere = "not applicable here: ";
