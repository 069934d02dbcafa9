// The console's rules that need no window: the tray's tooltip, the splash
// placement, the bitmap reader, the session list's sort order and kinds,
// the pane layouts, the status pane's account entries and lock removal, and
// the menus' access keys and accelerators.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>

#include "server/console/console_view.h"
#include "server/console/menus.h"
#include "server/console/session_window.h"
#include "server/console/smart_tray.h"
#include "server/console/splash.h"
#include "server/console/status_pane.h"

namespace fs = std::filesystem;

namespace {

// The tip is domain, two spaces, address, one space, then the queue figures: 11 + 2 + 8 + 1 + 6 =
// 28 characters. With fifty letters and the long address it would need 74, so the address goes and
// 57 remain. With sixty even the address-free form needs 67, so the figures stand alone. These
// cases put the limit somewhere from 57 to 66.
TEST(TrayTip, ShortensByDroppingTheAddressThenTheDomain) {
    EXPECT_EQ(qn::TrayTip("example.com", "10.0.0.1", 3, 0), "example.com  10.0.0.1 Q: 3/0");
    EXPECT_EQ(qn::TrayTip("example.com", "10.0.0.1", 3, 0).size(), 28u);
    std::string fifty(50, 'd'), sixty(60, 'd');
    EXPECT_EQ(qn::TrayTip(fifty, "192.168.100.200", 1, 2), fifty + " Q: 1/2");
    EXPECT_EQ(qn::TrayTip(sixty, "10.0.0.1", 1, 2), "Q: 1/2");
}

TEST(Splash, PlacedInTheWorkAreaOrCentredOnTheScreen) {
    qn::Placement p = qn::SplashPlacement(1024, 768, 468, 273);
    EXPECT_EQ(p.x, (1024 - 468) / 2);
    // The work area begins 30 pixels down and is 768 - 30 = 738 high, so the picture lands at y =
    // 30 + 232 = 262; integer division drops the half pixel.
    EXPECT_EQ(p.y, 30 + (738 - 273) / 2);
    qn::Placement tall = qn::SplashPlacement(800, 600, 400, 590);   // taller than the work area
    EXPECT_EQ(tall.x, 200);
    // 590 does not fit in the 570 pixels under the top strip, so the whole screen height counts
    // instead: (600 - 590) / 2 = 5.
    EXPECT_EQ(tall.y, 5);
}

class DibFile : public ::testing::Test {
protected:
    // The index in the name keeps several files of one test apart, and the process id keeps
    // parallel runs apart. The stream is a temporary, closed at the end of its statement, so the
    // bytes are on disk before a loader opens the path.
    std::string Write(const std::vector<std::uint8_t>& bytes) {
        std::string path = fs::temp_directory_path() / ("qn_dib_" + std::to_string(::getpid()) + "_" +
                                                       std::to_string(files_.size()) + ".bmp");
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        files_.push_back(path);
        return path;
    }
    // Builds a 14-byte file header, an information header of the given size and zero-filled data.
    // A positive claimedExtra makes the size field promise more bytes than the file has: with a
    // 40-byte header, 10 data bytes and 500 extra, a 64-byte file claims 564.
    static std::vector<std::uint8_t> Bitmap(std::uint32_t header, std::uint16_t bits, std::uint32_t used,
                                            std::size_t pixels, std::int64_t claimedExtra = 0) {
        std::vector<std::uint8_t> b(14 + header + pixels, 0);
        // Stores the value lowest byte first, as the bitmap format wants, whatever the byte order
        // of the machine running the test.
        auto put32 = [&](std::size_t at, std::uint32_t v) {
            for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
        };
        b[0] = 'B';
        b[1] = 'M';
        put32(2, static_cast<std::uint32_t>(b.size() + claimedExtra));
        put32(14, header);
        put32(18, 7);     // width
        put32(22, 5);     // height
        b[28] = static_cast<std::uint8_t>(bits);
        // This field fills bytes 32 to 35 of the information header, so a shorter header has no
        // room for it. For the 14-byte header the whole buffer is 38 bytes, and a write at 46
        // would run past its end.
        if (header >= 36) put32(14 + 32, used);
        return b;
    }
    // Runs after a failed ASSERT too, so the files do not pile up in the temporary directory.
    void TearDown() override {
        for (const auto& f : files_) fs::remove(f);
    }
    std::vector<std::string> files_;
};

TEST_F(DibFile, ColourTableFollowsTheHeaderKindAndColoursUsed) {
    // A table entry takes 4 bytes. With no count given, 8 bits mean 256 entries (1024 bytes) and 4
    // bits mean 16 (64 bytes); a count of 16 overrides the 256; 24 bits have no table.
    struct Case {
        std::uint16_t bits;
        std::uint32_t used;
        std::size_t table;
    } cases[] = {{8, 0, 1024}, {8, 16, 64}, {24, 0, 0}, {4, 0, 64}};
    for (const Case& c : cases) {
        auto dib = qn::LoadDibFile(Write(Bitmap(40, c.bits, c.used, 100)));
        ASSERT_TRUE(dib) << c.bits;
        EXPECT_EQ(qn::GetDibHeaderSize(*dib), 40u);
        EXPECT_EQ(qn::GetDibWidth(*dib), 7);
        EXPECT_EQ(qn::GetDibHeight(*dib), 5);
        // Only the arithmetic is tested here. The files carry 100 bytes after the header, so the
        // first case's offset of 1064 lies beyond the data and must not be read from.
        EXPECT_EQ(qn::GetDibBitsOffset(*dib), 40 + c.table) << c.bits << " " << c.used;
    }
}

TEST_F(DibFile, RefusesOtherFilesAndShortOnes) {
    auto other = Bitmap(40, 8, 0, 10);
    other[0] = 'X';
    EXPECT_FALSE(qn::LoadDibFile(Write(other)));
    EXPECT_FALSE(qn::LoadDibFile(Write(Bitmap(40, 8, 0, 10, 500))));   // shorter than its header says
    EXPECT_FALSE(qn::LoadDibFile(Write(Bitmap(14, 8, 0, 10))));        // no header is 14 bytes long
    EXPECT_FALSE(qn::LoadDibFile("/nonexistent/picture.bmp"));
    // The data length is chosen to make the file exactly 70000 bytes, more than a 16-bit count can
    // hold. The loaded block lacks the 14-byte file header, hence 69986 below.
    auto big = qn::LoadDibFile(Write(Bitmap(40, 24, 0, 70000 - 14 - 40)));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->size(), 70000u - 14);
}

