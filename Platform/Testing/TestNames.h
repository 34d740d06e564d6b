// Names of parameterised test cases. Each case type has a PrintTo that names
// the case ("ReadWithNoRecord", "pro-pci"); CaseName turns that text into a
// test name, so names stay the same from run to run and say which case
// failed. Whole numbers name themselves.
//
//   void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }
//   INSTANTIATE_TEST_SUITE_P(Cases, ReadTest, ::testing::Values(...), plat::testing::CaseName());
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <type_traits>

namespace plat::testing {

// Letters and digits stay; every run of other characters becomes one '_',
// none at either end.
std::string TestNameFrom(std::string_view printed);

struct CaseName {
    template <class Param>
    std::string operator()(const ::testing::TestParamInfo<Param>& info) const
    {
        if constexpr (std::is_integral_v<Param>) {
            return std::to_string(+info.param);
        } else {
            std::string name = TestNameFrom(::testing::PrintToString(info.param));
            return name.empty() ? std::to_string(info.index) : name;
        }
    }
};

} // namespace plat::testing
