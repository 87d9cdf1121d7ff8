// Running marks on real lock files in a private temporary folder.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <sys/file.h>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "NamedMutex.h"

namespace {

// Each test gets a fresh mkdtemp folder, so lock files of different tests never meet. TearDown
// removes the folder with whatever the test left in it.
class NamedMutexTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/velmo-mutex-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        path = dir + "/mark.lock";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string dir;
    std::string path;
};

mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    // lstat reports a symlink's own mode rather than its target's. The mask keeps the permission,
    // setuid, setgid and sticky bits. A failed lstat is recorded as a test failure and yields 0
    // from the zeroed struct.
    return st.st_mode & 07777;
}

}  // namespace

TEST_F(NamedMutexTest, MissingOrUnlockedFileIsAbsentLockedIsPresent) {
    // A file that does not exist reads as absent, not as an error.
    EXPECT_FALSE(NamedMutex::Test(path));
    {
        NamedMutex mark;
        ASSERT_EQ(mark.Take(path, 0644), 0);
        EXPECT_TRUE(mark.Held());
        EXPECT_TRUE(NamedMutex::Test(path));
    }
    // The file stays behind; the mark is gone with the lock.
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_FALSE(NamedMutex::Test(path));
}

TEST_F(NamedMutexTest, CreatedFileGetsItsModeWhateverTheUmask) {
    // Under umask 077 a plain open would strip the group and other bits, so getting 0666 back
    // shows that Take sets the mode itself. The umask is restored before the ASSERT, so a failure
    // cannot leave it changed for later tests.
    mode_t old = ::umask(077);
    NamedMutex mark;
    int result = mark.Take(path, 0666);
    ::umask(old);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(modeOf(path), 0666u);
}

TEST_F(NamedMutexTest, ExistingFileKeepsItsMode) {
    // fchmod pins 0600 whatever the umask, so the check below sees only what Take did to an
    // existing file.
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::fchmod(fd, 0600);
    ::close(fd);
    NamedMutex mark;
    ASSERT_EQ(mark.Take(path, 0666), 0);
    EXPECT_EQ(modeOf(path), 0600u);
}

TEST_F(NamedMutexTest, SecondHolderIsRefusedUntilTheFirstReleases) {
    NamedMutex first;
    NamedMutex second;
    ASSERT_EQ(first.Take(path, 0644), 0);
    // EAGAIN is the refusal while another object holds the lock. The same refused object can take
    // it once the first releases.
    EXPECT_EQ(second.Take(path, 0644), EAGAIN);
    EXPECT_FALSE(second.Held());
    first.Release();
    EXPECT_EQ(second.Take(path, 0644), 0);
}

TEST_F(NamedMutexTest, AnotherProcessSeesTheMarkWhileItsHolderLives) {
    // ready carries the child's Take result ('y' or 'n'). The child blocks reading quit until the
    // parent closes its write end. The child closes its own copy first, so that close gives it
    // EOF.
    int ready[2];
    int quit[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(quit), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(quit[1]);
        NamedMutex mark;
        char c = mark.Take(path, 0644) == 0 ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        (void)!::read(quit[0], &c, 1);
        ::_exit(0);
    }
    char c = 0;
    // Waiting on ready ensures the child holds the lock before Test and Take run.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    EXPECT_TRUE(NamedMutex::Test(path));
    NamedMutex mine;
    EXPECT_EQ(mine.Take(path, 0644), EAGAIN);
    ::close(quit[1]);
    int status = 0;
    // Reaping the child makes sure it has ended before the mark is tested again.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A holder that ended leaves no mark, killed or not.
    EXPECT_FALSE(NamedMutex::Test(path));
    EXPECT_EQ(mine.Take(path, 0644), 0);
    // quit[1] is already closed above, so only the other three ends are closed here.
    for (int fd : {ready[0], ready[1], quit[0]}) ::close(fd);
}

