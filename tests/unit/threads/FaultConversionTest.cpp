// Machine faults on worker threads arrive at the joining thread as
// CConvertedWin32StructuredException; elsewhere they keep their default
// behaviour.
#include "core/CConvertedWin32StructuredException.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "core/DebugAssert.h"
#include "platform/FaultTranslator.h"
#include "support/TestSupport.h"
#include "threads/CThread.h"

using common::CConvertedWin32StructuredException;
using common::CThread;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool cbAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool cbAddressSanitizer = true;
#else
constexpr bool cbAddressSanitizer = false;
#endif
#else
constexpr bool cbAddressSanitizer = false;
#endif

// The faulting operations go through volatile objects and compiler barriers
// so that no optimisation removes them or proves them undefined. The
// sanitizer would report the division itself before the processor faults.
__attribute__((noinline, no_sanitize("integer-divide-by-zero"))) void DivideByZero() {
    volatile int numerator = 1;
    volatile int divisor = 0;
    volatile int result = numerator / divisor;
    asm volatile("" ::: "memory");
    (void)result;
}

__attribute__((noinline)) void WriteToAddress16() {
    volatile uintptr_t address = 16;
    *reinterpret_cast<volatile int*>(address) = 1;
    asm volatile("" ::: "memory");
}

__attribute__((noinline)) void ReadFromAddress16() {
    volatile uintptr_t address = 16;
    volatile int value = *reinterpret_cast<volatile int*>(address);
    asm volatile("" ::: "memory");
    (void)value;
}

__attribute__((noinline)) void IllegalInstruction() {
    asm volatile("" ::: "memory");
    __builtin_trap();
}

volatile bool g_bKeepRecursing = true;

__attribute__((noinline)) int Recurse(int depth) {
    volatile char pad[512];
    pad[0] = static_cast<char>(depth);
    asm volatile("" ::: "memory");
    if (!g_bKeepRecursing) return pad[0];
    return Recurse(depth + 1) + pad[0];
}

void Overflow() {
    Recurse(0);
}

int g_iCleanups = 0;

struct CCountsCleanup {
    ~CCountsCleanup() { ++g_iCleanups; }
};

// A fault in a frame that has objects to destroy.
__attribute__((noinline)) void FaultWithCleanup() {
    CCountsCleanup first;
    std::string text(100, 'x');  // on the heap: a leak if its destructor were skipped
    volatile uintptr_t address = 16;
    *reinterpret_cast<volatile char*>(address) = text[0];
    asm volatile("" ::: "memory");
}

