#include "threads/CThread.h"

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/FaultTranslator.h"
#include "platform/Thread.h"
#include "threads/CThreadLocalPtr.h"

namespace common {

namespace {

CThreadLocalPtr<std::string>& ThreadNames() {
    static auto* p = new CThreadLocalPtr<std::string>;  // usable from any thread until exit
    return *p;
}

}  // namespace

// The state shared by the owner and the running thread.
class CThread::CImpl {
public:
    CImpl(std::string name, uint32_t priority) : m_Name(std::move(name)), m_uPriority(priority) {}

    ~CImpl() {
        // Whoever lets go last may be the worker itself: never leave a
        // joinable handle behind.
        if (m_Thread.joinable()) m_Thread.detach();
    }

    static void Body(std::shared_ptr<CImpl> self);
    void SignalExit();

    std::mutex m_Lock;
    std::condition_variable m_Exited;  // the exit event
    bool m_bStarted = false;
    bool m_bExited = false;
    std::thread m_Thread;
    std::thread::id m_ThreadId;
    Function m_Run;
    Function m_Second;
    std::shared_ptr<void> m_pContext;
    CExceptionHolder m_Exception;  // written by the thread before it signals the exit
    const std::string m_Name;
    const uint32_t m_uPriority;
};

void CThread::CImpl::Body(std::shared_ptr<CImpl> self) {
    {
        platform::CFaultTranslatorScope translator;
        platform::SetCurrentThreadName(self->m_Name);
        platform::SetCurrentThreadPriority(self->m_uPriority);  // a refusal leaves the default
        try {
            ThreadNames().Set(std::make_unique<std::string>(self->m_Name));
            std::srand(static_cast<unsigned>(std::time(nullptr)));
            self->m_Run();
        } catch (const ICloneableException& e) {
            self->m_Exception.Store(e);
        } catch (...) {
            self->m_Exception.Store(CRuntimeError("unknown error", cStaticText));
        }
        ThreadNames().Reset();  // ids are reused by later threads
    }
    self->SignalExit();
    platform::SetCurrentThreadName("CThread");
}

void CThread::CImpl::SignalExit() {
    std::lock_guard<std::mutex> guard(m_Lock);
    m_bExited = true;
    m_Exited.notify_all();
}

CThread::CThread(const std::string& name, bool terminateOnDestruction, uint32_t priority)
    : m_pImpl(std::make_shared<CImpl>(name, priority)), m_bTerminateOnDestruction(terminateOnDestruction) {}

CThread::~CThread() {
    // A thread cannot be killed safely on its own (it may hold locks, the
    // heap's among them), so a running thread is left to finish; the state
    // block stays alive through the thread's own reference.
    std::lock_guard<std::mutex> guard(m_pImpl->m_Lock);
    if (m_pImpl->m_Thread.joinable()) {
        if (m_pImpl->m_bExited) m_pImpl->m_Thread.join();  // the body is done, only returning remains
        else m_pImpl->m_Thread.detach();
    }
}

void CThread::Start(Function run, Function second, std::shared_ptr<void> context) {
    std::lock_guard<std::mutex> guard(m_pImpl->m_Lock);
    if (m_pImpl->m_bStarted) throw CThreadAlreadyRunningException();
    m_pImpl->m_Run = std::move(run);
    m_pImpl->m_Second = std::move(second);
    m_pImpl->m_pContext = std::move(context);
    try {
        m_pImpl->m_Thread = std::thread(&CImpl::Body, m_pImpl);
    } catch (const std::system_error& e) {
        throw CThreadCreateException(static_cast<uint32_t>(e.code().value()));
    } catch (const std::bad_alloc&) {
        throw CThreadCreateException(static_cast<uint32_t>(ENOMEM));
    }
    m_pImpl->m_ThreadId = m_pImpl->m_Thread.get_id();
    m_pImpl->m_bStarted = true;
}

void CThread::Join() {
    WaitForExit(nullptr);
    m_pImpl->m_Exception.Rethrow();
}

bool CThread::Join(std::chrono::milliseconds timeout) {
    if (!WaitForExit(&timeout)) return false;
    m_pImpl->m_Exception.Rethrow();
    return true;
}

bool CThread::WaitForExit(const std::chrono::milliseconds* pTimeout) {
    std::unique_lock<std::mutex> lock(m_pImpl->m_Lock);
    if (!m_pImpl->m_bStarted) return true;
    if (m_pImpl->m_ThreadId == std::this_thread::get_id())
        throw CRuntimeError("CThread::Join called on the thread itself", cStaticText);
    auto exited = [&] { return m_pImpl->m_bExited; };
    if (pTimeout == nullptr) m_pImpl->m_Exited.wait(lock, exited);
    else if (!m_pImpl->m_Exited.wait_for(lock, *pTimeout, exited)) return false;
    // The body is done; only the return of the thread function remains.
    if (m_pImpl->m_Thread.joinable()) m_pImpl->m_Thread.join();
    return true;
}

bool CThread::IsRunning() const {
    std::lock_guard<std::mutex> guard(m_pImpl->m_Lock);
    return m_pImpl->m_bStarted && !m_pImpl->m_bExited;
}

bool CThread::WasStarted() const {
    std::lock_guard<std::mutex> guard(m_pImpl->m_Lock);
    return m_pImpl->m_bStarted;
}

const CExceptionHolder& CThread::GetException() const {
    return m_pImpl->m_Exception;
}

const std::string& CThread::GetName() const {
    return m_pImpl->m_Name;
}

uint32_t CThread::GetPriority() const {
    return m_pImpl->m_uPriority;
}

std::string GetCurrentThreadName() {
    const std::string* p = ThreadNames().Get();
    return p != nullptr ? *p : std::string();
}

}  // namespace common
