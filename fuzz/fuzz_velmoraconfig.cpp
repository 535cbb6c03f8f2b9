// The deployment configuration reader over arbitrary bytes: it must never crash, and
// after any read that opened the file the secrets it took hold only "0" characters.
#include "util/o1velmoraconfigmgr.h"

#include <QTemporaryFile>
#include <cstdint>
#include <cstdlib>

namespace {

void silence(QtMsgType, const QMessageLogContext &, const QString &) {}

bool wiped(const QString &secret)
{
    for (const QChar unit : secret)
        if (unit != QLatin1Char('0'))
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qInstallMessageHandler(silence);
    QTemporaryFile file;
    if (!file.open())
        return 0;
    file.write(reinterpret_cast<const char *>(data), qint64(size));
    file.close();
    O1VelmoraConfigMgr config;
    config.readVelmoraConfig(file.fileName());
    if (!wiped(config.adminPassword) || !wiped(config.keyVaultAppId) || !wiped(config.keyVaultAppKey))
        abort();
    for (const auto &entry : config.localGroupInfo)
        if (entry.domainAccountName.isEmpty() || entry.localGroup.isEmpty())
            abort();
    return 0;
}
