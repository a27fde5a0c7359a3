#pragma once
// The one version parser of the harness: Node.js folder names, tool version
// lines and the version pins of repositories all go through it.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace local_harness {

struct Version {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  friend auto operator<=>(const Version&, const Version&) = default;
};

// "20.11.1"
std::string to_string(const Version& v);

// Reads "v20.11.1", "24", "22.1.0-nightly", "1.2.3+build": the text is
// trimmed, every leading "v" goes, only the first white-space-separated word
// counts and it ends at its first '+' or '-'. Up to three dot-separated parts
// are read (a missing minor or patch is 0, later parts are ignored); each
// must be a non-empty run of decimal digits that fits 64 bits. Anything else
// ("node", "20..1", "") has no version.
std::optional<Version> parsed_version(std::string_view text);

// The first run of text between Unicode white space ("" when there is none).
std::string_view first_word(std::string_view text);

}  // namespace local_harness