TEST(SessionList, KindsAndHeaderSortOrder) {
    EXPECT_EQ(qn::SessionKindType(4, false), "SMTP Rcv");
    // The image index is not the kind number: kind 4 has image 1 and kind 10 has image 8.
    EXPECT_EQ(qn::SessionKindImage(4), 1);
    EXPECT_EQ(qn::SessionKindType(6, false), "N/A");
    EXPECT_EQ(qn::SessionKindImage(10), 8);
    EXPECT_EQ(qn::SessionKindType(9, true), "Tidewell Pro");
    // Text order, the Session column by its first four characters.
    EXPECT_LT(qn::CompareSessionCells(0, "1000", "2"), 0);
    EXPECT_LT(qn::CompareSessionCells(0, "2", "999"), 0);
    // Both cells are cut to "1000" before comparing, so sessions that differ only from the fifth
    // character on count as equal.
    EXPECT_EQ(qn::CompareSessionCells(0, "10001", "10009"), 0);
    // Case is ignored in this column; comparing raw bytes would put "Bob@X" before "bob@x" and "b"
    // after "A" only by luck of the letters chosen.
    EXPECT_EQ(qn::CompareSessionCells(4, "Bob@X", "bob@x"), 0);
    EXPECT_GT(qn::CompareSessionCells(4, "b", "A"), 0);
}

