/*
 * Runs a command line tool, failing the test on a non-zero exit.
 */
#include "support_poppler.h"

#include <gtest/gtest.h>

#include "support_process.h"

std::string run_tool(std::vector<std::string> args) {
    const ProgramRun run = run_program(args);
    EXPECT_EQ(run.exit_code, 0) << args[0] << ": " << run.err;
    return run.out;
}
