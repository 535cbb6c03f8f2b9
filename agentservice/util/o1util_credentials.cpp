// The credential-manager entries of O1AgentUtils and the domain account from a key vault.
#include "util/o1util.h"

#include "o1log.h"
#include "o1security.h"
#include "o1settingsstore.h"
#include "o1storedfile.h"
#include "scriptmanager/vlscriptmanager.h"
#include "util/o1path.h"

#include "vplat/codes.h"
#include "vplat/credentialstore.h"
#include "vplat/errors.h"
#include "vplat/files.h"
#include "vplat/host.h"
#include "vplat/timescale.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QStringEncoder>
#include <QThread>
#include <QTimer>
#include <QtDebug>

#include <openssl/crypto.h>

#include <atomic>
#include <cstring>
#include <iterator>
#include <utility>

namespace {

// The credential manager's working buffers: a user name must fit with its zero, a secret
// is copied into a buffer of this many units.
constexpr qsizetype CredUserNameUnits = 512;
constexpr qsizetype CredSecretUnits = 2560;
// The key-vault script gets this long to give the account.
constexpr int KeyVaultScriptWaitMs = 300000;

const QString kKeyVaultScript = QStringLiteral("VLKeyVaultCred.ps1");
const QString kKeyVaultResult = QStringLiteral("VLKeyVaultCred.json");

void clearBytes(QByteArray &bytes)
{
    if (!bytes.isEmpty())
        OPENSSL_cleanse(bytes.data(), std::size_t(bytes.size()));
    bytes.clear();
}

// The secret as the credential manager keeps it: UTF-16 (little endian) up to its first
// zero, then one zero unit.
QByteArray credentialBlob(const QString &secret)
{
    qsizetype units = secret.indexOf(QChar(0));
    if (units < 0)
        units = secret.size();
    QByteArray blob((units + 1) * 2, '\0');
    for (qsizetype i = 0; i < units; ++i) {
        const char16_t unit = secret.at(i).unicode();
        blob[2 * i] = char(unit & 0xFF);
        blob[2 * i + 1] = char(unit >> 8);
    }
    return blob;
}

// A new zero-terminated array of units + 1 units holding the text up to its first zero;
// what follows that zero stays zero, so clearing up to it clears every unit.
char16_t *newSecretArray(const char16_t *text, qsizetype units)
{
    auto *array = new char16_t[std::size_t(units) + 1]();
    for (qsizetype i = 0; i < units && text[i] != 0; ++i)
        array[i] = text[i];
    return array;
}

char16_t *newSecretArray(const QString &text)
{
    return newSecretArray(reinterpret_cast<const char16_t *>(text.utf16()), text.size());
}

// The blob's text (at most blob size / 2 units) as a new array of blob size / 2 + 1 units.
char16_t *blobArray(const QByteArray &blob)
{
    const qsizetype units = blob.size() / 2;
    auto *array = new char16_t[std::size_t(units) + 1]();
    for (qsizetype i = 0; i < units; ++i) {
        const char16_t unit = char16_t(quint8(blob.at(2 * i)) | (quint8(blob.at(2 * i + 1)) << 8));
        if (unit == 0)
            break;
        array[i] = unit;
    }
    return array;
}

bool writeCredential(const char *operation, quint32 type, const QString &targetName, const QString &userName,
                     bool hasUser, const QString &secret, const char *failureText, const char *doneText)
{
    qDebug() << operation;
    if (hasUser && userName.size() >= CredUserNameUnits) {
        qWarning() << "Credentials user name of" << userName.size() << "characters does not fit, nothing written";
        // The caller reads the cause as after a refused write.
        vplat::setLastError(vplat::ErrorInvalidParameter);
        return false;
    }
    if (secret.size() >= CredSecretUnits) {
        qWarning() << "Credentials secret of" << secret.size() << "characters does not fit, nothing written";
        vplat::setLastError(vplat::ErrorInvalidParameter);
        return false;
    }
    vplat::Credential credential;
    credential.type = type;
    credential.targetName = targetName;
    if (hasUser)
        credential.userName = userName;
    credential.blob = credentialBlob(secret);
    credential.persist = vplat::CredPersistLocalMachine;
    credential.flags = 0;
    const bool written = vplat::Host::instance().credentials().write(credential);
    const vplat::Win32Error error = vplat::lastError();
    clearBytes(credential.blob);
    if (written) {
        qDebug() << doneText;
        return true;
    }
    qWarning().noquote() << QLatin1String(failureText) + QString::number(error) + errorMessageText(int(error));
    return false;
}

bool readCredential(const char *operation, quint32 type, const QString &targetName, char16_t **userName,
                    char16_t *&secret, long &errorCode, QString &errorText, const char *failureText)
{
    qDebug() << operation;
    vplat::Credential credential;
    if (!vplat::Host::instance().credentials().read(targetName, type, &credential)) {
        const vplat::Win32Error error = vplat::lastError();
        errorCode = long(error);
        errorText = errorMessageText(int(error));
        qWarning().noquote() << QLatin1String(failureText) + QString::number(error) + QStringLiteral(" (") + errorText
                                    + QStringLiteral(")");
        return false;
    }
    if (userName)
        *userName = newSecretArray(credential.userName);
    secret = blobArray(credential.blob);
    clearBytes(credential.blob);
    qDebug() << "Succesful read of required credentials";
    return true;
}

bool deleteCredential(const char *operation, quint32 type, const QString &targetName, const char *statusText,
                      long *errorCode = nullptr)
{
    qDebug() << operation;
    const bool deleted = vplat::Host::instance().credentials().remove(targetName, type);
    const vplat::Win32Error error = vplat::lastError();
    qDebug().noquote() << QLatin1String(statusText) + QString::number(error);
    if (errorCode)
        *errorCode = deleted ? 0 : long(error);
    return deleted;
}

bool credentialGone(bool deleted, long errorCode)
{
    if (deleted || O1AgentUtils::credentialNotFound(errorCode))
        return true;
    qWarning().noquote() << "Credentials deletion failed with error code: " + QString::number(errorCode) + " ("
                                + errorMessageText(int(errorCode)).trimmed() + ")";
    return false;
}

}  // namespace

