#pragma once
// Test seams of the socket layer; the service never calls them.

namespace TaskProcessor::SocketTesting {

// While set, every batching socket's UDP_SEGMENT send fails with EIO, as on
// an older kernel whose device lacks checksum offload.
void refuseSegmentation(bool refuse);

}  // namespace TaskProcessor::SocketTesting
