// Which options the post-mortem road (-j) and the install road (-i) refuse:
// every option of a monitoring run (its triggers, -w), and none of the
// options that shape the dump. Each option is tried alone behind each road.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "../support/stdout_capture.h"
#include "app/command_line.h"
#include "run/configuration.h"
#include "run/target_state.h"

namespace {

constexpr const wchar_t* kJitRefusal =
    L"Just-in-Time can only be used with the Mini, MiniPlus (-mp), Full (-ma) and Custom "
    L"MiniDumpCallbackRoutine (-d) arguments.\n";
constexpr const wchar_t* kInstallRefusal = L"When enabling AeDebug Just-in-Time support (-i), only the ";

struct Outcome {
    int result;
    std::wstring output;
};

Outcome Parse(std::vector<std::wstring> args) {
    MonitorConfiguration config;
    InitializeConfiguration(config);
    SetEvent(config.BannerPrintedEvent);  // no banner: standard output stays in text mode
    g_TargetPid = 0;
    g_TargetName = nullptr;
    args.insert(args.begin(), L"corvane.exe");
    std::vector<wchar_t*> argv;
    for (std::wstring& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    StdoutCapture capture;
    const int result = ParseCommandLine(config, static_cast<int>(args.size()), argv.data());
    return {result, capture.Finish()};
}

std::vector<std::wstring> Behind(std::vector<std::wstring> road, const std::vector<std::wstring>& option) {
    road.insert(road.end(), option.begin(), option.end());
    return road;
}

const std::vector<std::vector<std::wstring>> kMonitoringOptions = {
    {L"-n", L"2"},   {L"-c", L"50"}, {L"-cl", L"5"}, {L"-m", L"100"}, {L"-ml", L"10"},
    {L"-p", L"\\Processor(_Total)\\% Processor Time", L"10"},
    {L"-pl", L"\\Processor(_Total)\\% Processor Time", L"1"},
    {L"-h"},         {L"-t"},        {L"-e"},        {L"-e", L"1"},    {L"-l"},
    {L"-w"},         {L"-ld"},       {L"-ud"},       {L"-ct"},         {L"-et"},
};

// Options that shape the dump, its naming or its handling: both roads take them.
const std::vector<std::vector<std::wstring>> kDumpOptions = {
    {L"-mt"}, {L"-mm"},  {L"-ma"},       {L"-mac"},        {L"-mp"}, {L"-mc", L"1821"}, {L"-mk"},
    {L"-k"},  {L"-pt"},  {L"-wer"},      {L"-at", L"5"},   {L"-keep", L"3"},        {L"-cp", L"2"},
    {L"-upload", L"http://127.0.0.1:9/dumps"}, {L"-nobanner"},
};

std::wstring Joined(const std::vector<std::wstring>& args) {
    std::wstring line;
    for (const std::wstring& arg : args) line += (line.empty() ? L"" : L" ") + arg;
    return line;
}

// -i with its folder, and -i right before the option (which must then not
// be taken for the folder).
std::vector<std::vector<std::wstring>> Roads() {
    const std::wstring folder = TempFolder();
    return {{L"-j", folder, L"1234", L"560", L"1A2B3C0"}, {L"-i", folder}, {L"-i"}};
}

TEST(PostMortemOptions, EveryMonitoringOptionIsRefusedBehindEachRoad) {
    for (const auto& road : Roads()) {
        const bool jit = road[0] == L"-j";
        for (const auto& option : kMonitoringOptions) {
            SCOPED_TRACE(Joined(Behind(road, option)));
            const Outcome outcome = Parse(Behind(road, option));
            EXPECT_EQ(outcome.result, -1);
            if (jit) {
                EXPECT_EQ(outcome.output, kJitRefusal);
            } else {
                EXPECT_EQ(outcome.output.rfind(kInstallRefusal, 0), 0u) << outcome.output;
            }
        }
    }
}

TEST(PostMortemOptions, TheDumpOptionsAreTakenBehindEachRoad) {
    for (const auto& road : Roads()) {
        for (const auto& option : kDumpOptions) {
            SCOPED_TRACE(Joined(Behind(road, option)));
            const Outcome outcome = Parse(Behind(road, option));
            EXPECT_EQ(outcome.result, 0) << outcome.output;
            EXPECT_EQ(outcome.output, L"");
        }
    }
}

}  // namespace
