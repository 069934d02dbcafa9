// The engine's entry and its table: the service removal command and what the
// table answers while no module is live.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "server/engine/engine.h"
#include "server/engine/engine_table.h"
#include "server/router/router.h"

namespace fs = std::filesystem;

namespace {

TEST(ServiceRemoval, OnlyAnInstalledServiceThatCannotGoWritesAnEvent) {
    const fs::path units = fs::temp_directory_path() / ("qn_units_" + std::to_string(::getpid()));
    fs::remove_all(units);
    fs::create_directories(units);
    std::vector<std::string> events;
    auto log = [&](std::string_view text) { events.emplace_back(text); };
    EXPECT_FALSE(qn::RemoveServiceUnit(units.string(), "Quillon", log));   // not installed
    EXPECT_TRUE(events.empty());
    std::ofstream(units / "Quillon.service") << "[Unit]\n";
    EXPECT_TRUE(qn::RemoveServiceUnit(units.string(), "Quillon", log));
    EXPECT_FALSE(fs::exists(units / "Quillon.service"));
    EXPECT_TRUE(events.empty());
    fs::remove_all(units);
}

TEST(EngineTable, WithoutLiveModulesEverySemaphoreSucceedsSoItsFileGoes) {
    // Only the semaphores whose modules need no Router: the hang-ups without
    // a dial-up engine, the schedule without a scheduler, unknown names.
    qn::EngineTable table;
    qn::Router idle(fs::temp_directory_path().string() + "/", "Quillon v3.0.1", nullptr, &table);
    for (const char* name : {"HANGUPG.SEM", "HANGUPR.SEM", "SCHEDULE.SEM", "hangupg.sem", "NOSUCH.SEM"})
        EXPECT_TRUE(idle.RunSemaphoreWork(name)) << name;
}

}  // namespace
