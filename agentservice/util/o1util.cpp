#include "util/o1util.h"

#include "o1log.h"
#include "rolecollector.h"
#include "systeminfocollector.h"
#include "vplat/com.h"
#include "vplat/credentialstore.h"
#include "vplat/directoryservices.h"
#include "vplat/host.h"
#include "vplat/childprograms.h"
#include "vplat/codes.h"
#include "vplat/errors.h"
#include "vplat/files.h"
#include "vplat/osfacts.h"
#include "vplat/registry.h"
#include "vplat/wmi.h"

#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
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

namespace {

// A fact read over a collector of its own, on a thread in COM's apartment model (a thread
// already in the other model keeps it, and WMI works there too).
template <typename Reading>
auto readSystemFact(Reading reading)
{
    vplat::comInitialize(vplat::ComModel::ApartmentThreaded);
    SystemInfoCollector collector;
    collector.initialize();
    return reading(collector);
}

// The keys whose presence means that Windows waits for a restart, and the one that says
// packages will be installed during it.
const char *const kRebootPendingKeys[] = {
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WindowsUpdate\\Auto Update\\RebootRequired",
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Component Based Servicing\\RebootPending",
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WindowsUpdate\\Auto Update\\PostRebootReporting",
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Component Based Servicing\\RebootInProgress",
};
const char *const kPackagesPendingKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Component Based Servicing\\PackagesPending";

}  // namespace

bool O1AgentUtils::readJsonFile(const QString filePath, QJsonArray &array)
{
    qDebug() << "O1AgentUtils::readJsonFile";
    logDebug(0) << filePath;
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        qDebug() << "Could not open to read Json" << filePath;
        return false;
    }
    const QByteArray content = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return false;
    file.close();
    return parseJsonArray(content, filePath, array);
}

bool O1AgentUtils::parseJsonArray(const QByteArray &content, const QString &filePath, QJsonArray &array,
                                  QString *errorText)
{
    const auto fail = [errorText](const QString &text) {
        if (errorText)
            *errorText = text;
        return false;
    };
    logDebug(0) << "length of the content: " << content.size();
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(content, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return fail(filePath + QStringLiteral(" is no JSON: ") + parseError.errorString());
    // A script that writes one result writes it as a bare object: it counts as one more element.
    if (document.isObject()) {
        logDebug(0) << "Doc contains Json object";
        array.append(document.object());
        return true;
    }
    if (!document.isArray())
        return fail(filePath + QStringLiteral(" holds no JSON array or object"));
    logDebug(0) << "Doc contains Json Array";
    array = document.array();
    return true;
}

QString O1AgentUtils::getBiosGUID()
{
    const QString guid = readSystemFact([](SystemInfoCollector &collector) { return collector.getBiosGUID(); });
    logDebug(0) << "BIOS GUID is : " << guid;
    return guid;
}

QString O1AgentUtils::getOSDescription()
{
    const QString caption =
        readSystemFact([](SystemInfoCollector &collector) { return collector.getOSDescription(); });
    logDebug(0) << "OS Description is : " << caption;
    return caption;
}

QString O1AgentUtils::getWindowsVer()
{
    const QString version = readSystemFact([](SystemInfoCollector &collector) { return collector.getWindowsVer(); });
    logDebug(0) << "OS Version is : " << version;
    return version;
}

qint64 O1AgentUtils::getLastBootUpTime()
{
    return readSystemFact([](SystemInfoCollector &collector) { return collector.getWindowsLastBootupTime(); });
}

void O1AgentUtils::getGpuDriverVersion(QString &driverVersion, QString &gpuName, int &gpuCount)
{
    readSystemFact([&](SystemInfoCollector &collector) {
        collector.getGpuDriverVersion(driverVersion, gpuName, gpuCount);
        return 0;
    });
}

bool registryKeyExists(const QString &subKey)
{
    vplat::Registry registry = vplat::Host::instance().registry();
    vplat::RegKey key;
    if (registry.openKey(vplat::RegRoot::LocalMachine, subKey, vplat::KeyAllAccess, &key) != vplat::ErrorSuccess)
        return false;
    registry.closeKey(key);
    return true;
}

QString getRebootPendingStatus()
{
    for (const char *key : kRebootPendingKeys) {
        if (registryKeyExists(QLatin1String(key)))
            return registryKeyExists(QLatin1String(kPackagesPendingKey)) ? QStringLiteral("REBOOT_PENDING_WITH_INSTALL")
                                                                          : QStringLiteral("REBOOT_PENDING");
    }
    return QStringLiteral("REBOOT_NOT_PENDING");
}

QString remoteAssistanceStatusText(int status)
{
    switch (status) {
    case 1:
        return QStringLiteral("AllOK");
    case 2:
        return QStringLiteral("NotInstalled");
    case 3:
        return QStringLiteral("GpoDisabled");
    case 4:
        return QStringLiteral("FeatureDisabled");
    default:
        return QStringLiteral("Invalid");
    }
}

namespace {

// The system's programs start from the system folder, never from a folder that comes
// first in a search path.
bool startDetachedCommand(const QString &program, const QStringList &arguments)
{
    return vplat::Host::instance().programs().startDetached(
        vplat::Host::instance().files().systemFolder() + QLatin1Char('\\') + program, arguments);
}

bool shutdownCommand(const QString &kind)
{
    if (startDetachedCommand(QStringLiteral("shutdown.exe"),
                             {kind, QStringLiteral("-f"), QStringLiteral("-t"), QStringLiteral("00")})) {
        qWarning() << "Shutdown command has been started.";
        return true;
    }
    qWarning() << "Failed to start the shutdown command";
    return false;
}

}  // namespace

bool O1AgentUtils::findIfMultiuserOS()
{
    if (vplat::Host::instance().os().isWorkstation())
        return false;
    logDebug(0) << "This is server version, find if it supports RDSH role";
    vplat::comInitialize(vplat::ComModel::ApartmentThreaded);
    RoleCollector collector;
    collector.initialize();
    const bool present = collector.termServerRolePresent;
    logDebug(0) << "RDSH role is : " << (present ? "Present" : "Absent");
    return present;
}

bool O1AgentUtils::o1ReleaseIp()
{
    if (startDetachedCommand(QStringLiteral("ipconfig.exe"), {QStringLiteral("/release")})) {
        qWarning() << "ipconfig command has been started.";
        return true;
    }
    qWarning() << "Failed to start the ipconfig command";
    return false;
}

bool O1AgentUtils::o1RestartCommand()
{
    return shutdownCommand(QStringLiteral("-r"));
}

bool O1AgentUtils::o1ShutdownCommand()
{
    return shutdownCommand(QStringLiteral("-s"));
}
