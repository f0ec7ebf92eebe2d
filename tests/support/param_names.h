// Names of the cases of parameterized tests, as ctest and --gtest_filter
// show them. gtest takes letters, digits and underscores only.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

// `text` as a case name: each run of other characters becomes one '_', and
// none is left at either end.
inline std::string case_name(const std::string& text) {
    std::string out;
    for (const char ch : text) {
        if (std::isalnum(static_cast<unsigned char>(ch)) != 0) out += ch;
        else if (!out.empty() && out.back() != '_') out += '_';
    }
    while (!out.empty() && out.back() == '_') out.pop_back();
    return out;
}

// A name generator that names each case by what its PrintTo prints:
// INSTANTIATE_TEST_SUITE_P(Prefix, Suite, values, PrintedName()).
struct PrintedName {
    template <class T>
    std::string operator()(const ::testing::TestParamInfo<T>& p) const {
        const std::string name = case_name(::testing::PrintToString(p.param));
        return name.empty() ? "Case" + std::to_string(p.index) : name;
    }
};
