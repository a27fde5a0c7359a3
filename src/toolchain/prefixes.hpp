#pragma once
// The prefixes of package-manager installs where Node.js and the agent tools
// live outside the user's home: Homebrew's Linux prefix
// ("/home/linuxbrew/.linuxbrew"), then "/usr/local". Each prefix contributes
// "{prefix}/bin" to the command search list and its fallbacks,
// "{prefix}/opt/node@24/bin/node", "{prefix}/opt/node/bin/node" and
// "{prefix}/bin/node" to the Node candidates, and "{prefix}/opt" to the keg
// scan, always in the table's order.
#include <filesystem>
#include <optional>
#include <vector>

namespace toolchain {

std::vector<std::filesystem::path> toolchain_prefixes();

// Replaces the table; nullopt restores the built-in one. For tests, which
// point it at folders of their own.
void set_toolchain_prefixes(std::optional<std::vector<std::filesystem::path>> prefixes);

// "{prefix}/bin" of every prefix, in order.
std::vector<std::filesystem::path> toolchain_bin_dirs();

}  // namespace toolchain
