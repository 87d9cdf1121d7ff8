#pragma once
// The two readers of a data answer side by side, for the tests and the fuzz
// target: the whole parsed value read by readNetworkData, and the answer read
// as the exchange reads it (its lists element by element). Each gives what
// the exchange would be left with: accepted or not, thrown or not, and every
// field the reading writes.

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "BackendClient.h"
#include "DataAnswer.h"

namespace network_data_reads {

inline auto fieldsOf(const peerRecord& r) {
    const peerData& d = r.data;
    return std::tie(r.peerName, r.peerId, r.live, d.isServer, d.publicKey, d.secured, d.osCode, d.isStopped, d.pinText,
                    d.pinSalt, d.pinHash);
}

inline bool sameRecord(const peerRecord& a, const peerRecord& b) { return fieldsOf(a) == fieldsOf(b); }

struct Read {
    bool accepted = false;    // past the checks, parsed
    bool overBounds = false;
    bool threw = false;       // the reading failed ("Data request cannot be made")
    std::string relayIp;
    uint16_t relayPort = 0;
    uint64_t relayToken = 0;
    std::vector<peerRecord> peers;
    peerRecord ownRecord;
    authParameters authParams;

    bool operator==(const Read& other) const {
        if (std::tie(accepted, overBounds, threw, relayIp, relayPort, relayToken) !=
                std::tie(other.accepted, other.overBounds, other.threw, other.relayIp, other.relayPort,
                         other.relayToken) ||
            !(authParams == other.authParams) || !sameRecord(ownRecord, other.ownRecord) ||
            peers.size() != other.peers.size())
            return false;
        for (size_t i = 0; i < peers.size(); ++i)
            if (!sameRecord(peers[i], other.peers[i])) return false;
        return true;
    }
};

// The context an exchange of each credential kind reads into; the url one has
// opened its url data, so a network name switches it to the hash kind.
inline dbRequestContext contextOfKind(int kind) {
    dbRequestContext context;
    if (kind == authParameters::Url) {
        context.authParams = authParameters::makeUrl("D1", "key", "");
        context.authParams.hashPassword = std::vector<uint8_t>(64, 1);
    } else if (kind == authParameters::Hash) {
        context.authParams = authParameters::makeHash("net", std::vector<uint8_t>(64, 2), true, "key", "");
    } else {
        context.authParams = authParameters::makePassword("net", "pw", true, "key", "");
    }
    return context;
}

inline Read finish(CBackendClient& client, dbRequestContext& context, Read read) {
    read.relayIp = client.relayIp;
    read.relayPort = client.relayPort;
    read.relayToken = client.relayToken;
    read.peers = std::move(client.peers);
    read.ownRecord = client.ownRecord;
    read.authParams = context.authParams;
    return read;
}

// Parsed whole, then read.
inline Read readWhole(const std::string& body, int kind) {
    Read read;
    dbRequestContext context = contextOfKind(kind);
    CBackendClient client("unused");
    const nlohmann::json value = parseBackendAnswer(body, kDataAnswerBounds, &read.overBounds);
    read.accepted = !value.is_discarded();
    if (read.accepted) {
        try {
            if (!value.is_object()) throw std::invalid_argument("response");
            client.readNetworkData(value, context);
        } catch (const std::exception&) {
            read.threw = true;
        }
    }
    return finish(client, context, std::move(read));
}

// As the exchange reads it.
inline Read readByElement(const std::string& body, int kind) {
    Read read;
    dbRequestContext context = contextOfKind(kind);
    CBackendClient client("unused");
    DataAnswer answer;
    read.accepted = checkBackendAnswer(body, kDataAnswerBounds, &read.overBounds) && answer.read(body);
    if (read.accepted) {
        try {
            if (!answer.value.is_object()) throw std::invalid_argument("response");
            client.readNetworkData(answer, context);
        } catch (const std::exception&) {
            read.threw = true;
        }
    }
    return finish(client, context, std::move(read));
}

}  // namespace network_data_reads
