#pragma once
// Test seam of ThreadStart; the service never sets it.

namespace ThreadTesting {

// The next `count` threads of `site` cannot be made: ThreadStart::make throws
// as std::thread does without room for a thread. 0 lifts the refusal.
void refuse(const char* site, int count);

}  // namespace ThreadTesting
