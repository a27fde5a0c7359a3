/*
 * Hands the program's arguments to shell::process_entry and returns its result.
 */
#include "shell/entry.hpp"

int main(int argc, char** argv) { return shell::process_entry(argc, argv); }
