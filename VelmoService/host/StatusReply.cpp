/*
 * Builds the "status" reply in two steps. statusCommand takes a snapshot: from the run's status
 * copy when the wrapper has one (snapshotOfRun, with per-peer nodes and the credential echo),
 * otherwise from the wrapper's own state, type and message. writeStatusJson then writes that
 * snapshot as one JSON object with nested objects for apiError, auth and each node. Every engine
 * state goes through reportedState, which also logs it through the wrapper.
 */
#include "StatusReply.h"

#include <set>

#include "BackendRecords.h"
#include "EngineWrapper.h"
#include "JsonText.h"

namespace {

// The ids of one of the run's two peer maps.
template <typename Map>
void collectPeerIds(const Map& map, std::set<uint32_t>& ids) {
    for (const auto& entry : map) ids.insert(entry.first);
}

// Negative times, which cannot be shown as unsigned, become 0.
uint64_t unsignedTime(int64_t t) { return t < 0 ? 0 : static_cast<uint64_t>(t); }

statusSnapshot snapshotOfRun(const EngineStatusInfo& info) {
    statusSnapshot status;
    status.current = reportedState(info.statusCode);
    // The run's role as the reply's node type: 2 for a server, 1 for a client, named by
    // nodeTypeName.
    status.nodeType = info.isServer ? 2 : 1;
    status.apiError = LastApiError::report();  // reported once per run
    status.wasRunning = info.wasRunning;
    status.lastError = info.statusMessage;
    const auto& params = info.backendContext.authParams;
    status.auth.serverName = params.serverName;
    status.auth.hashRecordId = params.hashRecordId;
    status.auth.dataId = params.dataId;
    // The hash the run computed or received, which a later "hash" start sends back.
    status.auth.hashPassword = base64Encode(info.backendContext.ownRecord.data.pinHash);

    // A std::set merges the keys of both maps without duplicates and in ascending order, so a peer
    // with no session, or a session with no peer entry, still gets exactly one node.
    std::set<uint32_t> ids;
    collectPeerIds(info.peers, ids);
    collectPeerIds(info.peerSessions, ids);
    for (uint32_t id : ids) {
        nodeStatus node;
        node.id = id;
        // With a peer entry the node's id becomes the peer's tunnelId; the map key remains only
        // for a node known from its session alone.
        if (auto it = info.peers.find(id); it != info.peers.end()) {
            const auto& peer = it->second;
            node.id = peer.tunnelId;
            node.name = peer.name;
            node.isServer = peer.server;
            node.stopped = peer.stopped;
            node.os = peer.os;
            // A node without a peer entry keeps the default active = true.
            node.active = peer.live && peer.secured;
        }
        // A session entry holding a null pointer is treated like no entry: the counters stay 0.
        if (auto it = info.peerSessions.find(id); it != info.peerSessions.end() && it->second) {
            const auto& session = *it->second;
            node.upClean = session.upClean;
            node.upRaw = session.upRaw;
            node.downClean = session.downClean;
            node.downRaw = session.downRaw;
            node.packetsWithoutAck = session.packetsWithoutAck;
            node.connectTime = unsignedTime(session.connectTime);
            node.lastUpActivityTime = unsignedTime(session.lastUpActivityTime);
            node.lastDownActivityTime = unsignedTime(session.lastDownActivityTime);
        }
        status.nodes.push_back(std::move(node));
    }
    return status;
}

// Keys are written in alphabetical order, as in writeStatusJson.
void writeNodeJson(std::string& out, const nodeStatus& node) {
    JsonText::ObjectWriter object(out);
    object.boolean("active", node.active);
    object.number("connectTime", node.connectTime);
    object.number("downClean", node.downClean);
    object.number("downRaw", node.downRaw);
    object.number("id", node.id);
    object.boolean("isServer", node.isServer);
    object.number("lastDownActivityTime", node.lastDownActivityTime);
    object.number("lastUpActivityTime", node.lastUpActivityTime);
    object.text("name", node.name);
    object.text("os", osName(node.os));
    object.number("packetsWithoutAck", node.packetsWithoutAck);
    object.boolean("stopped", node.stopped);
    object.number("upClean", node.upClean);
    object.number("upRaw", node.upRaw);
    object.close();
}

}  // namespace

// Engine codes 2 and 3 swap places: engine 2 becomes kReportedStopping (3, "stopping") and engine
// 3 becomes kReportedConnecting (2, "connecting"); any code outside 0 to 3 becomes kReportedError.
int32_t reportedState(int32_t engineState) {
    CEngineWrapper::Instance().LogState(engineState);
    switch (engineState) {
    case 0: return kReportedStop;
    case 1: return kReportedRun;
    case 2: return kReportedStopping;
    case 3: return kReportedConnecting;
    default: return kReportedError;
    }
}

const char* reportedStateName(int32_t state) {
    static const char* const names[] = {"stop", "run", "connecting", "stopping", "error"};
    // The table follows the kReported values, so any out-of-range state reads as "error".
    return state >= 0 && state <= 4 ? names[state] : "error";
}

const char* nodeTypeName(int32_t nodeType) {
    return nodeType == 1 ? "client" : nodeType == 2 ? "server" : "none";
}

const char* osName(int32_t os) {
    static const char* const names[] = {"linux", "windows", "android", "ios"};
    return os >= 0 && os <= 3 ? names[os] : "unknown";
}

statusSnapshot statusCommand() {
    CEngineWrapper& wrapper = CEngineWrapper::Instance();
    // Only with no status copy does the reply fall back to the wrapper's own fields, with no nodes
    // and an empty auth.
    if (auto copy = wrapper.GetStatusInfo()) return snapshotOfRun(*copy);
    statusSnapshot status;
    status.current = reportedState(wrapper.EngineState());
    const int32_t type = wrapper.NodeType();
    // Any type other than 1 or 2 becomes 0, written as "none".
    status.nodeType = type == 1 || type == 2 ? type : 0;
    status.lastError = wrapper.Message();
    status.apiError = LastApiError::current();  // its code stays: no run reports it
    return status;
}

void writeStatusJson(std::string& out, const statusSnapshot& status) {
    using namespace JsonText;
    ObjectWriter reply(out);
    // apiError is left out entirely when no failed call is recorded (code 0).
    if (status.apiError.code != 0) {
        ObjectWriter apiError(reply.key("apiError"));
        apiError.text("call", status.apiError.call);
        apiError.signedNumber("code", status.apiError.code);
        apiError.text("text", status.apiError.text);
        apiError.close();
    }
    // auth is always written, with empty texts when there is no run.
    ObjectWriter auth(reply.key("auth"));
    auth.text("dataId", status.auth.dataId);
    auth.text("hashPassword", status.auth.hashPassword);
    auth.text("hashRecordId", status.auth.hashRecordId);
    auth.text("serverName", status.auth.serverName);
    auth.close();
    reply.text("current", reportedStateName(status.current));
    reply.text("lastError", status.lastError);
    reply.text("nodeType", nodeTypeName(status.nodeType));
    if (!status.nodes.empty()) {
        // The array is written by hand: each node object goes straight into out, with commas only
        // between nodes.
        reply.key("nodes") += '[';
        bool first = true;
        for (const auto& node : status.nodes) {
            if (!first) out += ',';
            first = false;
            writeNodeJson(out, node);
        }
        out += ']';
    }
    reply.boolean("wasRunning", status.wasRunning);
    reply.close();
}
