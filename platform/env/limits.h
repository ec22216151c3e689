// The cores the process may run on, its descriptor limit (checked at
// start-up against what the executor may need), and the allocator's
// settings for a process of many threads.
#pragma once

#include <cstdint>
#include <string>

namespace kuvra::platform::env {

// The cores this process may run on: its CPU affinity mask (what a cpuset
// or `taskset` leaves it), else the machine's count; at least 1. Pools of
// threads that compute are sized from this.
int Cores();

// Descriptors a process needs whose executor runs max_threads transfers at
// once: one socket per running transfer at worst, plus 256 for listeners,
// temporary files and the rest.
int64_t DescriptorsNeeded(int max_threads);

// Raises the soft RLIMIT_NOFILE toward needed (up to the hard limit).
// Answers an empty text when the limit suffices (raised or not), else a
// warning to log that says how far it falls short. Never fails.
std::string EnsureDescriptorLimit(int64_t needed);

// The allocator's arenas at most. The C library's default (8 per core, up
// to 120 arenas here) lets the hundreds of transfer threads, each of which
// sticks to one arena, keep freed memory that no other thread reuses: a
// 1 GiB GET held twice its live bytes that way.
inline constexpr int kMallocArenas = 4;
// Blocks of this size or more are mapped on their own and given back to the
// system when freed (the decoder's rings, the encoder's batches and
// window); the C library would otherwise raise its threshold up to 32 MiB
// after the first such block is freed and keep them in an arena.
inline constexpr size_t kMallocMmapThreshold = size_t{1} << 20;

// Sets the allocator's arena bound and mapping threshold above. Call it at
// start-up, before the process makes threads. Answers an empty text, or a
// warning to log when the allocator refused a setting. Never fails.
std::string ConfigureAllocator();

}  // namespace kuvra::platform::env
