// The crash handler runs where the heap may be broken (inside a signal handler on Linux), so once
// it is installed, writing a report must not allocate. This executable puts its own malloc, calloc
// and realloc in front of the C library's; the C library and the unwinder call them too, so the
// count also sees allocations made deep inside backtrace(), dladdr() or localtime_r().

#include "standalone/CrashLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

extern "C"
{
void* __libc_malloc (std::size_t);
void* __libc_calloc (std::size_t, std::size_t);
void* __libc_realloc (void*, std::size_t);
}

namespace
{
thread_local bool counting = false;
std::atomic<int> allocations { 0 };

void note()
{
    if (counting)
        ++allocations;
}

struct CountAllocations
{
    CountAllocations()
    {
        allocations = 0;
        counting = true;
    }
    ~CountAllocations() { counting = false; }
};
} // namespace

extern "C"
{
void* malloc (std::size_t size)
{
    note();
    return __libc_malloc (size);
}

void* calloc (std::size_t count, std::size_t size)
{
    note();
    return __libc_calloc (count, size);
}

void* realloc (void* p, std::size_t size)
{
    note();
    return __libc_realloc (p, size);
}
}

TEST (CrashLogAllocations, WritingAReportAllocatesNothingOnceInstalled)
{
    const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("crash-alloc-test", "", false);
    ASSERT_TRUE (folder.createDirectory().wasOk());
    ASSERT_TRUE (dravik::prepareCrashLog (folder));

    {
        // The counter sees an allocation the C library makes for itself.
        CountAllocations count;
        std::free (strdup ("x"));
        EXPECT_EQ (allocations.load(), 1);
    }
    {
        CountAllocations count;
        dravik::writeCrashLog (nullptr);
        EXPECT_EQ (allocations.load(), 0);
    }

    const auto report = folder.getChildFile ("Mornell-crash.log").loadFileAsString();
    folder.deleteRecursively();
    EXPECT_TRUE (report.startsWith (juce::String::fromUTF8 ("Mornell 崩溃\r\n"))) << report;
    EXPECT_TRUE (report.contains (juce::String::fromUTF8 ("原始返回地址（")));
}
