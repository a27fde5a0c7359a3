/*
 * Checks the output side of the bridge: how an event is turned into one line of JSON, and how a
 * LineWriter shared by several threads puts lines on a pipe. A reader thread drains the pipe while
 * the writers run, and the received text is then checked line by line.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "core/os.hpp"
#include "core/text.hpp"
#include "framework/bridge.hpp"

namespace {

TEST(BridgeOutput, EventLineIsTheCompactMessage) {
  // Quotes and a newline in the data must come out escaped, so the one raw newline is the line's
  // end.
  json::Value payload = json::obj({{"line", "a \"b\"\n"}, {"sequence", 3}, {"ratio", 0.5}});
  EXPECT_EQ(framework::bridge_event_line("local-harness:output:t\"1", payload),
            json::obj({{"event", "local-harness:output:t\"1"}, {"payload", payload}}).dump() + "\n");
}

TEST(BridgeOutput, LinesKeepTheirOrderAndNoneIsLost) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  core::UniqueFd read_end(fds[0]), write_end(fds[1]);
  std::string received;
  // Without a concurrent reader the pipe would fill and block the writers.
  std::thread reader([&] {
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(read_end.get(), buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<size_t>(got));
  });
  constexpr int kThreads = 4, kLines = 20000;
  {
    framework::LineWriter writer(write_end.get());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          std::string line = std::to_string(t) + " " + std::to_string(i) + "\n";
          // Now and then an answer, written at once after what was queued.
          if (i % 1000 == 999)
            writer.write_now(line);
          else
            writer.queue(line);
        }
      });
    for (auto& th : threads) th.join();
  }  // the writer's end writes what is left
  // Reading ends when the write end is closed; joining the reader before that would hang.
  write_end.reset();
  reader.join();
  std::vector<int> next(kThreads, 0);
  for (auto line : text::split(received, '\n')) {
    if (line.empty()) continue;
    auto words = text::split(line, ' ');
    ASSERT_EQ(words.size(), 2u) << line;
    int t = std::stoi(std::string(words[0])), i = std::stoi(std::string(words[1]));
    // Threads may interleave, but each one's numbers must rise without gaps from 0 to 19999.
    ASSERT_EQ(i, next[t]) << "thread " << t << " out of order";
    ++next[t];
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kLines));
}

}  // namespace
