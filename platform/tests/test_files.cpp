#include "platform/files.h"
#include "platform/tests/in_loop_turn.h"
#include "platform/window.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qn-files-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string At(const std::string& name) const { return dir_ + "/" + name; }
    void Touch(const std::string& name, const std::string& text = "x") {
        ASSERT_TRUE(plat::AtomicReplace(At(name), text, false));
    }
    std::vector<std::string> Entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    static unsigned ModeOf(const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }

    std::string dir_;
};

TEST_F(FilesTest, JoinPathUsesExactlyOneSlash) {
    struct Case { const char* dir; const char* name; const char* want; };
    const Case cases[] = {
        {"/a", "b", "/a/b"},   {"/a/", "b", "/a/b"}, {"/a//", "/b", "/a/b"}, {"", "b", "b"},
        {"/", "b", "/b"},      {"a", "b/c", "a/b/c"}, {"/a/", "", "/a/"},
    };
    for (const auto& c : cases) EXPECT_EQ(plat::JoinPath(c.dir, c.name), c.want) << c.dir << " + " << c.name;
}

TEST_F(FilesTest, AtomicReplaceCreatesReplacesAndKeepsMode) {
    const std::string path = At("USERLIST.DAT");
    ASSERT_TRUE(plat::AtomicReplace(path, "one\r\n", true, 0600));
    EXPECT_EQ(plat::ReadFile(path), std::optional<std::string>("one\r\n"));
    EXPECT_EQ(ModeOf(path), 0600u);  // exactly, whatever the umask

    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    ASSERT_TRUE(plat::AtomicReplace(path, "two\r\n"));
    EXPECT_EQ(plat::ReadFile(path), std::optional<std::string>("two\r\n"));
    EXPECT_EQ(ModeOf(path), 0640u);
    EXPECT_EQ(Entries(), std::vector<std::string>{"USERLIST.DAT"});  // no temp file left

    ASSERT_TRUE(plat::AtomicReplace(path, ""));
    EXPECT_EQ(plat::ReadFile(path), std::optional<std::string>(""));
}

TEST_F(FilesTest, AtomicReplaceThatCannotWriteLeavesNoTrace) {
    EXPECT_FALSE(plat::AtomicReplace(At("missing-dir/F"), "x"));
    // A directory in the way of the rename: the rename fails, the temp file goes.
    ASSERT_TRUE(fs::create_directory(At("D")));
    Touch("D/inner");
    EXPECT_FALSE(plat::AtomicReplace(At("D"), "x"));
    EXPECT_EQ(Entries(), std::vector<std::string>{"D"});
}

TEST_F(FilesTest, AtomicReplaceOfASymlinkWritesItsTarget) {
    Touch("real", "old");
    ASSERT_EQ(::symlink("real", At("link").c_str()), 0);
    ASSERT_TRUE(plat::AtomicReplace(At("link"), "new"));
    EXPECT_TRUE(fs::is_symlink(At("link")));
    EXPECT_EQ(plat::ReadFile(At("real")), std::optional<std::string>("new"));
}

TEST_F(FilesTest, TempFileCommitMovesItIntoPlace) {
    auto temp = plat::MakeTempFile(dir_, "qn");
    ASSERT_TRUE(temp);
    ASSERT_GE(temp->fd, 0);
    EXPECT_EQ(temp->path.rfind(dir_ + "/qn", 0), 0u);
    ASSERT_EQ(::write(temp->fd, "body", 4), 4);
    ::close(temp->fd);
    ASSERT_TRUE(plat::CommitTempFile(temp->path, At("MSG.QN")));
    EXPECT_EQ(plat::ReadFile(At("MSG.QN")), std::optional<std::string>("body"));
    EXPECT_FALSE(fs::exists(temp->path));
    EXPECT_FALSE(plat::CommitTempFile(At("gone"), At("X")));
    EXPECT_FALSE(plat::MakeTempFile(At("missing-dir")));
}

