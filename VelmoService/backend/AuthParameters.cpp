/*
 * Holds one set of start-command credentials and keeps its three secret fields (password, hash,
 * data key) from outliving their use: both assignments and the destructor wipe them. The factories
 * start from a blank value through init. Callers build a value with makePassword, makeHash or
 * makeUrl, and later exchanges adjust it through setNetworkName, setHashFields and setDataId.
 */
#include "AuthParameters.h"

using Secret::wipe;

authParameters& authParameters::operator=(const authParameters& other) {
    if (this != &other) {
        // Copy-then-move reuses the move assignment, so the old secrets are wiped on this path
        // too.
        authParameters copy(other);
        *this = std::move(copy);
    }
    return *this;
}

authParameters& authParameters::operator=(authParameters&& other) noexcept {
    if (this != &other) {
        // Wiped first so the replaced secrets do not survive in the buffers that the assignments
        // below release.
        wipe(password);
        wipe(hashPassword);
        wipe(dataKey);
        kind = other.kind;
        serverName = std::move(other.serverName);
        hashRecordId = std::move(other.hashRecordId);
        password = std::move(other.password);
        hashPassword = std::move(other.hashPassword);
        dataId = std::move(other.dataId);
        dataKey = std::move(other.dataKey);
        urlRegenerate = other.urlRegenerate;
    }
    return *this;
}

authParameters::~authParameters() {
    wipe(password);
    wipe(hashPassword);
    wipe(dataKey);
}

void authParameters::init(int32_t newKind, const std::string& recordId) {
    *this = authParameters();
    kind = newKind;
    hashRecordId = recordId;
}

authParameters authParameters::makePassword(const std::string& serverName, const std::string& password,
                                            bool urlRegenerate, const std::string& dataKey,
                                            const std::string& hashRecordId) {
    authParameters a;
    a.init(Password, hashRecordId);
    a.serverName = serverName;
    a.password = password;
    a.urlRegenerate = urlRegenerate;
    // The data key is kept only when a url regeneration is asked for; otherwise it stays empty.
    if (urlRegenerate) a.dataKey = dataKey;
    return a;
}

authParameters authParameters::makeHash(const std::string& serverName, std::vector<uint8_t> hashPassword,
                                        bool urlRegenerate, const std::string& dataKey, std::string hashRecordId) {
    authParameters a;
    // The record id is set by setHashFields below, so init gets an empty one.
    a.init(Hash, {});
    a.serverName = serverName;
    a.setHashFields(std::move(hashPassword), std::move(hashRecordId));
    a.urlRegenerate = urlRegenerate;
    if (urlRegenerate) a.dataKey = dataKey;
    return a;
}

authParameters authParameters::makeUrl(const std::string& dataId, const std::string& dataKey,
                                       const std::string& hashRecordId) {
    authParameters a;
    a.init(Url, hashRecordId);
    a.dataId = dataId;
    a.dataKey = dataKey;
    return a;
}

void authParameters::setHashFields(std::vector<uint8_t>&& hash, std::string&& recordId) {
    wipe(hashPassword);
    hashPassword = std::move(hash);
    hashRecordId = std::move(recordId);
}

void authParameters::applyKindInvariant() {
    // This only ever switches to Hash, never back: clearing either field later leaves the kind as
    // it was.
    if (!serverName.empty() && !hashPassword.empty()) kind = Hash;
}

void authParameters::setNetworkName(const std::string& name) {
    serverName = name;
    applyKindInvariant();
}

void authParameters::setDataId(const std::string& id) {
    dataId = id;
    urlRegenerate = false;
}
