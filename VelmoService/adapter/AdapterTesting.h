#pragma once
// Test seam of the TUN adapter; the service never sets it.

namespace AdapterTesting {

// While set, a Start's TUNSETOFFLOAD is refused as by a kernel without the
// offloads, so the device is made again without them.
void refuseOffloads(bool refuse);
bool offloadsRefused();

}  // namespace AdapterTesting
