// Named worker threads that carry their failures back to the owner.
//
// A CThread runs one function object on a new thread. The body is wrapped so
// that nothing escapes the thread: an exception of the hierarchy
// (ICloneableException) is kept as a clone, any other exception is replaced
// by CRuntimeError "unknown error", and a machine fault (invalid memory
// access, integer division by zero, ...) becomes
// CConvertedWin32StructuredException first. Join waits for the thread and
// raises the kept exception in the waiting thread.
//
// While it runs, the thread carries its name for debuggers (cut to 15 bytes
// by the system) and as its thread-local name (GetCurrentThreadName).
//
// Ownership: the CThread and the running thread share the thread's state
// block; it lives until both are done with it, so the owner may be destroyed
// while the thread runs. A CThread is not copyable; its operations are meant
// for the owning thread (Join may be called from any thread but the worker
// itself).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/CRuntimeError.h"

namespace common {

class CThread {
public:
    // Priority levels.
    enum EPriority : uint32_t {
        ePriorityBelowNormal = 0,
        ePriorityNormal = 1,
        ePriorityAboveNormal = 2,
        ePriorityHighest = 3,
    };

    class CException : public CErrorCodeException {
    public:
        CException(const std::string& message, uint32_t kind, uint32_t code)
            : CErrorCodeException(message, kind, code, 0) {}
        KORVO_CLONEABLE(CException)
    };
    // "Failed to create thread"; the error code is the system's error number.
    class CThreadCreateException : public CException {
    public:
        explicit CThreadCreateException(uint32_t errorNumber)
            : CException("Failed to create thread", eErrorKindErrno, errorNumber) {}
        KORVO_CLONEABLE(CThreadCreateException)
    };
    // "Thread is already running": Start was called a second time.
    class CThreadAlreadyRunningException : public CException {
    public:
        CThreadAlreadyRunningException() : CException("Thread is already running", eErrorKindNone, 0) {}
        KORVO_CLONEABLE(CThreadAlreadyRunningException)
    };

    using Function = std::function<void()>;

    // No thread yet. terminateOnDestruction: see the destructor.
    explicit CThread(const std::string& name, bool terminateOnDestruction = false,
                     uint32_t priority = ePriorityNormal);
    // Releases the owner's share of the state block. A thread still running
    // goes on to its end (a thread cannot be killed safely here, whatever
    // terminateOnDestruction says); its state lives until it is done.
    ~CThread();
    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;

    // Starts the thread running run(). second and context are kept alive with
    // the thread's state until it has ended; second is not called. Throws
    // CThreadAlreadyRunningException when a thread was started before (even
    // if it has ended), CThreadCreateException when the system cannot create
    // one. A priority the system refuses leaves the thread at normal
    // priority.
    void Start(Function run, Function second = {}, std::shared_ptr<void> context = {});

    // Waits until the thread has ended, then rethrows its kept exception, if
    // any (every call rethrows it again). Returns at once when the thread was
    // never started. Throws CRuntimeError when called on the worker thread.
    void Join();
    // As Join, waiting at most timeout; returns false (without rethrowing)
    // when the thread is still running then.
    bool Join(std::chrono::milliseconds timeout);

    // True between Start and the end of the thread body.
    bool IsRunning() const;
    bool WasStarted() const;
    // The exception the thread left behind (call after Join); the holder
    // belongs to the thread's state.
    const CExceptionHolder& GetException() const;

    const std::string& GetName() const;
    uint32_t GetPriority() const;
    bool GetTerminateOnDestruction() const noexcept { return m_bTerminateOnDestruction; }

    class CImpl;

private:
    // Waits for the end of the body (at most *pTimeout when given) and
    // reaps the thread; false on timeout.
    bool WaitForExit(const std::chrono::milliseconds* pTimeout);

    std::shared_ptr<CImpl> m_pImpl;
    bool m_bTerminateOnDestruction;
};

// The calling thread's name: the one given to its CThread while the thread
// body runs, "" on other threads.
std::string GetCurrentThreadName();

}  // namespace common
