// The banner and the usage text (work in progress).
#include "app/banner.h"

#include "app/configuration.h"

void PrintBanner(MonitorConfiguration& config) { SetEvent(config.BannerPrintedEvent); }

int PrintUsage(MonitorConfiguration& config, bool withExamples) {
    PrintBanner(config);
    return -1;
}
