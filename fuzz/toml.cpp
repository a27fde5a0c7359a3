// TOML (other tools' configuration files, read by the user MCP catalog) into
// the JSON data model.
#include "brokers/toml_json.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = toml_json::parse(fuzz::text(data, size));
  if (!v) return 0;
  // Whatever it reads is JSON the rest of the program can write and read.
  auto again = json::parse(v->dump());
  FUZZ_CHECK(again);
  FUZZ_CHECK(again->dump() == v->dump());
  return 0;
}
