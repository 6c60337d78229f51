// Parameterised cases from a table.
#pragma once

#include <string>

namespace test_cases {

// Names parameterised cases after the name member of their table entry.
struct CaseName {
    template <class Info>
    std::string operator()(const Info& info) const {
        return info.param.name;
    }
};

}  // namespace test_cases
