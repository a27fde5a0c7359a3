/*
 * Hands the process's arguments to the launcher and answers with its exit status.
 */
#include "sandbox/launcher.hpp"

int main(int argc, char** argv) { return sandbox::launcher_main(argc, argv); }
