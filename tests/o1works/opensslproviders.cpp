/*
 * Loads OpenSSL's legacy and default providers from the build's module directory on the first
 * load() call, and keeps that result for the rest of the process.
 */
#include "opensslproviders.h"

#include <openssl/provider.h>

namespace {

// Unloaded when the process ends, as the agent does at shut-down.
struct LoadedProviders {
    LoadedProviders()
    {
        const QByteArray dir = OpenSslProviders::modulesDir().toLocal8Bit();
        if (OSSL_PROVIDER_set_default_search_path(nullptr, dir.constData()) == 1) {
            legacy = OSSL_PROVIDER_load(nullptr, "legacy");
            // Loading a provider by hand stops OpenSSL from adding the default one itself, so it
            // is loaded explicitly.
            standard = OSSL_PROVIDER_load(nullptr, "default");
        }
    }
    ~LoadedProviders()
    {
        if (standard)
            OSSL_PROVIDER_unload(standard);
        if (legacy)
            OSSL_PROVIDER_unload(legacy);
    }
    OSSL_PROVIDER *legacy = nullptr;
    OSSL_PROVIDER *standard = nullptr;
};

}  // namespace

bool OpenSslProviders::load()
{
    static const LoadedProviders providers;
    return providers.legacy && providers.standard;
}

QString OpenSslProviders::modulesDir()
{
    return QStringLiteral(VELMORA_OPENSSL_MODULESDIR);
}
