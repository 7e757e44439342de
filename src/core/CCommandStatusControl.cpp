/*
 * Implements the progress mapping and the status-line stack. Progress goes through atomics without
 * a lock, while every access to the status stack takes m_Lock.
 */
#include "core/CCommandStatusControl.h"

namespace common {

void CCommandStatusControl::SetProgressRange(double offset, double scale) noexcept {
    m_ProgressOffset.store(offset);
    m_ProgressScale.store(scale);
}

void CCommandStatusControl::SetProgress(double fraction) noexcept {
    double scaled = m_ProgressScale.load() * fraction;  // multiplication first, then the offset
    // For example, range (0.5, 0.25) and fraction 0.4 give 0.25 * 0.4 + 0.5 = 0.6.
    m_Progress.store(scaled + m_ProgressOffset.load());
}

void CCommandStatusControl::SetStatusText(const std::string& text) {
    std::lock_guard<std::mutex> guard(m_Lock);
    // On an empty stack the text becomes the first line instead of replacing the top.
    if (m_StatusLines.empty()) m_StatusLines.push_back(text);
    else m_StatusLines.back() = text;
}

std::string CCommandStatusControl::GetStatusText() const {
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_StatusLines.empty() ? std::string() : m_StatusLines.back();
}

void CCommandStatusControl::PushStatusText(const std::string& text) {
    std::lock_guard<std::mutex> guard(m_Lock);
    m_StatusLines.push_back(text);
}

void CCommandStatusControl::PopStatusText() {
    std::lock_guard<std::mutex> guard(m_Lock);
    // Popping an empty stack does nothing.
    if (!m_StatusLines.empty()) m_StatusLines.pop_back();
}

}  // namespace common
