#pragma once

#include <gtest/gtest.h>

#include "os/Process.h"

// Wine keeps its server running for a while after the last Windows program has ended; a test program
// that ran installers stops the server of its prefix when it ends. Include in one source per program.
class WineServerStop : public testing::Environment {
public:
    void TearDown() override {
        os::Process stop = os::Process::Spawn("/usr/bin/wineserver", {"-k"});
        if (stop.IsValid() && !stop.Wait(10000)) {
            stop.Terminate();
            stop.Wait(-1);
        }
    }
};

inline testing::Environment* const kWineServerStop = testing::AddGlobalTestEnvironment(new WineServerStop);
