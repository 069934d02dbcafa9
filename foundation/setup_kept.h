// The configuration object's kept values (Setup::Kept): one slot per row of
// the key tables, good while the epoch they were filled in lasts. Only the
// loop thread that asked first uses them; KeptLive in setup.cpp says when an
// epoch ends.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "foundation/setup.h"
#include "platform/files.h"

namespace qn {

struct Setup::Kept {
    template <class T>
    struct Slot {
        std::uint64_t epoch = 0;   // filled in this epoch: good while it lasts
        T value{};
    };
    template <class T>
    using Slots = std::array<Slot<T>, setting::kSlotCount>;

    std::atomic<std::thread::id> owner{};
    std::uint64_t epoch = 1;
    unsigned long long turn = 0;   // the loop turn that last confirmed the epoch
    std::uint64_t news = 0;        // the listings' news count the epoch holds for
    std::uint64_t forgets = 0;     // the settings cache's forget count the epoch holds for
    long long since = 0;           // when the epoch began
    bool listed = false;           // the listings had taken in their news when it began
    std::array<bool, 3> vouched{};   // per IniFile: the listing answers for the file this epoch
    Slots<std::string> texts;
    // A kept folder of the application directory: its removal is news of that directory's listing.
    std::array<bool, setting::kSlotCount> listedDirs{};
    Slots<std::int32_t> ints;
    Slots<bool> flags;
    Slots<std::optional<long>> numbers;
    // Keys of the main file outside the tables (FindMain), by "section\nkey" folded.
    std::unordered_map<std::string, Slot<std::optional<std::string>>, plat::ViewHash, std::equal_to<>> found;
};

}  // namespace qn
