// What the validator's tests share: the devkit, the context a test runs
// in, running programs with a time limit, the sandbox layouts, simulator
// sessions and the host contract they are judged by.
#pragma once

#include "devkit/validate/validate_checks.h"
#include "devkit/validate/validate_context.h"
#include "devkit/validate/validate_devkit.h"
#include "devkit/validate/validate_processes.h"
#include "devkit/validate/validate_sessions.h"
