#pragma once

#include <QString>

// OpenSSL's "legacy" provider (RC4-40, single DES, MD4) beside the "default" one, loaded
// once per test process as the agent loads them at start.
class OpenSslProviders {
public:
    static bool load();
    static QString modulesDir();
};
