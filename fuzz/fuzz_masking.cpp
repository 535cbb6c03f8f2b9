// Masking of logged bodies over arbitrary bytes: it must never crash, never leave a
// listed secret or a URL's query in what it logs, and never change the caller's bytes.
#include "util/o1util.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <cstdint>
#include <cstdlib>

namespace {

void silence(QtMsgType, const QMessageLogContext &, const QString &) {}

const QString kMask = QStringLiteral("#######");
const char *const kPrefixKeys[] = {"templateRegKey", "vmRegKey", "certThumbPrint", "certContentBase64"};
const char *const kFixedMaskKeys[] = {"authPassword", "domainPWD", "localAdminPWD", "certificateSecret",
                                      "certificateContent", "bprtToken", "authToken", "wvdRegistrationToken"};

// A URL with a scheme shows no more than its scheme, host and path.
bool urlQueryMasked(const QString &text)
{
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*://"));
    const qsizetype query = text.indexOf(QLatin1Char('?'));
    return query < 0 || !scheme.match(text).hasMatch() || text.mid(query + 1) == kMask;
}

// At any depth: fixed-mask keys read as the mask, registration keys and certificates as
// three characters at most, the files of audit events as the mask, URLs without query.
bool masked(const QJsonValue &value)
{
    if (value.isString())
        return urlQueryMasked(value.toString());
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
        if (object.contains(QLatin1String(key)) && object.value(QLatin1String(key)) != QJsonValue(kMask))
            return false;
    }
    for (const char *key : kPrefixKeys) {
        const QJsonValue prefix = object.value(QLatin1String(key));
        if (!prefix.isUndefined() && (!prefix.isString() || prefix.toString().size() > 3))
            return false;
    }
    for (const QJsonValue &event : object.value(QLatin1String("events")).toArray()) {
        const QString file = event.toObject().value(QLatin1String("filePath")).toString();
        if (!file.isEmpty() && file != kMask)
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
