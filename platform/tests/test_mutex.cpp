/*
 * Tests a named mutex held as a lock on a file in a given folder. The name is turned into a file
 * name, Create opens that file, Lock takes it within a waiting time, and Unlock, Close or the end
 * of the process gives it up. The fixture supplies a fresh folder, and the tests compete for the
 * lock from two objects in one process and from a forked child.
 */
#include "platform/mutex.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using namespace plat;

namespace {

class MutexTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = (fs::temp_directory_path() / ("qn-mutex-" + std::to_string(::getpid()))).string() + "/";
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Ends in a slash, since file names are appended to it directly.
    std::string dir_;
};

TEST(MutexFileName, EveryNameGetsItsOwnPlainFile)
{
    struct Case { std::string name; std::string file; };
    // The escape sign is itself escaped: "a%20b" becomes a%2520b, so it cannot meet the file of "a
    // b". An empty result means the name is refused, as for one character over the limit.
    const Case cases[] = {
        {"Brightfold Quillon Mutex", "Brightfold%20Quillon%20Mutex.lock"},
        {"a_b", "a_b.lock"},
        {"a b", "a%20b.lock"},              // not the same file as "a_b"
        {"a%20b", "a%2520b.lock"},          // nor as "a b"
        {"../../etc/passwd", "..%2F..%2Fetc%2Fpasswd.lock"},
        {"..", "...lock"},
        {std::string("x\0y", 3), "x%00y.lock"},
        {"", ""},
        {std::string(kMaxMutexNameLength, 'm'), std::string(kMaxMutexNameLength, 'm') + ".lock"},
        {std::string(kMaxMutexNameLength + 1, 'm'), ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MutexFileName(c.name), c.file) << c.name;
}

TEST_F(MutexTest, SecondHolderInSameProcessWaitsUntilRelease)
{
    // Ownership must belong to the object: a lock owned by the whole process, as with fcntl record
    // locks, would let b in while a holds it.
    NamedMutex a, b;
    ASSERT_TRUE(a.Create(dir_, "Brightfold Quillon Mutex"));
    ASSERT_TRUE(b.Create(dir_, "Brightfold Quillon Mutex"));
    EXPECT_TRUE(a.Lock(0));
    EXPECT_TRUE(a.Lock(0));            // already held by this object
    EXPECT_FALSE(b.Lock(0));
    EXPECT_FALSE(b.Lock(30));
    a.Unlock();
    EXPECT_TRUE(b.Lock(0));
    EXPECT_TRUE(b.IsHeld());
    b.Close();
    EXPECT_TRUE(a.Lock(0));            // closing released it
    struct stat st{};
    ASSERT_EQ(::stat(a.Path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(MutexTest, OtherProcessHoldsUntilItEnds)
{
    // The child reports through ready and then waits on release, so the parent tries the lock
    // while it is known to be held.
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // _exit runs no destructors, so this object does not release the lock itself; the kernel
        // has to.
        NamedMutex m;
        const char ok = (m.Create(dir_, "guard") && m.Lock(0)) ? 'y' : 'n';
        (void)!::write(ready[1], &ok, 1);
        char c;
        (void)!::read(release[0], &c, 1);
        ::_exit(0);   // ends holding it: the lock must end with the process
    }
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    NamedMutex m;
    ASSERT_TRUE(m.Create(dir_, "guard"));
    EXPECT_FALSE(m.Lock(0));
    EXPECT_FALSE(m.Lock(50));
    NamedMutex other;
    ASSERT_TRUE(other.Create(dir_, "another name"));
    EXPECT_TRUE(other.Lock(0));
    (void)!::write(release[1], "x", 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(m.Lock(1000));
    for (int fd : {ready[0], ready[1], release[0], release[1]})
        ::close(fd);
}

TEST_F(MutexTest, FailuresLeaveTheMutexUnusable)
{
    NamedMutex m;
    EXPECT_FALSE(m.Lock(0));                                 // never created
    EXPECT_FALSE(m.Create(dir_, ""));
    EXPECT_FALSE(m.Create(dir_ + "missing/", "name"));       // no folder
    EXPECT_FALSE(m.IsOpen());
    EXPECT_FALSE(m.Lock(0));
    // The link points to nothing, so a creating open that followed it would make the file
    // "elsewhere".
    fs::create_symlink(dir_ + "elsewhere", dir_ + "linked.lock");
    EXPECT_FALSE(m.Create(dir_, "linked"));                  // a planted link is not followed
    EXPECT_FALSE(fs::exists(dir_ + "elsewhere"));
}

}  // namespace
