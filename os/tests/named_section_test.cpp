#include "os/named_section.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <thread>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// Unique per test process, so parallel test runs never share a section.
std::string uniqueName (const char* what)
{
    return std::string ("Local\\OsTest") + what + std::to_string (::getpid());
}

bool allZero (const std::uint8_t* p, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        if (p[i] != 0)
            return false;
    return true;
}

TEST (NamedSection, SecondOpenerSeesTheSameBytes)
{
    const auto name = uniqueName ("Same");
    os::NamedSection a, b;
    os::SectionError err;
    ASSERT_TRUE (a.create (name, 8192, err)) << err.text;
    EXPECT_FALSE (a.existed());
    ASSERT_TRUE (b.open (name, 0, err)) << err.text;
    EXPECT_EQ (b.size(), 8192u); // whole section
    std::memcpy (a.data() + 5000, "bridge", 6);
    EXPECT_EQ (std::memcmp (b.data() + 5000, "bridge", 6), 0);
    b.data()[1] = 0x5A;
    EXPECT_EQ (a.data()[1], 0x5A);

    // A second creator finds the existing one and keeps its contents.
    os::NamedSection c;
    ASSERT_TRUE (c.create (name, 4096, err)) << err.text;
    EXPECT_TRUE (c.existed());
    EXPECT_EQ (c.data()[1], 0x5A);
}

TEST (NamedSection, ForkedChildSeesTheSameBytes)
{
    const auto name = uniqueName ("Fork");
    os::NamedSection parent;
    os::SectionError err;
    ASSERT_TRUE (parent.create (name, 4096, err)) << err.text;
    std::memcpy (parent.data(), "ping", 4);

    const pid_t child = ::fork();
    ASSERT_GE (child, 0);
    if (child == 0)
    {
        // Opens by name on its own, like the equalizer's reader in another process.
        os::NamedSection own;
        os::SectionError childErr;
        if (! own.open (name, 4096, childErr))
            ::_exit (2);
        if (std::memcmp (own.data(), "ping", 4) != 0)
            ::_exit (3);
        std::memcpy (own.data() + 100, "pong", 4);
        ::_exit (0);
    }
    int status = 0;
    ASSERT_EQ (::waitpid (child, &status, 0), child);
    ASSERT_TRUE (WIFEXITED (status));
    EXPECT_EQ (WEXITSTATUS (status), 0);
    EXPECT_EQ (std::memcmp (parent.data() + 100, "pong", 4), 0);
}

TEST (NamedSection, OpenWithoutAnyMapperIsNotFound)
{
    const auto name = uniqueName ("Gone");
    os::NamedSection s;
    os::SectionError err;
    EXPECT_FALSE (s.open (name, 0, err));
    EXPECT_EQ (err.step, os::SectionStep::open);
    EXPECT_EQ (err.code, static_cast<std::uint32_t> (ENOENT));

    ASSERT_TRUE (s.create (name, 4096, err));
    os::NamedSection other;
    ASSERT_TRUE (other.open (name, 0, err));
    ASSERT_TRUE (s.close (&err));
    EXPECT_TRUE (std::filesystem::exists ("/dev/shm" + os::sharedMemoryName (name))) << "still mapped by one";
    other.close();
    EXPECT_FALSE (std::filesystem::exists ("/dev/shm" + os::sharedMemoryName (name))) << "the last mapper removes it";
    os::NamedSection again;
    EXPECT_FALSE (again.open (name, 0, err)) << "a section nobody maps must be gone";
    EXPECT_EQ (err.step, os::SectionStep::open);
}

