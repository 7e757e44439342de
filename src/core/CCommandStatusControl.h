// Progress and abort object shared by a long network command and the thread
// that started it.
//
// The owner (or any thread) may request an abort; a command checks for it
// before its first network call and after each polling round. Progress is
// reported as a fraction mapped into [offset, offset + scale] of an overall
// operation. Status lines form a stack whose top is the innermost activity.
//
// Thread-safety: designed for one working and one controlling thread. The
// flags and progress numbers are atomics (reads and writes are indivisible);
// the status stack has its own lock. Only copying a status line can throw.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace common {

class CCommandStatusControl {
public:
    CCommandStatusControl() = default;
    CCommandStatusControl(const CCommandStatusControl&) = delete;
    CCommandStatusControl& operator=(const CCommandStatusControl&) = delete;
    virtual ~CCommandStatusControl() = default;

    virtual void RequestAbort() noexcept { m_bAbortRequested.store(true); }
    virtual bool IsAbortRequested() const noexcept { return m_bAbortRequested.load(); }
    virtual void BeginNetworkWait() noexcept { m_bWaitingForNetwork.store(true); }
    virtual void EndNetworkWait() noexcept { m_bWaitingForNetwork.store(false); }
    virtual bool IsWaitingForNetwork() const noexcept { return m_bWaitingForNetwork.load(); }
    // Stores the mapping of later fractions; the current progress is kept.
    virtual void SetProgressRange(double offset, double scale) noexcept;
    // progress := scale * fraction + offset
    virtual void SetProgress(double fraction) noexcept;
    // -1.0 until the first SetProgress.
    virtual double GetProgress() const noexcept { return m_Progress.load(); }
    virtual void SetStatusText(const std::string& text);
    virtual std::string GetStatusText() const;
    virtual void PushStatusText(const std::string& text);
    virtual void PopStatusText();

private:
    std::atomic<bool> m_bAbortRequested{false};
    std::atomic<bool> m_bWaitingForNetwork{false};
    std::atomic<double> m_Progress{-1.0};
    std::atomic<double> m_ProgressOffset{0.0};
    std::atomic<double> m_ProgressScale{1.0};
    std::vector<std::string> m_StatusLines;
    mutable std::mutex m_Lock;
};

}  // namespace common
