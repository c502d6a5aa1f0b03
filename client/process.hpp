#pragma once

#include <string>
#include <vector>

// What the process sets up before anything else, for the system it runs on.
void prepareProcess();

// The command line in UTF-8, the program name first.
std::vector<std::string> programArguments(int argc, char* argv[]);
