// A value per thread, kept in a map from thread id to an owned value under
// one lock (no operating-system thread-local storage slot behind it).
//
// Each thread sees only its own value. Values are not freed when a thread
// ends: a thread that sets a value should Reset it before it ends, or a later
// thread given the same id would see it. Everything is freed with the object.
// Thread-safe.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace common {

template <typename T>
class CThreadLocalPtr {
public:
    CThreadLocalPtr() = default;
    CThreadLocalPtr(const CThreadLocalPtr&) = delete;
    CThreadLocalPtr& operator=(const CThreadLocalPtr&) = delete;

    // Replaces the calling thread's value (null removes it).
    void Set(std::unique_ptr<T> value) {
        std::unique_ptr<T> previous;  // freed outside the lock
        std::lock_guard<std::mutex> guard(m_Lock);
        auto it = m_Values.find(std::this_thread::get_id());
        if (it != m_Values.end()) {
            previous = std::move(it->second);
            if (value) it->second = std::move(value);
            else m_Values.erase(it);
        } else if (value) {
            m_Values.emplace(std::this_thread::get_id(), std::move(value));
        }
    }
    void Reset() { Set(nullptr); }

    // The calling thread's value, null when none. The pointer stays valid
    // until this thread replaces or resets its value.
    T* Get() const {
        std::lock_guard<std::mutex> guard(m_Lock);
        auto it = m_Values.find(std::this_thread::get_id());
        return it == m_Values.end() ? nullptr : it->second.get();
    }

    size_t Size() const {
        std::lock_guard<std::mutex> guard(m_Lock);
        return m_Values.size();
    }

private:
    mutable std::mutex m_Lock;
    std::map<std::thread::id, std::unique_ptr<T>> m_Values;
};

}  // namespace common
