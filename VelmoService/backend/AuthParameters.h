#pragma once
// The credential part of a "start" command: how this node proves itself to the
// backend, the network name and the identifiers that go with it. A plain value,
// copied into the engine's backend context and updated by the exchanges.

#include <cstdint>
#include <string>
#include <vector>

#include "SecretString.h"

struct authParameters {
    enum Kind : int32_t { Password = 0, Hash = 1, Url = 2 };

    int32_t kind = Password;
    std::string serverName;
    std::string hashRecordId;
    std::string password;               // secret
    std::vector<uint8_t> hashPassword;  // secret
    std::string dataId;
    std::string dataKey;  // secret
    bool urlRegenerate = false;

    authParameters() = default;
    authParameters(const authParameters& other) = default;
    authParameters(authParameters&& other) noexcept = default;
    authParameters& operator=(const authParameters& other);
    authParameters& operator=(authParameters&& other) noexcept;
    // Wipes the password, the hash and the data key.
    ~authParameters();

    bool operator==(const authParameters& other) const = default;

    void init(int32_t newKind, const std::string& recordId);

    static authParameters makePassword(const std::string& serverName, const std::string& password, bool urlRegenerate,
                                       const std::string& dataKey, const std::string& hashRecordId);
    static authParameters makeHash(const std::string& serverName, std::vector<uint8_t> hashPassword,
                                   bool urlRegenerate, const std::string& dataKey, std::string hashRecordId);
    static authParameters makeUrl(const std::string& dataId, const std::string& dataKey,
                                  const std::string& hashRecordId);

    void setHashFields(std::vector<uint8_t>&& hash, std::string&& recordId);
    // A known network name together with a held hash makes every later exchange
    // of the run authenticate by name and hash.
    void applyKindInvariant();
    void setNetworkName(const std::string& name);
    // The url data goes to the backend only until the backend has named its id.
    void setDataId(const std::string& id);
};

