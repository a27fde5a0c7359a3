/*
 * Passes the arguments unchanged to reaper_main, whose result becomes the exit status.
 */
#include "reaper/reaper.hpp"

int main(int argc, char** argv) { return reaper::reaper_main(argc, argv); }
