// A minimal MCP server for benchmarks: answers every request line at once
// with an empty result under the request's numeric id.
#include <cstdio>
#include <cstring>
#include <string>

int main() {
  std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
  char* line = nullptr;
  size_t cap = 0;
  while (getline(&line, &cap, stdin) > 0) {
    const char* id = std::strstr(line, "\"id\":");
    if (!id) continue;
    id += 5;
    size_t n = std::strcspn(id, ",}");
    std::printf("{\"jsonrpc\":\"2.0\",\"id\":%.*s,\"result\":{}}\n", static_cast<int>(n), id);
    std::fflush(stdout);
  }
  return 0;
}