bool O1AgentUtils::O1CredWriteDomainCredentials(const QString &targetName, const QString &userName,
                                                const QString &password)
{
    return writeCredential("O1AgentUtils::O1CredWriteDomainCredentials", vplat::CredTypeDomainVisiblePassword,
                           targetName, userName, true, password, " Credentials write failed with error code: ",
                           "Done writing credentials");
}

bool O1AgentUtils::O1CredWriteKeyVaultCredentials(const QString &targetName, const QString &appId,
                                                  const QString &appKey)
{
    return writeCredential("O1AgentUtils::O1CredWriteKeyVaultCredentials", vplat::CredTypeGeneric, targetName, appId,
                           true, appKey, " Credentials write failed with error code: ", "Done writing credentials");
}

bool O1AgentUtils::O1CredWriteBPRTCredentials(const QString &targetName, const QString &token)
{
    return writeCredential("O1AgentUtils::O1CredWriteBPRTCredentials", vplat::CredTypeGeneric, targetName, QString(),
                           false, token, " BPRT write failed with error code: ", "Done writing BPRT");
}

bool O1AgentUtils::O1CredReadDomainCredentials(const QString &targetName, char16_t *&userName, char16_t *&password,
                                               long &errorCode, QString &errorText)
{
    return readCredential("O1AgentUtils::O1CredReadDomainCredentials", vplat::CredTypeDomainVisiblePassword,
                          targetName, &userName, password, errorCode, errorText,
                          " Credentials Read failed with error code: ");
}

bool O1AgentUtils::O1CredReadKeyVaultCredentials(const QString &targetName, char16_t *&appId, char16_t *&appKey,
                                                 long &errorCode, QString &errorText)
{
    return readCredential("O1AgentUtils::O1CredReadKeyVaultCredentials", vplat::CredTypeGeneric, targetName, &appId,
                          appKey, errorCode, errorText, " Credentials Read failed with error code: ");
}

