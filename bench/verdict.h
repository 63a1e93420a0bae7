#pragma once
// One line per goal, in the same form for every benchmark, so that scripts/run-bench.sh can gather
// them all into its closing summary:
//   verdict <bench>: <what> <figure><unit> (goal <op> <goal><unit>): met|missed
#include <cstdio>
#include <string_view>

namespace bench {

// op is "<=", "<", ">=" or ">". A figure that could not be measured (not a number) is missed.
inline bool verdict(const char* benchName, const char* what, double figure, std::string_view op, double goal,
                    const char* unit = "x", int decimals = 2)
{
    bool met = false;
    if (op == "<=")
        met = figure <= goal;
    else if (op == "<")
        met = figure < goal;
    else if (op == ">=")
        met = figure >= goal;
    else if (op == ">")
        met = figure > goal;
    std::printf("verdict %s: %s %.*f%s (goal %.*s %.*f%s): %s\n", benchName, what, decimals, figure, unit,
                static_cast<int>(op.size()), op.data(), decimals, goal, unit, met ? "met" : "missed");
    std::fflush(stdout);
    return met;
}

}  // namespace bench
