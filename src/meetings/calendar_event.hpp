#pragma once
// One upcoming calendar entry, as the web interface hands it over and as it
// is answered back. Keys are snake_case.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_read.hpp"

namespace meeting_detection {

struct CalendarEvent {
  std::string id;
  std::string title;
  int64_t start_time_unix = 0;  // whole seconds since the epoch, UTC
  std::optional<std::string> meeting_url;
  std::vector<std::string> attendees;
};

// From an object (other keys ignored, a repeated key refused) or an array of
// the five values in order.
Result<CalendarEvent> read(const json::Value& v, json::Tag<CalendarEvent>);
// All five keys in order; an absent "meeting_url" is written as null.
json::Value to_json(const CalendarEvent& event);

}  // namespace meeting_detection
