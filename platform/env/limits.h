// The process's descriptor limit, checked against what the executor may
// need at start-up.
#pragma once

#include <cstdint>
#include <string>

namespace kuvra::platform::env {

// Descriptors a process needs whose executor runs max_threads transfers at
// once: one socket per running transfer at worst, plus 256 for listeners,
// temporary files and the rest.
int64_t DescriptorsNeeded(int max_threads);

// Raises the soft RLIMIT_NOFILE toward needed (up to the hard limit).
// Answers an empty text when the limit suffices (raised or not), else a
// warning to log that says how far it falls short. Never fails.
std::string EnsureDescriptorLimit(int64_t needed);

}  // namespace kuvra::platform::env