bool O1AgentUtils::O1CredReadBPRTCredentials(const QString &targetName, char16_t *&token, long &errorCode,
                                             QString &errorText)
{
    return readCredential("O1AgentUtils::O1CredReadBPRTCredentials", vplat::CredTypeGeneric, targetName, nullptr,
                          token, errorCode, errorText, " BPRT Read failed with error code: ");
}

bool O1AgentUtils::O1CredDeleteDomainCredentials(const QString &targetName)
{
    return deleteCredential("O1AgentUtils::O1CredDeleteDomainCredentials", vplat::CredTypeDomainVisiblePassword,
                            targetName, "Domain Credentials Deletion Status ");
}

bool O1AgentUtils::O1CredDeleteCredentials(const QString &targetName)
{
    return deleteCredential("O1AgentUtils::O1CredDeleteCredentials", vplat::CredTypeGeneric, targetName,
                            "Credentials Deletion Status ");
}

bool O1AgentUtils::O1CredDeleteDomainCredentialsGone(const QString &targetName, long &errorCode)
{
    const bool deleted = deleteCredential("O1AgentUtils::O1CredDeleteDomainCredentials",
                                          vplat::CredTypeDomainVisiblePassword, targetName,
                                          "Domain Credentials Deletion Status ", &errorCode);
    return credentialGone(deleted, errorCode);
}

bool O1AgentUtils::O1CredDeleteCredentialsGone(const QString &targetName, long &errorCode)
{
    const bool deleted = deleteCredential("O1AgentUtils::O1CredDeleteCredentials", vplat::CredTypeGeneric, targetName,
                                          "Credentials Deletion Status ", &errorCode);
    return credentialGone(deleted, errorCode);
}

bool O1AgentUtils::credentialNotFound(long errorCode)
{
    return errorCode == long(vplat::ErrorNotFound);
}

namespace {

// The pauses between the tries of a refused credential write.
constexpr int kCredentialWritePausesMs[] = {1000, 2000, 4000, 8000, 15000};

const QString kCredentialsToDelete = QStringLiteral("credentialsToDelete");

// One listed credential: its type and target, "4:{…}" in the settings store.
struct ListedCredential {
    quint32 type = 0;
    QString target;
};

QList<ListedCredential> listedCredentials(O1SettingsStore &store)
{
    QList<ListedCredential> listed;
    const QStringList entries =
        store.getValue(kCredentialsToDelete, QString()).split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString &entry : entries) {
        const qsizetype colon = entry.indexOf(QLatin1Char(':'));
        bool ok = false;
        const quint32 type = entry.left(colon).toUInt(&ok);
        if (colon <= 0 || !ok || colon + 1 >= entry.size()) {
            qWarning() << "Unreadable entry in the list of credentials to delete, dropped: " << entry;
            continue;
        }
        listed.append({type, entry.mid(colon + 1)});
    }
    return listed;
}

void setListedCredentials(O1SettingsStore &store, const QList<ListedCredential> &listed)
{
    if (listed.isEmpty()) {
        store.remove(kCredentialsToDelete);
        return;
    }
    QStringList entries;
    for (const ListedCredential &entry : listed)
        entries << QString::number(entry.type) + QLatin1Char(':') + entry.target;
    store.setValue(kCredentialsToDelete, entries.join(QLatin1Char(',')));
}

bool deleteCredentialGone(quint32 type, const QString &target, long &errorCode)
{
    return type == vplat::CredTypeDomainVisiblePassword
               ? O1AgentUtils::O1CredDeleteDomainCredentialsGone(target, errorCode)
               : O1AgentUtils::O1CredDeleteCredentialsGone(target, errorCode);
}

}  // namespace

