// Masking of logged bodies over arbitrary bytes: it must never crash, never leave a
// listed secret in what it logs, and never change the caller's bytes.
#include "util/o1util.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdint>
#include <cstdlib>

namespace {

void silence(QtMsgType, const QMessageLogContext &, const QString &) {}

const char *const kFixedMaskKeys[] = {"authPassword", "domainPWD", "localAdminPWD", "certificateSecret",
                                      "certificateContent", "bprtToken", "authToken", "wvdRegistrationToken"};

// Every value under a fixed-mask key, at any depth, reads as the mask.
bool masked(const QJsonValue &value)
{
    if (value.isArray()) {
        for (const QJsonValue &element : value.toArray())
            if (!masked(element))
                return false;
        return true;
    }
    if (!value.isObject())
        return true;
    const QJsonObject object = value.toObject();
    for (const char *key : kFixedMaskKeys) {
        if (object.contains(QLatin1String(key)) && object.value(QLatin1String(key)) != QJsonValue(QStringLiteral("#######")))
            return false;
    }
    for (auto it = object.begin(); it != object.end(); ++it)
        if (!masked(it.value()))
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool quiet = (qInstallMessageHandler(silence), true);
    Q_UNUSED(quiet)
    const QByteArray body(reinterpret_cast<const char *>(data), qsizetype(size));
    const QByteArray copy = body;
    const QByteArray logged = O1AgentUtils::obfuscatedJson(body);
    O1AgentUtils::obfuscateNTraceSensitiveData(body);
    if (body != copy)
        abort();
    const QJsonDocument document = QJsonDocument::fromJson(logged);
    if (!document.isObject() || !masked(document.object()))
        abort();
    return 0;
}