TEST(PaneLayouts, FourArrangementsAndAFallback) {
    auto one = qn::PaneLayoutFor(1);
    EXPECT_EQ(one.first.pane, qn::kLogWindowId);
    EXPECT_EQ(one.first.beside, qn::kSessionListId);
    EXPECT_FALSE(one.first.vertical);
    EXPECT_DOUBLE_EQ(one.first.fraction, 0.7);
    EXPECT_EQ(one.second.beside, qn::kToolTreeId);
    // 7 is a number without an arrangement of its own and must give the panes of layout 1, so an
    // odd stored value still yields a usable window.
    auto seven = qn::PaneLayoutFor(7);
    EXPECT_EQ(seven.first.pane, one.first.pane);
    EXPECT_EQ(seven.second.beside, one.second.beside);
    auto three = qn::PaneLayoutFor(3);
    EXPECT_EQ(three.first.pane, qn::kToolTreeId);
    EXPECT_TRUE(three.first.vertical);
    EXPECT_EQ(three.second.pane, qn::kLogWindowId);
    EXPECT_EQ(three.second.beside, qn::kSessionListId);
}

TEST(StatusPane, RemovesImapLocksOfVisibleFoldersOnly) {
    fs::path dir = fs::temp_directory_path() / ("qn_locks_" + std::to_string(::getpid()));
    // A process id can come round again, so leftovers of an earlier run under the same name are
    // cleared first.
    fs::remove_all(dir);
    for (const char* d : {"Work.IMAP/Deep.IMAP", ".Hidden.IMAP", "Other"}) fs::create_directories(dir / d);
    for (const char* f : {"IMAP.LCK", "Work.IMAP/imap.lck", "Work.IMAP/Deep.IMAP/IMAP.LCK", ".Hidden.IMAP/IMAP.LCK",
                          "Other/IMAP.LCK"})
        std::ofstream(dir / f) << "Locked";
    // The walk enters subfolders whose names end in .IMAP and do not start with a dot, at any
    // depth tried here, and matches the lock's name in either case. Locks in a dotted folder or a
    // plain one such as Other must survive.
    qn::RemoveImapLocks(dir.string());
    EXPECT_FALSE(fs::exists(dir / "IMAP.LCK"));
    EXPECT_FALSE(fs::exists(dir / "Work.IMAP/imap.lck"));
    EXPECT_FALSE(fs::exists(dir / "Work.IMAP/Deep.IMAP/IMAP.LCK"));
    EXPECT_TRUE(fs::exists(dir / ".Hidden.IMAP/IMAP.LCK"));
    EXPECT_TRUE(fs::exists(dir / "Other/IMAP.LCK"));
    EXPECT_EQ(qn::AccountEntry("a@b.c", "Alice B"), "a@b.c (Alice B)");
    fs::remove_all(dir);
}

// Every access key is unique among its menu's items, every accelerator in the
// whole menu, and no Alt+letter accelerator takes a menu bar's access key.
namespace menu_keys {

using plat::ui::MenuItem;

// Cuts off the accelerator after the tab. Without a tab, find gives npos and substr keeps the
// whole text.
std::string Text(const MenuItem& m) { return m.text.substr(0, m.text.find('\t')); }

// Returns the letter after the first single ampersand, in lower case so that &N and &n clash, or 0
// if there is none. A doubled ampersand is a literal one: "R&&D &Log" gives 'l'.
char AccessKey(const std::string& text) {
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != '&') continue;
        if (text[i + 1] == '&') {
            // Steps over the second ampersand of the pair; otherwise "&&D" would be read as access
            // key 'd'.
            ++i;
            continue;
        }
        return static_cast<char>(std::tolower(static_cast<unsigned char>(text[i + 1])));
    }
    return 0;
}