namespace {

// One try: 0 once written, otherwise the refusal's code (never 0); *final when no later
// try can change it.
long credentialWriteTry(const std::function<bool()> &write, bool *final)
{
    vplat::setLastError(vplat::ErrorSuccess);
    if (write()) {
        *final = true;
        return 0;
    }
    const vplat::Win32Error error = vplat::lastError();
    *final = error == vplat::ErrorInvalidParameter || error == vplat::ErrorDiskFull
             || error == vplat::ErrorNoSuchLogonSession;
    // A refusal that gave no reason is still no write.
    return error == vplat::ErrorSuccess ? long(vplat::ErrorIoDevice) : long(error);
}

class CredentialWriteRetry;

// The writes waiting for their next try, each until its last: the stop finds them here.
QMutex g_credentialRetriesLock;
QList<CredentialWriteRetry *> g_credentialRetries;
// The stops under way (CredWriteStop scopes).
std::atomic<int> g_credentialWriteStops{0};

// A write the store refused, between its tries: its timer lives on its context's thread,
// and it dies with its context.
class CredentialWriteRetry : public QObject {
public:
    CredentialWriteRetry(QObject *context, std::function<bool()> write, std::function<void(long)> done,
                         std::function<void()> wipe, long refusal)
        : m_write(std::move(write))
        , m_done(std::move(done))
        , m_wipe(std::move(wipe))
        , m_refusal(refusal)
    {
        setParent(context);
        m_timer.setSingleShot(true);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] { tryAgain(false); });
        const QMutexLocker<QMutex> locker(&g_credentialRetriesLock);
        g_credentialRetries.append(this);
    }

    ~CredentialWriteRetry() override
    {
        if (unlist())
            qWarning() << "The credential write was dropped with its owner before its last try, last refusal:"
                       << m_refusal;
        runWipe();
    }

    CredentialWriteRetry(const CredentialWriteRetry &) = delete;
    CredentialWriteRetry &operator=(const CredentialWriteRetry &) = delete;

    void armNext()
    {
        const int pauseMs = kCredentialWritePausesMs[m_pause];
        qWarning() << "The credential store refused the write, it is tried again in" << pauseMs << "ms ("
                   << m_pause + 1 << "/" << std::size(kCredentialWritePausesMs) << ")";
        m_timer.start(vplat::scaledMs(pauseMs));
    }

    // The next try, or the stop's: the last one when the stop asks for it, or when it is
    // final or the pauses are spent.
    void tryAgain(bool stop)
    {
        m_timer.stop();
        if (stop)
            qWarning() << "A stop is under way: the credential write makes its last try now";
        bool final = false;
        const long code = credentialWriteTry(m_write, &final);
        ++m_pause;
        if (code != 0 && !final && !stop && g_credentialWriteStops.load() == 0
            && m_pause < std::size(kCredentialWritePausesMs)) {
            m_refusal = code;
            armNext();
            return;
        }
        finish(code);
    }

    Qt::HANDLE threadId() const { return m_threadId; }

private:
    // True when it was still listed: its end had not come.
    bool unlist()
    {
        const QMutexLocker<QMutex> locker(&g_credentialRetriesLock);
        return g_credentialRetries.removeOne(this);
    }

    void runWipe()
    {
        if (m_wipe)
            std::exchange(m_wipe, {})();
    }

    void finish(long code)
    {
        unlist();
        runWipe();
        m_write = {};
        const std::function<void(long)> done = std::exchange(m_done, {});
        // done may end the context, and this with it: nothing of this is used after it.
        deleteLater();
        if (done)
            done(code);
    }

    QTimer m_timer;
    std::function<bool()> m_write;
    std::function<void(long)> m_done;
    std::function<void()> m_wipe;
    long m_refusal = 0;
    std::size_t m_pause = 0;
    const Qt::HANDLE m_threadId = QThread::currentThreadId();
};

}  // namespace

void O1AgentUtils::O1CredWriteWithRetries(QObject *context, std::function<bool()> write,
                                          std::function<void(long code)> done, std::function<void()> wipe)
{
    bool final = false;
    const long code = credentialWriteTry(write, &final);
    if (code == 0 || final || g_credentialWriteStops.load() > 0) {
        if (code != 0 && !final)
            qWarning() << "A stop is under way: the credential write is not tried again, refusal:" << code;
        write = {};
        if (wipe)
            wipe();
        if (done)
            done(code);
        return;
    }
    auto *retry = new CredentialWriteRetry(context, std::move(write), std::move(done), std::move(wipe), code);
    retry->armNext();
}

