// Runs poppler's command line tools (pdftotext, pdfinfo, pdftoppm) on the
// PDFs under test.
#pragma once

#include <string>
#include <vector>

// Runs the tool named by args[0] (looked up on PATH, no shell) and returns
// its standard output; a failure to start or a non-zero exit fails the test.
std::string run_tool(std::vector<std::string> args);