// The access keys live in a map local to one call, so the same letter may recur in different
// submenus. The accelerators are passed down by reference, because they must be unique across the
// whole tree.
void Walk(const std::vector<MenuItem>& items, const std::string& where, std::vector<std::string>& clashes,
          std::map<std::string, std::string>& accelerators) {
    std::map<char, std::string> keys;
    for (const MenuItem& m : items) {
        if (m.text.empty()) continue;
        if (char k = AccessKey(Text(m))) {
            // emplace leaves an existing entry alone, so a third item with the same key is
            // reported against the first holder, not the second.
            auto [it, fresh] = keys.emplace(k, Text(m));
            if (!fresh) clashes.push_back(where + ": '" + it->second + "' and '" + Text(m) + "' share " + k);
        }
        if (auto tab = m.text.find('\t'); tab != std::string::npos) {
            std::string key = m.text.substr(tab + 1);
            auto [it, fresh] = accelerators.emplace(key, Text(m));
            if (!fresh) clashes.push_back(key + " for both '" + it->second + "' and '" + Text(m) + "'");
        }
        if (!m.items.empty()) Walk(m.items, where + " > " + Text(m), clashes, accelerators);
    }
}

// The Alt check comes after Walk because it needs the accelerators of all submenus: an Alt+C deep
// in one menu can collide with another menu's title.
std::vector<std::string> Clashes(const std::vector<MenuItem>& menu, bool menuBar) {
    std::vector<std::string> clashes;
    std::map<std::string, std::string> accelerators;
    Walk(menu, "menu", clashes, accelerators);
    if (menuBar) {
        for (const MenuItem& top : menu) {
            // AccessKey gives lower case while accelerators are written like "Alt+C", hence
            // toupper. A title without an access key adds a zero character, which matches no
            // written accelerator.
            const std::string alt = std::string("Alt+") + static_cast<char>(std::toupper(AccessKey(top.text)));
            if (auto it = accelerators.find(alt); it != accelerators.end())
                clashes.push_back(alt + " opens '" + top.text + "' and runs '" + it->second + "'");
        }
    }
    return clashes;
}

TEST(MenuKeys, NoAccessKeyOrAcceleratorIsClaimedTwice) {
    struct Case {
        const char* name;
        std::vector<MenuItem> menu;
        bool menuBar;
    } cases[] = {
        {"main", qn::MainMenu(), true},          {"tray", qn::TrayMenu(), false},
        {"log", qn::LogMenu(), false},           {"queue node", qn::QueueNodeMenu(), false},
        {"server node", qn::ServerNodeMenu(), false}, {"account node", qn::AccountNodeMenu(), false},
        {"counter node", qn::CounterNodeMenu(), false}, {"session", qn::SessionMenu(), false},
    };
    // ADD_FAILURE does not stop the test, so one run lists the clashes of all the menus.
    for (const Case& c : cases)
        for (const std::string& clash : Clashes(c.menu, c.menuBar)) ADD_FAILURE() << c.name << ": " << clash;
}

TEST(MenuKeys, TheCheckerSeesEachKindOfClash) {
    auto item = [](const char* text, int command) {
        MenuItem m;
        m.text = text;
        m.command = command;
        return m;
    };
    MenuItem catalogs;
    catalogs.text = "&Catalogs";
    catalogs.items = {item("&New catalog...\tCtrl+F2", 1), item("&Next one", 2)};
    MenuItem setup;
    setup.text = "&Setup";
    setup.items = {item("&Tidewell server...\tAlt+C", 3), item("Other\tCtrl+F2", 4)};
    EXPECT_EQ(Clashes({catalogs, setup}, true).size(), 3u);   // &N twice, Ctrl+F2 twice, Alt+C
    // Alone, the setup menu has no Catalogs title for Alt+C to collide with and holds Ctrl+F2
    // once, so the checker must stay silent.
    EXPECT_TRUE(Clashes({setup}, true).empty());
}

}  // namespace menu_keys

}  // namespace