O1AgentUtils::CredWriteStop::CredWriteStop()
{
    g_credentialWriteStops.fetch_add(1);
    const Qt::HANDLE thread = QThread::currentThreadId();
    // Each one's last try may start or end others: one at a time, as the list then stands.
    for (;;) {
        CredentialWriteRetry *next = nullptr;
        {
            const QMutexLocker<QMutex> locker(&g_credentialRetriesLock);
            for (CredentialWriteRetry *retry : std::as_const(g_credentialRetries)) {
                if (retry->threadId() == thread) {
                    next = retry;
                    break;
                }
            }
        }
        if (!next)
            return;
        next->tryAgain(true);
    }
}

O1AgentUtils::CredWriteStop::~CredWriteStop()
{
    g_credentialWriteStops.fetch_sub(1);
}

int O1AgentUtils::pendingCredentialWrites()
{
    const QMutexLocker<QMutex> locker(&g_credentialRetriesLock);
    return int(g_credentialRetries.size());
}

void O1AgentUtils::listCredentialToDelete(O1SettingsStore &store, quint32 type, const QString &targetName)
{
    QList<ListedCredential> listed = listedCredentials(store);
    for (const ListedCredential &entry : std::as_const(listed)) {
        if (entry.type == type && entry.target.compare(targetName, Qt::CaseInsensitive) == 0)
            return;
    }
    listed.append({type, targetName});
    while (listed.size() > kMaxCredentialsToDelete) {
        const ListedCredential dropped = listed.takeFirst();
        qCritical().noquote() << "The list of credentials to delete is full (" + QString::number(kMaxCredentialsToDelete)
                                     + "): the credential of type " + QString::number(dropped.type) + " "
                                     + dropped.target + " leaves it and stays in the credential store";
    }
    setListedCredentials(store, listed);
}

bool O1AgentUtils::deleteListedCredentials(long *errorCode)
{
    O1SettingsStore store;
    store.setFile(O1Path::instance()->getUserClientSettingsStorePath());
    // A list that did not read may name credentials: none of them is taken for gone.
    if (store.readFailed()) {
        if (errorCode)
            *errorCode = long(vplat::lastError() == vplat::ErrorSuccess ? vplat::ErrorIoDevice : vplat::lastError());
        return false;
    }
    const QList<ListedCredential> listed = listedCredentials(store);
    if (listed.isEmpty())
        return true;
    QList<ListedCredential> left;
    long firstError = 0;
    for (const ListedCredential &entry : listed) {
        long code = 0;
        if (deleteCredentialGone(entry.type, entry.target, code))
            continue;
        if (firstError == 0)
            firstError = code;
        left.append(entry);
    }
    if (left.size() == listed.size()) {
        if (errorCode)
            *errorCode = firstError;
        return false;
    }
    setListedCredentials(store, left);
    if (!store.writeToFile()) {
        // The list still names those gone: the next delete finds none and drops them.
        const vplat::Win32Error error = vplat::lastError();
        qWarning() << "The list of credentials to delete could not be rewritten:" << error;
        if (errorCode)
            *errorCode = firstError != 0 ? firstError : long(error);
        return false;
    }
    logDebug(0) << "Listed credentials deleted:" << listed.size() - left.size() << ", left:" << left.size();
    if (errorCode)
        *errorCode = firstError;
    return left.isEmpty();
}

void O1AgentUtils::deleteCredentialOrList(quint32 type, const QString &targetName)
{
    long code = 0;
    if (targetName.isEmpty() || deleteCredentialGone(type, targetName, code))
        return;
    O1SettingsStore store;
    store.setFile(O1Path::instance()->getUserClientSettingsStorePath());
    listCredentialToDelete(store, type, targetName);
    if (!store.writeToFile())
        qCritical().noquote() << "The credential " + targetName
                                     + " could be neither deleted nor listed for a later delete: it stays in the "
                                       "credential store with nothing naming it";
}

void O1AgentUtils::releaseSecret(char16_t *&secret)
{
    if (!secret)
        return;
    std::size_t units = 0;
    while (secret[units] != 0)
        ++units;
    OPENSSL_cleanse(secret, (units + 1) * sizeof(char16_t));
    delete[] secret;
    secret = nullptr;
}