TEST_F(NamedMutexTest, OddFilesAreRefusedUnfollowedAndTestAsPresent) {
    const std::string target = dir + "/target";
    int fd = ::open(target.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // The lock path is made a symlink to a real file: Take refuses with ELOOP rather than
    // following it.
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    NamedMutex mark;
    EXPECT_EQ(mark.Take(path, 0666), ELOOP);
    EXPECT_TRUE(NamedMutex::Test(path));
    EXPECT_EQ(modeOf(target), 0600u);  // the target was not touched
    NamedMutex onTarget;
    EXPECT_EQ(onTarget.Take(target, 0666), 0);  // nor locked

    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A fifo is refused with EINVAL and a directory with EISDIR; Test reports each of them as
    // present.
    EXPECT_EQ(mark.Take(fifo, 0666), EINVAL);
    EXPECT_TRUE(NamedMutex::Test(fifo));

    const std::string folder = dir + "/folder";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    EXPECT_EQ(mark.Take(folder, 0666), EISDIR);
    EXPECT_TRUE(NamedMutex::Test(folder));
    EXPECT_FALSE(mark.Held());
}

TEST_F(NamedMutexTest, MissingFolderIsAFailureNotATake) {
    NamedMutex mark;
    EXPECT_EQ(mark.Take(dir + "/none/mark.lock", 0644), ENOENT);
    EXPECT_FALSE(NamedMutex::Test(dir + "/none/mark.lock"));
}

TEST_F(NamedMutexTest, OfSimultaneousTakersExactlyOneWins) {
    // The file is removed each round, so the eight threads race both to create it and to lock it.
    // One 0 and seven EAGAIN means no taker got any other error.
    for (int round = 0; round < 20; ++round) {
        std::filesystem::remove(path);
        // The vector is never resized while the threads run, so the references the lambdas capture
        // stay valid.
        std::vector<NamedMutex> marks(8);
        std::atomic<int> winners{0};
        std::atomic<int> busy{0};
        std::vector<std::thread> threads;
        for (auto& mark : marks) {
            threads.emplace_back([&] {
                int r = mark.Take(path, 0644);
                if (r == 0) ++winners;
                if (r == EAGAIN) ++busy;
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(winners.load(), 1);
        EXPECT_EQ(busy.load(), 7);
    }
}

TEST_F(NamedMutexTest, MovedMarkStaysHeld) {
    NamedMutex a;
    ASSERT_EQ(a.Take(path, 0644), 0);
    NamedMutex b = std::move(a);
    EXPECT_FALSE(a.Held());
    EXPECT_TRUE(b.Held());
    EXPECT_TRUE(NamedMutex::Test(path));
    // Assigning a fresh default object over b drops its lock, as the Test below shows.
    b = NamedMutex();
    EXPECT_FALSE(NamedMutex::Test(path));
}

namespace {

// A read lock from another open file description of the same file.
int readLock(const std::string& path) {
    // A separate open gives a new open file description, so the OFD read lock is independent of
    // any NamedMutex descriptor. F_OFD_SETLK does not block. The function returns the locked fd,
    // or -1 if the open or the lock fails.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    if (fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

ino_t inodeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return st.st_ino;
}

// Every directory entry is counted, so a leftover temporary file would show up.
size_t entriesIn(const std::string& dir) {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        (void)entry;
        ++n;
    }
    return n;
}

}  // namespace

TEST_F(NamedMutexTest, ReadLockMarksNothing) {
    {
        NamedMutex earlier;
        ASSERT_EQ(earlier.Take(path, 0644), 0);
    }
    const int reader = readLock(path);
    ASSERT_GE(reader, 0);
    // The earlier holder is gone and only a read lock remains: Test counts only a write lock as a
    // mark.
    EXPECT_FALSE(NamedMutex::Test(path));
    ::close(reader);
}

TEST_F(NamedMutexTest, ReplacingTakeGetsPastReadLocksOnly) {
    {
        NamedMutex earlier;
        ASSERT_EQ(earlier.Take(path, 0644), 0);
    }
    const ino_t old = inodeOf(path);
    const int reader = readLock(path);
    ASSERT_GE(reader, 0);
    NamedMutex plain;
    EXPECT_EQ(plain.Take(path, 0644), EAGAIN);

    NamedMutex mark;
    // TakeReplacing puts a new file in place (a new inode, with the requested mode) and takes its
    // lock. The read lock on the old inode no longer blocks anything.
    ASSERT_EQ(mark.TakeReplacing(path, 0644), 0);
    EXPECT_NE(inodeOf(path), old);
    EXPECT_EQ(modeOf(path), 0644u);
    EXPECT_TRUE(NamedMutex::Test(path));
    EXPECT_EQ(entriesIn(dir), 1u);  // no temporary left
    // The old descriptor holds nothing that counts; a new reader is refused.
    EXPECT_LT(readLock(path), 0);
    ::close(reader);

    // A write lock is a live holder: nothing is replaced.
    const ino_t held = inodeOf(path);
    NamedMutex second;
    // While a live write lock is held, TakeReplacing refuses with EAGAIN and leaves the inode
    // unchanged.
    EXPECT_EQ(second.TakeReplacing(path, 0644), EAGAIN);
    EXPECT_EQ(inodeOf(path), held);
    EXPECT_FALSE(second.Held());
}

TEST_F(NamedMutexTest, ReplacingTakeKeepsItsOwnFileAndReplacesAnyOther) {
    {
        NamedMutex earlier;
        ASSERT_EQ(earlier.TakeReplacing(path, 0644), 0);
    }
    const ino_t own = inodeOf(path);
    {
        NamedMutex again;
        ASSERT_EQ(again.TakeReplacing(path, 0644), 0);
        // A file that matches what TakeReplacing would make is reused, not replaced.
        EXPECT_EQ(inodeOf(path), own);
    }
    // Open to others for writing: they could have locked it at will.
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    NamedMutex mark;
    ASSERT_EQ(mark.TakeReplacing(path, 0644), 0);
    EXPECT_NE(inodeOf(path), own);
    EXPECT_EQ(modeOf(path), 0644u);
    // Something that is not a file is never replaced.
    mark.Release();
    const std::string link = dir + "/link";
    ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
    // A symlink path gets ELOOP, and the link itself is left a symlink.
    EXPECT_EQ(mark.TakeReplacing(link, 0644), ELOOP);
    struct stat st {};
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(NamedMutexTest, TakeExistingNeverCreates) {
    NamedMutex mark;
    // TakeExisting reports ENOENT and does not create the file. While maker holds the lock it gets
    // EAGAIN; afterwards it succeeds and Test sees the lock.
    EXPECT_EQ(mark.TakeExisting(path), ENOENT);
    EXPECT_FALSE(std::filesystem::exists(path));
    {
        NamedMutex maker;
        ASSERT_EQ(maker.Take(path, 0660), 0);
        EXPECT_EQ(mark.TakeExisting(path), EAGAIN);
    }
    EXPECT_EQ(mark.TakeExisting(path), 0);
    EXPECT_TRUE(NamedMutex::Test(path));
}

// ---- the client's kind: an exclusive flock, tested from the lock table -------

namespace {

// Holds a lock in a child process (another open file description) until the
// returned pipe end is closed; `lock` runs in the child on a fresh fd.
struct ChildHolder {
    // pid stays -1 if a pipe fails; the constructor then returns early and the destructor does
    // nothing.
    pid_t pid = -1;
    // quit is the parent's write end of the stop pipe; closing it releases the child.
    int quit = -1;
    // holding is true only when the child reports 'y' after its lock attempt.
    bool holding = false;
    ChildHolder(const std::string& path, int openFlags, const std::function<bool(int)>& lock) {
        int ready[2], stop[2];
        if (::pipe(ready) != 0 || ::pipe(stop) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::close(stop[1]);
            const int fd = ::open(path.c_str(), openFlags | O_CLOEXEC);
            char c = fd >= 0 && lock(fd) ? 'y' : 'n';
            (void)!::write(ready[1], &c, 1);
            (void)!::read(stop[0], &c, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(stop[0]);
        quit = stop[1];
        char c = 0;
        // This read blocks until the child has tried the lock.
        holding = ::read(ready[0], &c, 1) == 1 && c == 'y';
        ::close(ready[0]);
    }
    ~ChildHolder() {
        if (quit >= 0) ::close(quit);
        // Reaping after closing quit means the child's lock is gone once the destructor returns.
        if (pid > 0) ::waitpid(pid, nullptr, 0);
    }
};

}  // namespace

TEST_F(NamedMutexTest, FlockMarkIsReadFromTheLockTableByItsKindOnly) {
    EXPECT_FALSE(NamedMutex::TestFlock(path));  // missing
    {
        NamedMutex mark;
        ASSERT_EQ(mark.TakeFlock(path, 0640), 0);
        EXPECT_EQ(modeOf(path), 0640u);
        EXPECT_TRUE(NamedMutex::TestFlock(path));
        // A flock mark is invisible to the OFD kind's Test.
        EXPECT_FALSE(NamedMutex::Test(path));  // the other kind sees nothing
        NamedMutex second;
        EXPECT_EQ(second.TakeExistingFlock(path), EAGAIN);
        EXPECT_EQ(second.TakeFlock(path, 0640), EAGAIN);
    }
    EXPECT_FALSE(NamedMutex::TestFlock(path));  // unlocked file

    // Held by another process, opened read-only.
    {
        ChildHolder client(path, O_RDONLY, [](int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; });
        ASSERT_TRUE(client.holding);
        EXPECT_TRUE(NamedMutex::TestFlock(path));
        NamedMutex mine;
        EXPECT_EQ(mine.TakeExistingFlock(path), EAGAIN);
    }
    EXPECT_FALSE(NamedMutex::TestFlock(path));
    // A shared flock and an OFD write lock are no client.
    {
        // A shared flock does not count as a client's mark.
        ChildHolder shared(path, O_RDONLY, [](int fd) { return ::flock(fd, LOCK_SH | LOCK_NB) == 0; });
        ASSERT_TRUE(shared.holding);
        EXPECT_FALSE(NamedMutex::TestFlock(path));
    }
    {
        NamedMutex ofd;
        // An OFD write lock taken through TakeExisting does not count for TestFlock either.
        ASSERT_EQ(ofd.TakeExisting(path), 0);
        EXPECT_FALSE(NamedMutex::TestFlock(path));
    }
    // What cannot be read counts as held, as an odd file does.
    {
        NamedMutex mark;
        ASSERT_EQ(mark.TakeExistingFlock(path), 0);
        // With a table path that does not exist, TestFlock answers true both while the lock is
        // held and after release.
        EXPECT_TRUE(NamedMutex::TestFlock(path, dir + "/no-table"));
    }
    EXPECT_TRUE(NamedMutex::TestFlock(path, dir + "/no-table"));
    const std::string folder = dir + "/folder";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // A directory reads as held, and TakeExistingFlock refuses it with EISDIR; a symlink is
    // refused with ELOOP.
    EXPECT_TRUE(NamedMutex::TestFlock(folder));
    NamedMutex onFolder;
    EXPECT_EQ(onFolder.TakeExistingFlock(folder), EISDIR);
    ASSERT_EQ(::symlink(path.c_str(), (dir + "/link").c_str()), 0);
    EXPECT_EQ(onFolder.TakeExistingFlock(dir + "/link"), ELOOP);
}

// A file made by a take is private until it is locked: its mode comes after
// the lock, for both kinds, whatever the umask.
TEST_F(NamedMutexTest, MadeFilesGetTheirModeOnceLocked) {
    // Both kinds create their files under umask 077 and still end with the requested modes. The
    // umask is restored before the assertions, so a failure cannot leave it changed.
    const mode_t old = ::umask(077);
    NamedMutex ofd, flocked;
    const int first = ofd.Take(path, 0644);
    const int second = flocked.TakeFlock(dir + "/client.lock", 0640);
    ::umask(old);
    ASSERT_EQ(first, 0);
    ASSERT_EQ(second, 0);
    EXPECT_EQ(modeOf(path), 0644u);
    EXPECT_EQ(modeOf(dir + "/client.lock"), 0640u);
}