// Runs f on a CThread and returns what Join raised.
std::unique_ptr<CConvertedWin32StructuredException> FaultOnWorker(void (*f)()) {
    CThread thread("FaultTest");
    thread.Start(f);
    try {
        thread.Join();
    } catch (const CConvertedWin32StructuredException& e) {
        return std::make_unique<CConvertedWin32StructuredException>(e);
    }
    return nullptr;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

TEST(FaultConversion, FaultsOnAWorkerReachTheJoiningThread) {
    struct Case {
        const char* name;
        void (*function)();
        uint32_t code;
        const char* description;
        bool checkAddress;  // the reported instruction lies in the function
    };
    const Case cases[] = {
        {"integer division by zero", DivideByZero, 0xC0000094,
         "Attempt to divide an integer value by an integer divisor of zero.", true},
        {"write to address 16", WriteToAddress16, 0xC0000005,
         "Attempt to write to virtual address 16 without appropriate access rights.", true},
        {"read from address 16", ReadFromAddress16, 0xC0000005,
         "Attempt to read from virtual address 16 without appropriate access rights.", true},
        {"illegal instruction", IllegalInstruction, 0xC000001D, "Attempt to execute an invalid instruction.", true},
        {"stack overflow", Overflow, 0xC00000FD, "Stack overflow.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = FaultOnWorker(c.function);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->GetExceptionCode(), c.code);
        std::string message = e->what();
        const std::string prefix = "Win32 StructuredException at ";
        const size_t digits = 2 * sizeof(void*);
        ASSERT_EQ(message, prefix + message.substr(prefix.size(), digits) + " : " + c.description);
        std::string address = message.substr(prefix.size(), digits);
        EXPECT_EQ(address.find_first_not_of("0123456789ABCDEF"), std::string::npos) << address;
        if (c.checkAddress) {
            uintptr_t at = std::stoull(address, nullptr, 16);
            uintptr_t start = reinterpret_cast<uintptr_t>(c.function);
            EXPECT_GE(at, start);
            EXPECT_LT(at, start + 4096);
        }
    }
}

TEST(FaultConversion, ConvertedExceptionSurvivesCloneAndRethrow) {
    auto e = FaultOnWorker(DivideByZero);
    ASSERT_NE(e, nullptr);
    common::CExceptionHolder holder;
    holder.Store(*e);
    try {
        holder.Rethrow();
        FAIL() << "nothing rethrown";
    } catch (const CConvertedWin32StructuredException& again) {
        EXPECT_EQ(again.GetExceptionCode(), 0xC0000094u);
        EXPECT_STREQ(again.what(), e->what());
    }
}

TEST(FaultConversion, WorkerGoesOnAfterAFault) {
    // The thread that faulted leaves through the exception; the next worker
    // of the process converts its fault the same way.
    for (int i = 0; i < 3; ++i) {
        auto e = FaultOnWorker(WriteToAddress16);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->GetExceptionCode(), 0xC0000005u);
    }
    // A fault caught inside the body does not end the thread. The call goes
    // through a pointer the compiler cannot see through: clang, unlike g++,
    // does not treat a faulting instruction as throwing, and would drop a
    // handler around a callee it proved never throws.
    CThread thread("Recovers");
    int caught = 0;
    thread.Start([&] {
        void (*volatile read)() = ReadFromAddress16;
        for (int i = 0; i < 3; ++i) {
            try {
                read();
            } catch (const CConvertedWin32StructuredException&) {
                ++caught;
            }
        }
    });
    thread.Join();
    EXPECT_EQ(caught, 3);
}

TEST(FaultConversion, UnwindingFromAFaultRunsDestructors) {
#if defined(__clang__)
    // clang ignores -fnon-call-exceptions: the frame of a fault at an
    // instruction other than a call is left without its cleanups.
    GTEST_SKIP() << "needs -fnon-call-exceptions, which only g++ implements";
#endif
    g_iCleanups = 0;
    auto e = FaultOnWorker(FaultWithCleanup);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->GetExceptionCode(), 0xC0000005u);
    EXPECT_EQ(g_iCleanups, 1);
}

TEST(FaultConversion, DescribesFromTheRecord) {
    common::CExceptionRecord record;
    record.pExceptionAddress = reinterpret_cast<const void*>(uintptr_t{0x00401000});
    common::CExceptionPointers pointers{&record, nullptr};
    const std::string at = std::string("Win32 StructuredException at ") + (sizeof(void*) == 8 ? "0000000000401000" : "00401000") + " : ";
    std::string name;

    record.uNumberParameters = 2;
    EXPECT_EQ(common::DescribeStructuredException(0xC0000005, &pointers, name),
              at + "Attempt to read from virtual address 0 without appropriate access rights.");
    EXPECT_EQ(name, "EXCEPTION_ACCESS_VIOLATION");

    EXPECT_EQ(common::DescribeStructuredException(0xE06D7363, &pointers, name), at + "UNKNOWN");
    EXPECT_EQ(name, "UNKNOWN");

    EXPECT_EQ(common::DescribeStructuredException(0xC0000095, &pointers, name),
              at + "Result of an integer operation caused a carry out of the most significant bit of the result.");
    EXPECT_EQ(name, "EXCEPTION_INT_OVERFLOW");

    // A record without the two words is reported, and still described.
    int reports = 0;
    int id = common::AddAssertionListener([&](const char*, const char*, const char*, const char* source, uint32_t line) {
        if (std::string(source) == "Win32StructuredExceptions" && line == 269) ++reports;
    });
    record.uNumberParameters = 0;
    EXPECT_TRUE(EndsWith(common::DescribeStructuredException(0xC0000005, &pointers, name),
                         "Attempt to read from virtual address 0 without appropriate access rights."));
    common::RemoveAssertionListener(id);
    EXPECT_EQ(reports, 1);
}

// A fault on a thread that is not a CThread keeps the process's default
// behaviour, even with the conversion installed.
TEST(FaultConversionDeathTest, PlainThreadKeepsTheDefaultBehaviour) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    platform::InstallFaultHandler();
    auto fault = [] {
        std::thread t(WriteToAddress16);
        t.join();
    };
    if (cbAddressSanitizer) {
        // The sanitizer's own handler was there first: it reports and exits.
        EXPECT_DEATH(fault(), "SEGV");
    } else {
        EXPECT_EXIT(fault(), korvotest::DiedOfAccessViolation, "");
    }
}