namespace {

// A file that may hold a secret, gone whether or not it could be read.
void removeResultFile(const QString &path)
{
    // One deletion answers both: only "not found" means there was nothing to delete.
    if (vplat::Host::instance().files().deleteFileEntry(path))
        return;
    const vplat::Win32Error error = vplat::lastError();
    if (!vplat::isNotFoundError(error))
        qWarning().noquote() << "Failed to delete " + path + " Error: " + QString::number(error);
}

// The result file's name is fixed, and the main thread and a machine action's thread may
// both fetch: one fetch at a time in the process.
QMutex g_keyVaultFetchMutex;
// The thread whose fetch holds the turn: a second fetch from it would wait for itself.
std::atomic<Qt::HANDLE> g_keyVaultFetchOwner{nullptr};

// The fetch's turn, with its holder noted until it is let go.
class KeyVaultFetchTurn {
public:
    KeyVaultFetchTurn()
        : m_locker(&g_keyVaultFetchMutex)
    {
        g_keyVaultFetchOwner.store(QThread::currentThreadId());
    }
    ~KeyVaultFetchTurn() { g_keyVaultFetchOwner.store(nullptr); }
    KeyVaultFetchTurn(const KeyVaultFetchTurn &) = delete;
    KeyVaultFetchTurn &operator=(const KeyVaultFetchTurn &) = delete;

private:
    QMutexLocker<QMutex> m_locker;
};

// The key and a line end as UTF-8, in one buffer that is never moved: what the script
// reads on its standard input.
QByteArray keyVaultKeyLine(const QString &appKey)
{
    QByteArray line(appKey.size() * 3 + 1, Qt::Uninitialized);
    QStringEncoder encoder(QStringEncoder::Utf8);
    char *end = encoder.appendToBuffer(line.data(), appKey);
    *end++ = '\n';
    line.truncate(end - line.constData());
    return line;
}

// A fetch that did not read is told by a code that no caller takes for an answer: never 0,
// never a credential's "not found".
void setFetchUnread(long *unreadCode, vplat::Win32Error error)
{
    if (!unreadCode)
        return;
    const long code = long(error);
    *unreadCode = code == 0 || O1AgentUtils::credentialNotFound(code) ? long(vplat::ErrorIoDevice) : code;
}

}  // namespace