TEST (NamedSection, StaleObjectReadsAsAbsent)
{
    // An object left by a process that died while mapping it: present in /dev/shm, unlocked.
    const auto name = uniqueName ("Stale");
    const auto shm = os::sharedMemoryName (name);
    ASSERT_FALSE (shm.empty());
    const int fd = ::shm_open (shm.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE (fd, 0);
    ASSERT_EQ (::ftruncate (fd, 4096), 0);
    ASSERT_EQ (::pwrite (fd, "old", 3, 0), 3);
    ::close (fd);

    os::NamedSection reader;
    os::SectionError err;
    EXPECT_FALSE (reader.open (name, 0, err));
    EXPECT_EQ (err.step, os::SectionStep::open);
    EXPECT_EQ (err.code, static_cast<std::uint32_t> (ENOENT));
}

TEST (NamedSection, RecreateAfterAllMappersAreGoneStartsZeroed)
{
    const auto name = uniqueName ("Fresh");
    os::SectionError err;
    {
        os::NamedSection first;
        ASSERT_TRUE (first.create (name, 8192, err));
        std::memset (first.data(), 0xAB, 8192);
    }
    // A stale object with leftover bytes, too.
    const auto shm = os::sharedMemoryName (name);
    const int fd = ::shm_open (shm.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE (fd, 0);
    ASSERT_EQ (::ftruncate (fd, 16384), 0);
    ASSERT_EQ (::pwrite (fd, "junk", 4, 8000), 4);
    ::close (fd);

    os::NamedSection second;
    ASSERT_TRUE (second.create (name, 8192, err)) << err.text;
    EXPECT_FALSE (second.existed());
    EXPECT_TRUE (allZero (second.data(), 8192));

    // While it is mapped, a recreate keeps the contents.
    second.data()[10] = 7;
    os::NamedSection third;
    ASSERT_TRUE (third.create (name, 8192, err));
    EXPECT_TRUE (third.existed());
    EXPECT_EQ (third.data()[10], 7);
}

TEST (NamedSection, SmallerExistingSectionFailsAtTheMapStep)
{
    const auto name = uniqueName ("Small");
    os::NamedSection small;
    os::SectionError err;
    ASSERT_TRUE (small.create (name, 4096, err));

    os::NamedSection bigger;
    EXPECT_FALSE (bigger.create (name, 8192, err));
    EXPECT_EQ (err.step, os::SectionStep::map);
    EXPECT_FALSE (bigger.isOpen());
    EXPECT_FALSE (bigger.open (name, 8192, err));
    EXPECT_EQ (err.step, os::SectionStep::map);

    // The failed attempts hold nothing: once the creator is gone the name is free.
    small.close();
    EXPECT_FALSE (bigger.open (name, 0, err));
    EXPECT_EQ (err.step, os::SectionStep::open);
}

TEST (NamedSection, NamesWithPathTricksStayInsideTheUsersNamespace)
{
    const std::string prefix = "/mornell-sec-" + std::to_string (::geteuid()) + "-";
    const std::string tricks[] = {
        "Local\\..\\..\\etc\\passwd", "../../tmp/x", "Local\\a/b", "/dev/shm/x", "..", ".", "a%2Fb", "Global\\x", "名前",
    };
    for (const auto& t : tricks)
    {
        const auto shm = os::sharedMemoryName (t);
        ASSERT_FALSE (shm.empty()) << t;
        EXPECT_EQ (shm.rfind (prefix, 0), 0u) << shm;
        EXPECT_EQ (shm.find ('/', 1), std::string::npos) << shm;
        EXPECT_EQ (shm.find (".."), std::string::npos) << shm;
        EXPECT_EQ (shm.find ('\\'), std::string::npos) << shm;
    }
    // The encoding is one-to-one: names that differ stay apart.
    EXPECT_NE (os::sharedMemoryName ("a/b"), os::sharedMemoryName ("a%2Fb"));
    EXPECT_NE (os::sharedMemoryName ("A"), os::sharedMemoryName ("a"));

    // A tricky name really lands as one flat object under /dev/shm.
    const auto name = uniqueName ("..\\..\\tmp/evil");
    os::NamedSection s;
    os::SectionError err;
    ASSERT_TRUE (s.create (name, 4096, err)) << err.text;
    EXPECT_TRUE (std::filesystem::exists ("/dev/shm" + os::sharedMemoryName (name)));
}

TEST (NamedSection, UnusableNamesFailAtTheNameStep)
{
    const std::string unusable[] = {
        "",
        std::string ("Local\\a\0b", 9),
        "Local\\\xff\xfe",
        "Local\\\xc0\xaf", // overlong '/'
        std::string (261, 'x'),
    };
    for (const auto& name : unusable)
    {
        os::NamedSection s;
        os::SectionError err;
        EXPECT_FALSE (s.create (name, 4096, err));
        EXPECT_EQ (err.step, os::SectionStep::name);
        EXPECT_FALSE (s.open (name, 0, err));
        EXPECT_EQ (err.step, os::SectionStep::name);
    }
}

extern "C" void onTestSignal (int) {}

// The per-user guard is a blocking lock; a signal whose handler does not ask for restarted calls
// (libFuzzer's timer, a console handler) used to break the wait and fail the create with EINTR.
// Here another holder keeps the guard for a while and the creating thread gets signals meanwhile.
TEST (NamedSection, ASignalWhileWaitingForTheGuardDoesNotFailTheCreate)
{
    struct sigaction action {}, previous {};
    action.sa_handler = onTestSignal; // no SA_RESTART
    ASSERT_EQ (::sigaction (SIGUSR1, &action, &previous), 0);

    const auto guardName = "/mornell-sec-" + std::to_string (::geteuid()) + ".guard";
    const int holder = ::shm_open (guardName.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE (holder, 0);
    ASSERT_EQ (::flock (holder, LOCK_EX), 0);

    const auto creator = ::pthread_self();
    std::atomic<bool> done { false };
    std::thread nudger ([&] {
        // Signals the creator while it waits, then lets go of the guard.
        for (int i = 0; i < 20 && ! done; ++i)
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
            ::pthread_kill (creator, SIGUSR1);
        }
        ::flock (holder, LOCK_UN);
    });
    os::NamedSection section;
    os::SectionError err;
    const bool created = section.create (uniqueName ("Signal"), 4096, err);
    done = true;
    nudger.join();
    ::close (holder);
    ::sigaction (SIGUSR1, &previous, nullptr);
    EXPECT_TRUE (created) << err.text;
}

} // namespace
