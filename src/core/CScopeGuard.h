// Runs a clean-up function on every way out of a block unless dismissed.
#pragma once

#include <utility>

namespace common {

template <typename F>
class CScopeGuard {
public:
    explicit CScopeGuard(F f) noexcept : m_F(std::move(f)) {}
    CScopeGuard(const CScopeGuard&) = delete;
    CScopeGuard& operator=(const CScopeGuard&) = delete;
    ~CScopeGuard() {
        if (m_bActive) {
            try {
                m_F();
            } catch (...) {
            }
        }
    }
    void Dismiss() noexcept { m_bActive = false; }

private:
    F m_F;
    bool m_bActive = true;
};

}  // namespace common
