// Linked into every unit test program: a test that skips without the reason
// prefix of skip_gate.h is listed at the end of the run, and the program
// then exits with 1, so ctest reports it as failed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "skip_gate.h"

namespace {

class SkipGate : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo&) override { reason_.clear(); skipped_ = false; }

    // Called with the framework's lock held: only note what happened here.
    void OnTestPartResult(const ::testing::TestPartResult& result) override {
        if (result.type() != ::testing::TestPartResult::kSkip) return;
        const char* message = result.message() != nullptr ? result.message() : "";
        if (std::strstr(message, kNotApplicableHere) != nullptr) return;
        skipped_ = true;
        reason_ = *message != '\0' ? message : "(no reason given)";
    }

    void OnTestEnd(const ::testing::TestInfo& test) override {
        if (!skipped_) return;
        unintended_.push_back(std::string(test.test_suite_name()) + "." + test.name() + ": " + reason_);
    }

    void OnTestProgramEnd(const ::testing::UnitTest&) override {
        if (unintended_.empty()) return;
        for (const std::string& line : unintended_) std::printf("unintended skip of %s\n", line.c_str());
        std::printf("A test may skip only with the reason prefix \"%s\" (tests/unit/support/skip_gate.h).\n",
                    kNotApplicableHere);
        std::fflush(nullptr);
        std::_Exit(1);
    }

private:
    bool skipped_ = false;
    std::string reason_;
    std::vector<std::string> unintended_;
};

const bool g_Registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new SkipGate);
    return true;
}();

}  // namespace
