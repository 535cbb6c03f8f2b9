#include "util/o1util.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>

namespace {

// Seven number signs, whatever the length of the value it hides.
const QString kFixedMask = QStringLiteral("#######");

// Logged by their first three characters: enough to tell keys and certificates apart.
const char *const kPrefixKeys[] = {"templateRegKey", "vmRegKey", "certThumbPrint", "certContentBase64"};
// Passwords, certificate material and bearer tokens: nothing of them is logged.
const char *const kFixedMaskKeys[] = {"authPassword",       "domainPWD", "localAdminPWD", "certificateSecret",
                                      "certificateContent", "bprtToken", "authToken",     "wvdRegistrationToken"};

QJsonObject maskObject(QJsonObject object);

bool isListedKey(const QString &key)
{
    for (const char *k : kPrefixKeys)
        if (key == QLatin1String(k))
            return true;
    for (const char *k : kFixedMaskKeys)
        if (key == QLatin1String(k))
            return true;
    return false;
}

bool startsWithUrlScheme(const QString &text)
{
    const qsizetype colon = text.indexOf(QLatin1String("://"));
    if (colon <= 0 || !text.at(0).isLetter() || text.at(0).unicode() > 0x7F)
        return false;
    for (qsizetype i = 1; i < colon; ++i) {
        const char16_t c = text.at(i).unicode();
        const bool schemeChar = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9')
                                || c == u'+' || c == u'.' || c == u'-';
        if (!schemeChar)
            return false;
    }
    return true;
}

// A signed or presigned URL carries its credential in the query: keep scheme, host and
// path, which is what a reader of the log needs, and hide the rest.
QString maskUrlQuery(const QString &text)
{
    const qsizetype query = text.indexOf(QLatin1Char('?'));
    if (query < 0 || !startsWithUrlScheme(text))
        return text;
    return text.left(query + 1) + kFixedMask;
}

QJsonValue maskValue(const QJsonValue &value);

QJsonArray maskArray(const QJsonArray &array)
{
    QJsonArray result;
    for (const QJsonValue &element : array)
        result.append(maskValue(element));
    return result;
}

QJsonValue maskValue(const QJsonValue &value)
{
    if (value.isObject())
        return maskObject(value.toObject());
    if (value.isArray())
        return maskArray(value.toArray());
    if (value.isString())
        return maskUrlQuery(value.toString());
    return value;
}

// Audit events name the files users touched: the paths are masked, and an event list that
// has paths is logged with the events that carry one.
void maskEvents(QJsonObject &object)
{
    const auto it = object.constFind(QLatin1String("events"));
    if (it == object.constEnd())
        return;
    QJsonArray masked;
    for (const QJsonValue &element : it.value().toArray()) {
        QJsonObject event = element.toObject();
        if (event.value(QLatin1String("filePath")).toString().isEmpty())
            continue;
        event.insert(QLatin1String("filePath"), kFixedMask);
        masked.append(event);
    }
    if (!masked.isEmpty())
        object.insert(QLatin1String("events"), masked);
}

// Secrets are looked for at every depth: a body nests them in "response", in objects of
// its own and in arrays.
QJsonObject maskObject(QJsonObject object)
{
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!isListedKey(it.key()))
            it.value() = maskValue(it.value());
    }
    for (const char *k : kPrefixKeys) {
        const QLatin1String key(k);
        if (object.contains(key))
            object.insert(key, O1AgentUtils::getKeyPrefix(object.value(key).toString()));
    }
    for (const char *k : kFixedMaskKeys) {
        const QLatin1String key(k);
        if (object.contains(key))
            object.insert(key, kFixedMask);
    }
    maskEvents(object);
    return object;
}

}  // namespace

QString O1AgentUtils::getKeyPrefix(const QString &key)
{
    return key.left(3);
}

QByteArray O1AgentUtils::obfuscatedJson(const QByteArray &jsonData)
{
    const QJsonObject root = QJsonDocument::fromJson(jsonData).object();
    // A reply is logged by its payload alone when it has one.
    const QJsonValue response = root.value(QLatin1String("response"));
    const QJsonObject working = response.isObject() && !response.toObject().isEmpty() ? response.toObject() : root;
    return QJsonDocument(maskObject(working)).toJson(QJsonDocument::Indented);
}

void O1AgentUtils::obfuscateNTraceSensitiveData(const QByteArray &jsonData)
{
    if (!QLoggingCategory::defaultCategory()->isDebugEnabled())
        return;
    qDebug() << "JSON data: " << obfuscatedJson(jsonData);
}