TEST_F(FilesTest, CreateExclusiveHasOneWinner) {
    const std::string lock = At("QLOCK.LCK");
    constexpr int kRacers = 8;
    std::vector<int> won(kRacers, 0);
    std::vector<std::thread> racers;
    for (int i = 0; i < kRacers; ++i)
        racers.emplace_back([&, i] { won[i] = plat::CreateExclusive(lock, "Locked") ? 1 : 0; });
    for (auto& t : racers) t.join();
    EXPECT_EQ(std::count(won.begin(), won.end(), 1), 1);
    EXPECT_EQ(plat::ReadFile(lock), std::optional<std::string>("Locked"));
    EXPECT_FALSE(plat::CreateExclusive(lock));
}

TEST_F(FilesTest, NewFileSyncedAppearsWholeOnlyUnderAFreeName) {
    // Written in parts, named only when complete, mode exactly as asked.
    ASSERT_TRUE(plat::WriteNewFileSynced(At("qn1.rcv"), {"head\r\n", "", "body"}, 0600));
    EXPECT_EQ(plat::ReadFile(At("qn1.rcv")), std::optional<std::string>("head\r\nbody"));
    EXPECT_EQ(ModeOf(At("qn1.rcv")), 0600u);
    EXPECT_FALSE(plat::ReadFileNote(At("qn1.rcv"), "origin"));
    // A note goes with the file (where the file system keeps notes at all).
    plat::FileNote note{"origin", "qn1.tmp 12 0 3 00ff"};
    ASSERT_TRUE(plat::WriteNewFileSynced(At("qn2.rcv"), {"x"}, 0600, &note));
    EXPECT_EQ(plat::ReadFileNote(At("qn2.rcv"), "origin"),
              note.set ? std::optional<std::string>(note.text) : std::nullopt);
    EXPECT_FALSE(plat::ReadFileNote(At("qn2.rcv"), "other"));
    fs::remove(At("qn2.rcv"));

    // A taken name (a file, a link, a directory) is never written over, and nothing is left behind.
    Touch("taken", "old");
    ASSERT_EQ(::symlink("taken", At("link").c_str()), 0);
    ASSERT_TRUE(fs::create_directory(At("D")));
    for (const char* name : {"taken", "link", "D", "qn1.rcv"}) {
        errno = 0;
        EXPECT_FALSE(plat::WriteNewFileSynced(At(name), {"new"}, 0600)) << name;
        EXPECT_EQ(errno, EEXIST) << name;
    }
    EXPECT_EQ(plat::ReadFile(At("taken")), std::optional<std::string>("old"));
    EXPECT_EQ(Entries(), (std::vector<std::string>{"D", "link", "qn1.rcv", "taken"}));
    EXPECT_FALSE(plat::WriteNewFileSynced(At("missing-dir/x"), {"x"}, 0600));
}

