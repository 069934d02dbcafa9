/*
 * Checks memory shared through a file: creation, sharing between processes, growth, locking and
 * refused opens. Each test opens one or more sections on the same path in a per-process folder, so
 * that the second open meets what the first one left. The sections are released by their
 * destructors before TearDown removes the folder.
 */
#include "platform/shm.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using namespace plat;

namespace {

// Fixed-width members give every process the same layout of 4 + 4 + 800 = 808 bytes. The last
// element, windows[199], lets a test reach the end of the mapping.
struct Shared {
    std::int32_t attachCount;
    std::int32_t generation;
    std::uint32_t windows[200];
};

class ShmTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = (fs::temp_directory_path() / ("qn-shm-" + std::to_string(::getpid()))).string() + "/";
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        path_ = dir_ + "userdb.shm";
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string dir_, path_;
};

TEST_F(ShmTest, NewSectionIsZeroAndPrivate)
{
    SharedSection s;
    ASSERT_TRUE(s.Open(path_, sizeof(Shared)));
    EXPECT_TRUE(s.Created());
    const auto* p = static_cast<const unsigned char*>(s.Data());
    for (std::size_t i = 0; i < s.Size(); ++i)
        ASSERT_EQ(p[i], 0) << i;
    struct stat st{};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    // Nobody but the owner may read or write the section.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    SharedSection again;
    ASSERT_TRUE(again.Open(path_, sizeof(Shared)));
    EXPECT_FALSE(again.Created());
}

TEST_F(ShmTest, ProcessesSeeEachOthersWrites)
{
    SharedSection s;
    ASSERT_TRUE(s.Open(path_, sizeof(Shared)));
    auto* mine = static_cast<Shared*>(s.Data());
    // Two processes use this field, so each access goes through atomic_ref.
    std::atomic_ref<std::int32_t>(mine->generation).store(5);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A mapping of its own, not the one inherited through fork.
        SharedSection c;
        // A failed check in the child would not reach the parent's test result, so the exit code
        // carries it: 2 for the open, 3 for a wrong value. _exit skips the exit handlers and
        // buffers inherited from the parent.
        if (!c.Open(path_, sizeof(Shared)) || c.Created())
            ::_exit(2);
        auto* theirs = static_cast<Shared*>(c.Data());
        // fetch_add returns the old value, so the child sees 5 and the parent later reads 6.
        const int seen = std::atomic_ref<std::int32_t>(theirs->generation).fetch_add(1);
        theirs->windows[199] = 0xabcdef;
        ::_exit(seen == 5 ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(std::atomic_ref<std::int32_t>(mine->generation).load(), 6);
    EXPECT_EQ(mine->windows[199], 0xabcdefu);
}

TEST_F(ShmTest, ReopeningLargerKeepsDataAndNeverShrinks)
{
    {
        SharedSection s;
        ASSERT_TRUE(s.Open(path_, 16));
        std::memset(s.Data(), 'x', 16);
    }
    SharedSection big;
    ASSERT_TRUE(big.Open(path_, 8192));
    const auto* p = static_cast<const char*>(big.Data());
    EXPECT_EQ(std::string(p, 16), std::string(16, 'x'));
    // The bytes added by growing from 16 to 8192 read as zero.
    EXPECT_EQ(p[16], 0);
    EXPECT_EQ(p[8191], 0);
    SharedSection small;
    ASSERT_TRUE(small.Open(path_, 4));
    // The section reports the size asked for, while the file keeps its 8192 bytes.
    EXPECT_EQ(small.Size(), 4u);
    EXPECT_EQ(fs::file_size(path_), 8192u);
}

TEST_F(ShmTest, LockKeepsOtherHoldersOut)
{
    SharedSection a, b;
    ASSERT_TRUE(a.Open(path_, 64));
    ASSERT_TRUE(b.Open(path_, 64));
    EXPECT_TRUE(a.Lock(0));
    // Both sections live in one process, so the lock must belong to the section and not to the
    // process.
    EXPECT_FALSE(b.Lock(20));
    SharedSection c;
    EXPECT_TRUE(c.Open(path_, 64));       // opening needs no lock when nothing grows
    a.Unlock();
    EXPECT_TRUE(b.Lock(0));
    SharedSection moved = std::move(b);   // the lock moves with the section
    EXPECT_FALSE(a.Lock(0));
    // Closing a section that holds the lock releases it.
    moved.Close();
    EXPECT_TRUE(a.Lock(0));
}

TEST_F(ShmTest, RefusedOpens)
{
    SharedSection s;
    EXPECT_FALSE(s.Open(path_, 0));
    EXPECT_FALSE(s.Open(dir_ + "no/such/dir.shm", 64));
    // The link points at nothing. Following it while creating would make the target file, so the
    // open must fail and the target must stay absent.
    fs::create_symlink(dir_ + "target", path_);
    EXPECT_FALSE(s.Open(path_, 64));
    EXPECT_FALSE(fs::exists(dir_ + "target"));
    EXPECT_FALSE(s.IsOpen());
    EXPECT_EQ(s.Data(), nullptr);
}

}  // namespace
