#pragma once
// The stock WireGuard peers of the whole-system benchmark (wireguard-go and
// wg, run as black boxes) and the kernel forwarding each round switches on:
//   W  wireguard-go in c1 and in the exit, direct UDP over the bridge;
//   R  our client (c1's velmoservice) through the test relay's plain leg to
//      the exit's wireguard-go, entered in the backend as a peer of the
//      network with a secured value the test backend's code computes.
#include <string>

#include "E2eSystem.h"

namespace e2e::bench {

// The wireguard-go W and R run: VELMO_BENCH_WIREGUARD_GO names one; else the
// newer one scripts/fetch-modern-wireguard-go.sh unpacks under build/ when it
// is there; else the stock one on PATH.
struct StockBinary {
    std::string path;
    std::string origin;   // why this one
    std::string version;  // the first line of its --version ("" when it has none)
};
StockBinary chooseStockBinary();

// wireguard-go in c1 and the exit; the exit's device also serves R.
struct StockPair {
    pid_t c1 = -1, exit = -1;
    std::string exitPublic;  // the exit device's public key text
    bool up = false;
};
StockPair startStockPair(Lab& lab, const std::string& binary);

// Our client's view of the exit's wireguard-go: the peer entry's tunnel id
// and the virtual addresses on both ends.
struct PlainPeer {
    bool up = false;
    std::string why;        // when not up
    std::string address;    // the stock peer's virtual address (c1 dials it)
    std::string c1Address;  // c1's virtual address
};
// Enters the exit's wireguard-go in the backend (a restart of the backend on
// its edited state file), opens the relay's plain leg to it, gives it c1's
// key and waits (bounded) until c1's status lists it active.
PlainPeer enterPlainPeer(System& system, const StockPair& pair);

// W: c1's traffic for inet through c1's wireguard-go, the exit forwarding by
// the kernel (ip_forward=1, nft masquerade). Off undoes it; false when a step
// failed.
bool stockRouting(Lab& lab, bool on);
// R: the exit forwards what c1 sends the stock peer's virtual address to inet
// (nft DNAT and masquerade), and answers to c1 go back through wireguard-go.
bool plainRouting(Lab& lab, const PlainPeer& peer, bool on);

}  // namespace e2e::bench
