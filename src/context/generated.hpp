#pragma once
// Builds the generated application context once at start-up.
#include <memory>

#include "framework/context.hpp"

namespace framework {
class Assets;
}

namespace run {

// The context from the configuration, the embedded asset provider and the
// command access table. Panics when a fixed value does not parse.
framework::Context inner(std::shared_ptr<framework::Assets> embedded_assets);

}  // namespace run
