// Where the rest of the devkit lies: beside the validator's own executable.
#pragma once

#include <string>

namespace validate {

// The devkit this validator belongs to, found beside its own executable:
// installed (PREFIX/bin/tessiva-validate) or in the build folder
// (BUILD/devkit/validate/tessiva-validate). No path is built in, so a copied
// or installed devkit runs wherever it lies.
struct Devkit {
    std::string simulator;     // tessiva-sim
    std::string probe;         // tessiva-validate-probe
    std::string make_sandbox;  // the sandbox commands
    std::string sandbox_run;
    std::string standins;  // the folder of the renderer stand-ins
};
const Devkit& devkit();
// Empty when every part of the devkit is there, else what is missing.
std::string devkit_missing();

}  // namespace validate