// New files (some made ahead by the module's own thread) start empty with
// exactly the mode asked for, never replace a taken name, and a directory
// that went away gives an error, not a file made ahead for it earlier.
TEST_F(FilesTest, NewFilesAreEmptyExclusiveAndKnowTheirDirectory) {
    const mode_t oldMask = ::umask(077);
    for (int round = 0; round < 20; ++round) {
        const std::string name = "q" + std::to_string(round) + ".msg";
        const int fd = plat::CreateNewFile(At(name), 0640);
        ASSERT_GE(fd, 0) << round;
        EXPECT_TRUE(plat::WriteAll(fd, name));
        ::close(fd);
        EXPECT_EQ(plat::ReadFile(At(name)), std::optional<std::string>(name));
        EXPECT_EQ(ModeOf(At(name)), 0640u);
        ASSERT_TRUE(plat::WriteNewFileSynced(At(name + ".rcv"), {"r"}, 0600));
    }
    ::umask(oldMask);

    Touch("taken", "old");
    ASSERT_EQ(::symlink("taken", At("link").c_str()), 0);
    ASSERT_TRUE(fs::create_directory(At("D")));
    for (const char* name : {"taken", "link", "D"}) {
        errno = 0;
        EXPECT_EQ(plat::CreateNewFile(At(name), 0600), -1) << name;
        EXPECT_EQ(errno, EEXIST) << name;
    }
    EXPECT_EQ(plat::ReadFile(At("taken")), std::optional<std::string>("old"));

    // Files made ahead for D stay D's: once D is gone nothing is made there.
    const int one = plat::CreateNewFile(At("D/one"), 0600);
    ASSERT_GE(one, 0);
    ::close(one);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));   // let the thread make some
    fs::remove_all(At("D"));
    errno = 0;
    EXPECT_EQ(plat::CreateNewFile(At("D/two"), 0600), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(plat::WriteNewFileSynced(At("D/three"), {"x"}, 0600));
    EXPECT_FALSE(fs::exists(At("D")));

    // A forked child makes its own.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = plat::CreateNewFile(At("child.msg"), 0600);
        ::_exit(fd >= 0 && plat::WriteNewFileSynced(At("child.rcv"), {"c"}, 0600) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(fs::exists(At("child.msg")));
    EXPECT_EQ(plat::ReadFile(At("child.rcv")), std::optional<std::string>("c"));
}

// A file done with is kept for the next new file of its directory (the same
// inode, empty, with the mode asked for) only when no one else has it open:
// a reader that opened it keeps its text and the file is removed instead.
// Either way its name is gone. Kept files of another run are purged.
TEST_F(FilesTest, ADoneFileIsKeptForTheNextNewFileOnlyWhenNoOneHasItOpen) {
    auto inode = [](const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    auto kept = [this] {
        std::vector<std::string> names;
        for (const std::string& n : plat::ListNoCase(dir_, ".qn-recycled.*")) names.push_back(n);
        return names;
    };
    Touch("done.msg", "delivered text");
    const auto before = inode(At("done.msg"));
    plat::RecycleFile(At("done.msg"));
    EXPECT_FALSE(fs::exists(At("done.msg")));
    ASSERT_EQ(kept().size(), 1u);
    const int fd = plat::CreateNewFile(At("next.msg"), 0640);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(plat::WriteAll(fd, "next"));
    ::close(fd);
    EXPECT_EQ(inode(At("next.msg")), before);
    EXPECT_EQ(plat::ReadFile(At("next.msg")), std::optional<std::string>("next"));
    EXPECT_EQ(ModeOf(At("next.msg")), 0640u);
    EXPECT_TRUE(kept().empty());

    // Open elsewhere while it is done with: removed, the reader's text intact.
    Touch("read.msg", "still being read");
    const int reader = ::open(At("read.msg").c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    plat::RecycleFile(At("read.msg"));
    EXPECT_FALSE(fs::exists(At("read.msg")));
    EXPECT_TRUE(kept().empty());
    char buf[64] = {};
    EXPECT_EQ(::pread(reader, buf, sizeof buf, 0), 16);
    EXPECT_EQ(std::string(buf), "still being read");
    ::close(reader);

    // Kept, then opened by someone before it is handed out: not handed out.
    Touch("again.msg", "x");
    plat::RecycleFile(At("again.msg"));
    ASSERT_EQ(kept().size(), 1u);
    const int late = ::open(At(kept()[0]).c_str(), O_RDONLY);
    ASSERT_GE(late, 0);
    const int fresh = plat::CreateNewFile(At("fresh.msg"), 0600);
    ASSERT_GE(fresh, 0);
    ::close(fresh);
    ::close(late);
    EXPECT_TRUE(kept().empty());

    // A file with a note: its note never reaches the next file.
    Touch("noted.msg", "x");
    const int noted = ::open(At("noted.msg").c_str(), O_WRONLY);
    ASSERT_GE(noted, 0);
    ASSERT_EQ(::fsetxattr(noted, "user.qn.origin", "o", 1, 0), 0);
    ::close(noted);
    plat::RecycleFile(At("noted.msg"));
    const int clean = plat::CreateNewFile(At("clean.msg"), 0600);
    ASSERT_GE(clean, 0);
    EXPECT_EQ(::flistxattr(clean, nullptr, 0), 0);
    ::close(clean);
    EXPECT_TRUE(kept().empty());

    // Left by another run (a crash): purged; this run's kept files stay.
    Touch(".qn-recycled.1.1", "old text");
    Touch("mine.msg");
    plat::RecycleFile(At("mine.msg"));
    EXPECT_EQ(plat::PurgeRecycledFiles(dir_), 1);
    ASSERT_EQ(kept().size(), 1u);
    EXPECT_NE(kept()[0], ".qn-recycled.1.1");
}

TEST_F(FilesTest, ExistenceChecksTellFilesFromDirectories) {
    Touch("file");
    ASSERT_TRUE(fs::create_directory(At("dir")));
    ASSERT_EQ(::symlink("file", At("link").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", At("dangling").c_str()), 0);
    struct Case { const char* name; bool file; bool dir; };
    const Case cases[] = {{"file", true, false}, {"dir", false, true}, {"link", true, false},
                          {"dangling", false, false}, {"none", false, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(plat::FileExistsAt(At(c.name)), c.file) << c.name;
        EXPECT_EQ(plat::DirExistsAt(At(c.name)), c.dir) << c.name;
    }
    EXPECT_FALSE(plat::ReadFile(At("none")));
    EXPECT_FALSE(plat::ReadFile(At("dir")));
    EXPECT_TRUE(plat::SyncDir(dir_));
    EXPECT_TRUE(plat::SyncDir(dir_ + "/"));
    EXPECT_FALSE(plat::SyncDir(At("none")));
}

// Callers of one directory share syncs: each must still get its own directory's answer.
TEST_F(FilesTest, ConcurrentDirectorySyncsAnswerEachCaller) {
    ASSERT_TRUE(fs::create_directory(At("a")));
    const std::string dirs[] = {At("a"), dir_, At("missing")};
    constexpr int kThreads = 12;
    constexpr int kRounds = 25;
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                const int which = (t + r) % 3;
                Touch("a/f" + std::to_string(t) + "-" + std::to_string(r));
                if (plat::SyncDir(dirs[which]) != (which != 2)) ++wrong[t];
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::count(wrong.begin(), wrong.end(), 0), kThreads);
}

// A caller that shares others' syncs learns of the first sync begun after its
// mark, and of that sync's failure even once a later one succeeded.
TEST_F(FilesTest, DirectorySyncMarkIsCoveredOnlyByALaterSync) {
    const std::string dir = At("later");
    const std::uint64_t first = plat::DirSyncMark(dir);
    EXPECT_FALSE(plat::DirSyncedSince(dir, first).has_value());
    EXPECT_FALSE(plat::SyncDir(dir));   // not there yet: the sync fails
    EXPECT_EQ(plat::DirSyncedSince(dir, first), std::optional<bool>(false));
    const std::uint64_t second = plat::DirSyncMark(dir);
    EXPECT_GT(second, first);
    EXPECT_FALSE(plat::DirSyncedSince(dir, second).has_value());
    ASSERT_TRUE(fs::create_directory(dir));
    EXPECT_TRUE(plat::SyncDir(dir + "/"));
    EXPECT_EQ(plat::DirSyncedSince(dir, second), std::optional<bool>(true));
    EXPECT_EQ(plat::DirSyncedSince(dir, first), std::optional<bool>(false));
}

TEST_F(FilesTest, FindNoCaseFoldsOnlyTheNameAndPrefersExact) {
    Touch("HIWATER.MRK");
    Touch("route.rte");
    Touch("Route.RTE");
    ASSERT_TRUE(fs::create_directory(At("Queue")));
    Touch("Queue/QLOCK.LCK");
    struct Case { const char* dir; const char* name; const char* want; };
    const Case cases[] = {
        {"", "HIWATER.MRK", "HIWATER.MRK"},
        {"", "hiwater.mrk", "HIWATER.MRK"},
        {"", "Route.RTE", "Route.RTE"},     // exact spelling wins
        {"", "ROUTE.rte", "Route.RTE"},     // several folded matches: lowest in byte order
        {"", "queue", "Queue"},             // a directory entry is found too
        {"Queue", "qlock.lck", "Queue/QLOCK.LCK"},
        {"", "Queue/qlock.lck", "Queue/QLOCK.LCK"},
        {"queue", "QLOCK.LCK", nullptr},   // the directory given is never folded
        {"", "queue/QLOCK.LCK", nullptr},
        {"", "absent", nullptr},
        {"", "", nullptr},
        {"missing-dir", "x", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.dir) + " / " + c.name);
        auto found = plat::FindNoCase(*c.dir ? At(c.dir) : dir_, c.name);
        if (c.want == nullptr) {
            EXPECT_FALSE(found);
        } else {
            EXPECT_EQ(found, std::optional<std::string>(At(c.want)));
        }
    }
    EXPECT_EQ(plat::ResolveNoCase(At("hiwater.MRK")), At("HIWATER.MRK"));
    EXPECT_EQ(plat::ResolveNoCase(At("queue/qlock.lck")), At("queue/qlock.lck"));  // unchanged when nothing matches
}

// Folded lookups keep the directory's listing between calls: a change made
// after a lookup (long after, or within the same clock tick) must show in the
// next answer, never an earlier listing's.
TEST_F(FilesTest, FindNoCaseSeesEveryChangeAfterAnEarlierLookup) {
    enum class Do { Nothing, Create, Rename, Remove };
    struct Step { Do action; const char* a; const char* b; bool settle; const char* lookup; const char* want; };
    const Step steps[] = {
        {Do::Create, "Alpha.DAT", "", true, "alpha.dat", "Alpha.DAT"},
        {Do::Nothing, "", "", false, "beta.dat", nullptr},          // a miss, from a listing that may be kept
        {Do::Create, "BETA.dat", "", true, "beta.dat", "BETA.dat"},  // created after a kept listing
        {Do::Rename, "Alpha.DAT", "ALPHA.dat", true, "alpha.dat", "ALPHA.dat"},
        {Do::Remove, "BETA.dat", "", true, "beta.dat", nullptr},
        {Do::Nothing, "", "", false, "gamma", nullptr},
        {Do::Create, "GAMMA", "", false, "gamma", "GAMMA"},          // created right after the miss
        {Do::Remove, "GAMMA", "", false, "Gamma", nullptr},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.a) + " -> " + s.lookup);
        switch (s.action) {
        case Do::Nothing: break;
        case Do::Create: Touch(s.a); break;
        case Do::Rename: ASSERT_EQ(std::rename(At(s.a).c_str(), At(s.b).c_str()), 0); break;
        case Do::Remove: ASSERT_EQ(std::remove(At(s.a).c_str()), 0); break;
        }
        // Let the directory's change age, so that the listing of this lookup can be kept.
        if (s.settle) std::this_thread::sleep_for(std::chrono::milliseconds(120));
        auto found = plat::FindNoCase(dir_, s.lookup);
        if (s.want == nullptr) EXPECT_FALSE(found);
        else EXPECT_EQ(found, std::optional<std::string>(At(s.want)));
        // Asked again without a change: the same answer.
        EXPECT_EQ(plat::FindNoCase(dir_, s.lookup), found);
    }
}

using plat_test::InLoopTurn;

// A directory whose listing loop turns keep: another program's change shows
// from the next turn on, this process's own change through the helpers at
// once, and a thread without a loop always sees the disk.
TEST_F(FilesTest, KeptListingSeesEveryChangeWhenItMust) {
    plat::TrustListingPerTurn(dir_ + "/");
    ASSERT_TRUE(fs::create_directory(At("Sub")));
    enum class Do { Create, Remove, RenameIn, MakeDir, RemoveDir };
    struct Step { Do action; bool own; const char* name; const char* lookup; const char* want; bool isDir; };
    const Step steps[] = {
        {Do::Create, false, "Alpha.DAT", "alpha.dat", "Alpha.DAT", false},
        {Do::Create, true, "BETA.dat", "beta.dat", "BETA.dat", false},
        {Do::Remove, false, "Alpha.DAT", "ALPHA.DAT", nullptr, false},
        {Do::Remove, true, "BETA.dat", "beta.dat", nullptr, false},
        {Do::RenameIn, false, "Gamma.ini", "GAMMA.INI", "Gamma.ini", false},
        {Do::RenameIn, true, "Delta.ini", "delta.ini", "Delta.ini", false},
        {Do::Create, false, "GAMMA.INI", "GAMMA.INI", "GAMMA.INI", false},   // now an exact match
        {Do::Create, false, "gamma.ini", "Gamma.INI", "GAMMA.INI", false},   // three spellings: the lowest
        {Do::Create, false, "qn1.msg", "QN1.MSG", "qn1.msg", false},         // no capitals in the name
        {Do::Create, true, "qn2.msg", "Qn2.msg", "qn2.msg", false},
        {Do::Remove, false, "qn1.msg", "qn1.MSG", nullptr, false},
        {Do::Remove, true, "qn2.msg", "qn2.msg", nullptr, false},
        {Do::MakeDir, false, "Queue", "queue", "Queue", true},
        {Do::MakeDir, true, "Spool", "SPOOL", "Spool", true},
        {Do::RemoveDir, false, "Queue", "Queue", nullptr, true},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.name) + (s.own ? " (own)" : " (other)"));
        const std::string path = At(s.name);
        const std::optional<std::string> want = s.want ? std::optional<std::string>(At(s.want)) : std::nullopt;
        auto change = [&] {
            switch (s.action) {
            case Do::Create:
                if (s.own) {
                    ASSERT_TRUE(plat::CreateExclusive(path, "x"));
                } else {
                    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                    ASSERT_GE(fd, 0);
                    ::close(fd);
                }
                break;
            case Do::Remove:
                ASSERT_EQ(::unlink(path.c_str()), 0);
                if (s.own) plat::NoteEntryChanged(path);
                break;
            case Do::RenameIn: {
                const std::string from = At(std::string("Sub/") + s.name);
                ASSERT_TRUE(plat::AtomicReplace(from, "[S]\r\nk=v\r\n", false));
                if (s.own) {
                    ASSERT_TRUE(plat::RenameNoReplace(from, path));
                } else {
                    ASSERT_EQ(::rename(from.c_str(), path.c_str()), 0);
                }
                break;
            }
            case Do::MakeDir:
                ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
                if (s.own) plat::NoteEntryChanged(path);
                break;
            case Do::RemoveDir:
                ASSERT_EQ(::rmdir(path.c_str()), 0);
                break;
            }
        };
        // Whole paths are looked up through a memo of the listing's answers as well.
        const std::string lookupPath = At(s.lookup);
        std::optional<std::string> sameTurn, noLoop, nextTurn, samePath, nextPath;
        bool isFile = false, isDir = false;
        InLoopTurn([&] {
            plat::FindNoCase(dir_, s.lookup);   // the listing is taken or kept before the change
            plat::FindPathNoCase(lookupPath);
            plat::FileExistsAt(path);
            change();
            sameTurn = plat::FindNoCase(dir_, s.lookup);
            samePath = plat::FindPathNoCase(lookupPath);
            std::thread([&] { noLoop = plat::FindNoCase(dir_, s.lookup); }).join();
        });
        InLoopTurn([&] {
            nextTurn = plat::FindNoCase(dir_, s.lookup);
            nextPath = plat::FindPathNoCase(lookupPath);
            isFile = plat::FileExistsAt(path);
            isDir = plat::DirExistsAt(path + "/");
        });
        if (s.own) {
            EXPECT_EQ(sameTurn, want);
            EXPECT_EQ(samePath, want);
        }
        EXPECT_EQ(noLoop, want);
        EXPECT_EQ(nextTurn, want);
        EXPECT_EQ(nextPath, want);
        EXPECT_EQ(isFile, want && !s.isDir);
        EXPECT_EQ(isDir, want && s.isDir);
    }
}

TEST_F(FilesTest, ListNoCaseMatchesWildcardsWithoutCase) {
    for (const char* name : {"00000001.MSG", "00000002.msg", "00000003.Msg.tmp", "00000004.RTE", "a.msg.MSG", "x"})
        Touch(name);
    struct Case { const char* pattern; std::vector<std::string> want; };
    const Case cases[] = {
        {"*.msg", {"00000001.MSG", "00000002.msg", "a.msg.MSG"}},
        {"*.MSG*", {"00000001.MSG", "00000002.msg", "00000003.Msg.tmp", "a.msg.MSG"}},
        {"0000000?.rte", {"00000004.RTE"}},
        {"?", {"x"}},
        {"*", {"00000001.MSG", "00000002.msg", "00000003.Msg.tmp", "00000004.RTE", "a.msg.MSG", "x"}},
        {"*.dat", {}},
        {"*X", {"x"}},
        {"*1.msg", {"00000001.MSG"}},
        {"*00000001.MSG.longer", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(plat::ListNoCase(dir_, c.pattern), c.want) << c.pattern;
    EXPECT_TRUE(plat::ListNoCase(At("missing-dir"), "*").empty());
}

}  // namespace
