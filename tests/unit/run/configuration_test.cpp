/*
 * Checks that defaults applied to a freshly initialised configuration select one mini dump.
 */
#include <gtest/gtest.h>

#include "run/configuration.h"

TEST(ApplyDefaults, NoKindGivesMini) {
    MonitorConfiguration config;
    InitializeConfiguration(config);
    ApplyDefaults(config);
    EXPECT_TRUE(config.DumpMini);
    EXPECT_EQ(config.DumpKindCount, 1);
}
