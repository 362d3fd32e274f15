#pragma once
// Runs `f`, expects it to throw an `E`, and returns what() for comparison.
#include <exception>
#include <string>
#include <typeinfo>

#include <gtest/gtest.h>

namespace veskari::testing {

template <typename E, typename F>
std::string what_of(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "threw " << typeid(e).name() << " instead: " << e.what();
        return {};
    }
    ADD_FAILURE() << "threw nothing";
    return {};
}

}  // namespace veskari::testing
