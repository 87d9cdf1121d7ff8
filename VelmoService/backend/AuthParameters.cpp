#include "AuthParameters.h"

#include <string.h>

#include "BackendRecords.h"

void wipeSecret(std::string& text) {
    // The whole buffer, so a shorter value that replaced a longer one leaves nothing behind.
    if (text.capacity() > 0) explicit_bzero(text.data(), text.capacity());
    text.clear();
}

void wipeSecret(std::vector<uint8_t>& bytes) {
    if (bytes.capacity() > 0) explicit_bzero(bytes.data(), bytes.capacity());
    bytes.clear();
}

authParameters& authParameters::operator=(const authParameters& other) {
    if (this != &other) {
        authParameters copy(other);
        *this = std::move(copy);
    }
    return *this;
}

authParameters& authParameters::operator=(authParameters&& other) noexcept {
    if (this != &other) {
        wipeSecret(password);
        wipeSecret(hashPassword);
        wipeSecret(dataKey);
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
    wipeSecret(password);
    wipeSecret(hashPassword);
    wipeSecret(dataKey);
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
    if (urlRegenerate) a.dataKey = dataKey;
    return a;
}

authParameters authParameters::makeHash(const std::string& serverName, std::vector<uint8_t> hashPassword,
                                        bool urlRegenerate, const std::string& dataKey, std::string hashRecordId) {
    authParameters a;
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
    wipeSecret(hashPassword);
    hashPassword = std::move(hash);
    hashRecordId = std::move(recordId);
}

void authParameters::applyKindInvariant() {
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

std::vector<uint8_t> base64DecodeString(const std::string& text) { return base64Decode(text.data(), text.size()); }