void O1AgentUtils::getDomainCredFromKeyVault(const QString &keyVaultName, const QString &appId, const QString &appKey,
                                             char16_t *&userName, char16_t *&password, QString &errorText,
                                             bool &success, long *unreadCode)
{
    qDebug() << "O1AgentUtils::getDomainCredFromKeyVault";
    if (g_keyVaultFetchOwner.load() == QThread::currentThreadId()) {
        qWarning() << "A Key Vault fetch is already running on this thread, this one is refused";
        errorText = QStringLiteral("a Key Vault fetch is already running on this thread");
        return;
    }
    const KeyVaultFetchTurn turn;
    const QString scriptPath = O1Path::instance()->getScriptsPath() + QLatin1Char('/') + kKeyVaultScript;
    const QString resultPath = O1Path::instance()->getScriptsOutputPath() + QLatin1Char('/') + kKeyVaultResult;
    VLScriptManager manager(scriptPath, nullptr);
    // Names stay names; every value, whatever it looks like, reaches the script as one
    // literal word.
    manager.setParameterNames({QStringLiteral("-kvName"), QStringLiteral("-appID"), QStringLiteral("-outputfile")});
    const QList<QString> arguments{QStringLiteral("-kvName"), keyVaultName, QStringLiteral("-appID"), appId,
                                   QStringLiteral("-outputfile"), resultPath};
    // The key goes on the script's standard input: a command line is visible to every
    // process of the machine and lands in the journals of the processes started.
    manager.setStandardInputPayload(keyVaultKeyLine(appKey));
    // A result left by an earlier run must not pass for this one's.
    removeResultFile(resultPath);
    if (!manager.executeVLScript(arguments)) {
        // A look or a signature read that failed knows nothing of the script.
        if (manager.lastLook() == VLScriptManager::ScriptLook::Unread)
            setFetchUnread(unreadCode, vplat::lastError());
        return;
    }
    // The script blocks its caller with its bound, serving no events meanwhile: no stop or
    // second fetch runs in the middle of this one.
    if (!manager.waitForFinished(vplat::scaledMs(KeyVaultScriptWaitMs))) {
        qDebug() << "waitForFinished failed to get KeyVault credential";
        manager.stopScript();
        errorText = kKeyVaultScript + QStringLiteral(" did not finish within ")
                    + QString::number(vplat::scaledMs(KeyVaultScriptWaitMs)) + QStringLiteral(" ms");
        removeResultFile(resultPath);
        return;
    }
    // Through the platform's files, which tell a file that is not there from one that did
    // not read; only the first is the script's answer.
    QByteArray content;
    const o1settings::StoredFile read =
        o1settings::readStoredFile(resultPath, kMaxKeyVaultResultBytes, &content, "Could not read Key Vault credential File");
    const vplat::Win32Error readError = vplat::lastError();
    QJsonArray results;
    if (read != o1settings::StoredFile::Read || !parseJsonArray(content, resultPath, results, &errorText)) {
        qDebug() << "Could not read Key Vault credential File";
        if (read == o1settings::StoredFile::Absent)
            errorText = resultPath + QStringLiteral(" could not be opened: ") + vplat::systemMessageText(readError).trimmed();
        if (read == o1settings::StoredFile::Unread) {
            errorText = resultPath + QStringLiteral(" could not be read: ") + vplat::systemMessageText(readError).trimmed();
            // A result above the bound is the script's, and no answer of it.
            if (readError != vplat::ErrorInvalidData)
                setFetchUnread(unreadCode, readError);
        }
        o1works::cleanse(content);
        removeResultFile(resultPath);
        return;
    }
    o1works::cleanse(content);
    qDebug() << "Reading the KeyVault credential output file";
    const QJsonObject result = results.at(0).toObject();
    const QJsonValue code = result.value(QLatin1String("Result"));
    // A whole number only: the text "1" or 1.5 is no success.
    const bool obtained = code.isDouble() && code.toDouble() == 1.0;
    if (obtained) {
        userName = newSecretArray(result.value(QLatin1String("DomainUser")).toString());
        password = newSecretArray(result.value(QLatin1String("DomainPassword")).toString());
        success = true;
    } else {
        errorText = result.value(QLatin1String("Error")).toString();
    }
    removeResultFile(resultPath);
}

bool O1AgentUtils::readDomainJoinCredFromKeyVaultHelper(const QString &targetName, long &errorCode,
                                                        QString &errorText, const QString &keyVaultName,
                                                        char16_t *&userName, char16_t *&password)
{
    qDebug() << "O1AgentUtils::readDomainJoinCredFromKeyVaultHelper";
    char16_t *appIdArray = nullptr;
    char16_t *appKeyArray = nullptr;
    long code = 0;
    QString readError;
    if (!O1CredReadKeyVaultCredentials(targetName, appIdArray, appKeyArray, code, readError)) {
        // The caller tells a credential that is not there from a store that did not read.
        errorCode = code;
        errorText = QStringLiteral("Key Vault Read Credentials failure [Error Code: ") + QString::number(code)
                    + QStringLiteral("] ") + readError;
        return false;
    }
    QString appId = QString::fromUtf16(appIdArray);
    QString appKey = QString::fromUtf16(appKeyArray);
    releaseSecret(appIdArray);
    releaseSecret(appKeyArray);
    bool success = false;
    QString fetchError;
    long unreadCode = 0;
    getDomainCredFromKeyVault(keyVaultName, appId, appKey, userName, password, fetchError, success, &unreadCode);
    appKey.fill(QLatin1Char('0'));
    if (!success) {
        // The caller tells a fetch that did not read from one that answered a failure.
        errorCode = unreadCode;
        errorText = QStringLiteral("Key Vault Read Credentials failure: ") + fetchError;
        return false;
    }
    return true;
}
