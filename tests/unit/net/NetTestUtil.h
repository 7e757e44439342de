// Small helpers of the network tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace korvotest {

// Runs fn, expecting an exception of type T whose text starts with prefix;
// returns the text ("" when the expectation failed).
template <typename T>
std::string ExpectThrowStartsWith(const std::function<void()>& fn, const std::string& prefix) {
    try {
        fn();
    } catch (const T& e) {
        std::string text = e.what();
        EXPECT_EQ(text.substr(0, prefix.size()), prefix) << "full text: " << text;
        return text;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected exception type, text: " << e.what();
        return "";
    }
    ADD_FAILURE() << "no exception, expected one starting with: " << prefix;
    return "";
}

}  // namespace korvotest
