// The peer set of the last backend result and the engine's peer-session map:
// which peers keep a session, and the hand-off of relay WireGuard datagrams to
// the session of their tunnel id.

#include "Log.h"
#include "TrafficProcessor.h"

bool CTrafficProcessor::setPeers(PeerMap peers) {
    auto tp = processor();
    if (!tp) return false;
    tp->PostAsync([weak = weak_from_this(), peers = std::move(peers)] {
        if (auto self = weak.lock()) self->replacePeerSessions(peers);
    });
    return true;
}

bool CTrafficProcessor::replacePeerSessions(PeerMap peers) {
    assertWorker();
    status.peers = peers;
    // A peer that is not secured or not live keeps no session. Sessions of the
    // peers that stay are brought in line, and new ones made, by the tunnel
    // code of the peer sessions.
    PeerSessionMap leftover = peerSessions;
    for (const auto& [id, peer] : peers) {
        if (peer.secured && peer.live) leftover.erase(id);
    }
    for (const auto& [id, session] : leftover) {
        closePeerSession(session);
        peerSessions.erase(id);
    }
    return true;
}

void CTrafficProcessor::closePeerSession(const std::shared_ptr<peerSessionInformation>& session) {
    assertWorker();
    std::shared_ptr<TaskProcessor::CTaskProcessor::CTimer> timer = std::move(session->tickTimer);
    session->tickTimer.reset();
    if (timer) {
        CLogLine(log, kLogContextEngine).Write(2, "Connection closed with ") << session->peer.name;
        timer->CloseTimer();
    }
}

bool CTrafficProcessor::receivePeerDatagram(const std::shared_ptr<peerSessionInformation>& session, uint8_t* data,
                                            size_t length) {
    assertWorker();
    (void)data;
    session->downRaw += length;
    return true;
}
