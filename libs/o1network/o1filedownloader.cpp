/*
 * Streams the body of a GET into a local file and reports the end by signals. startDownload()
 * needs initialize() to have run first; the onStartDownload() slot does both, so the network
 * manager is created on the thread that runs the slot. Data goes from readyRead through
 * onDataReady() into the file. Once a request is out, onDownloadFinished() decides the result:
 * failure, another hop through start(), or success.
 */
#include "o1filedownloader.h"

#include "o1httpcallback.h"
#include "o1loggableurl.h"
#include "o1networkaccessmanager.h"
#include "o1trustedroots.h"

#include "vplat/networkaccessmanager.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkRequest>

namespace {

constexpr int HttpMovedPermanently = 301;
constexpr int HttpFound = 302;

}  // namespace

O1FileDownloader::O1FileDownloader(const QString &url, const QString &localPath, QObject *parent)
    : QObject(parent), m_url(url, QUrl::TolerantMode), m_localPath(localPath)
{
}

O1FileDownloader::~O1FileDownloader()
{
    qDebug() << "O1FileDownloader::~O1FileDownloader";
    // The manager has no parent, so it is deleted by hand and takes its replies with it; the local
    // file is a child of this object.
    delete m_networkManager;
}

bool O1FileDownloader::initialize()
{
    // Created once however often this is called, so finished is connected once and
    // onDownloadFinished() runs once per reply.
    if (!m_networkManager) {
        o1TrustMachineRoots();
        m_networkManager = new vplat::NetworkAccessManager();
        connect(m_networkManager, &QNetworkAccessManager::finished, this, &O1FileDownloader::onDownloadFinished);
    }
    return true;
}

void O1FileDownloader::onStartDownload()
{
    initialize();
    startDownload();
}

bool O1FileDownloader::startDownload()
{
    // Reset here and not in start(), which runs again for each hop and would otherwise never reach
    // the bound.
    m_redirects = 0;
    return start();
}

// A failed start ends the task as well: the users that run the download on a thread of
// its own quit that thread on taskFinished().
void O1FileDownloader::fail(const QString &errorText)
{
    // The error goes out first, so that a user learns of it before taskFinished() makes it quit
    // the thread.
    Q_EMIT downloadFailed(m_url, m_localPath, errorText);
    Q_EMIT taskFinished();
}

bool O1FileDownloader::start()
{
    qInfo() << "Started download of file from : " << o1LoggableUrl(m_url);
    if (!m_networkManager) {
        qWarning() << "Call initialize first";
        return false;
    }
    // A path must end in a name: "/dir/a.bin" passes, "/dir/" fails. Redirect targets come through
    // here too.
    if (QFileInfo(m_url.path()).fileName().isEmpty()) {
        fail(QStringLiteral("QFileInfo(m_url.path()).fileName().isEmpty()"));
        return false;
    }

    // Each hop starts with an empty file and no write error, so the body of a redirect answer
    // leaves nothing behind in the download.
    delete m_localFile;
    m_localFile = new QFile(m_localPath, this);
    m_writeError.clear();
    if (!m_localFile->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        qWarning() << "Failed to open local file " << m_localPath << " Error: [" << m_localFile->errorString() << "]";
        fail(m_localFile->errorString());
        return false;
    }

    QNetworkRequest request(m_url);
    // The downloader follows redirects itself, so that it sees and bounds every hop.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // A server that took the request and sends nothing would hold this download, and every
    // later one its user refuses meanwhile, for ever: past the posts' bound without data
    // it fails. A slow download that keeps receiving is not cut.
    request.setTransferTimeout(O1NetworkAccessManager::transferTimeoutMs());
    m_currentReply = m_networkManager->get(request);
    connect(m_currentReply, &QNetworkReply::readyRead, this, &O1FileDownloader::onDataReady);
    connect(m_currentReply, &QNetworkReply::errorOccurred, this, &O1FileDownloader::onDownloadError);
    connect(m_currentReply, &QNetworkReply::downloadProgress, this, &O1FileDownloader::onUpdateProgress);
    return true;
}

void O1FileDownloader::onDataReady()
{
    if (!m_localFile || !m_currentReply)
        return;
    const QByteArray data = m_currentReply->readAll();
    // A short write or -1 is only noted; the transfer runs on and is failed in
    // onDownloadFinished().
    if (!data.isEmpty() && m_localFile->write(data) != data.size())
        noteWriteError();
}

void O1FileDownloader::noteWriteError()
{
    // Only the first error is kept. The text is never left empty, because a non-empty m_writeError
    // is what marks the download as failed.
    if (m_writeError.isEmpty())
        m_writeError = m_localFile->errorString().isEmpty() ? QStringLiteral("Cannot write the local file")
                                                            : m_localFile->errorString();
}

// Only logs: finished follows an error as well, and the failure is reported from there.
void O1FileDownloader::onDownloadError(QNetworkReply::NetworkError code)
{
    qInfo() << "O1FileDownloader::onDownloadError";
    qWarning() << "Failed to read data with Error: " << O1HttpCallback::errorName(code);
}

void O1FileDownloader::onUpdateProgress(qlonglong /*bytesReceived*/, qlonglong /*bytesTotal*/)
{
}

void O1FileDownloader::onDownloadFinished(QNetworkReply *pReply)
{
    if (!pReply)
        return;
    if (pReply != m_currentReply) {
        pReply->deleteLater();
        return;
    }
    // Takes the bytes still unread in the reply. This must come before m_currentReply is cleared,
    // as onDataReady() does nothing without it.
    onDataReady();
    disconnect(pReply, nullptr, this, nullptr);
    m_currentReply = nullptr;

    qDebug() << "File download finished: " << (m_localFile ? m_localFile->fileName() : QString());
    if (m_localFile) {
        // QFile buffers writes, so a full disk may show only here; the flush has to precede the
        // check of m_writeError.
        if (!m_localFile->flush())
            noteWriteError();
        m_localFile->close();
    }

    const int status = pReply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QNetworkReply::NetworkError error = pReply->error();
    qDebug() << "HTTP result:" << QString::number(status) << "Network Reply : " << O1HttpCallback::errorName(error);

    if (error != QNetworkReply::NoError) {
        const QString errorText = o1LoggableText(pReply->errorString(), m_url);
        qWarning() << "Download failed " << errorText << "[" << O1HttpCallback::errorName(error) << "]";
        pReply->deleteLater();
        fail(errorText);
        return;
    }

    if (status == HttpMovedPermanently || status == HttpFound) {
        pReply->deleteLater();
        // With a bound of 10, ten redirects are followed and the eleventh redirect answer fails.
        if (m_redirects >= MaxRedirects) {
            const QString errorText = QStringLiteral("Too many redirects: gave up after %1").arg(MaxRedirects);
            qWarning() << "Download failed " << errorText;
            fail(errorText);
            return;
        }
        ++m_redirects;
        // A relative Location is resolved against the URL that answered with it.
        const QUrl target(pReply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl().toString(),
                          QUrl::TolerantMode);
        m_url = m_url.resolved(target);
        qWarning() << "Redirected to new URL " << o1LoggableUrl(m_url);
        // The result can be ignored, since start() reports its own failure through fail().
        start();
        return;
    }

    pReply->deleteLater();
    // A file that could not be written whole is no download, whatever the server said.
    if (!m_writeError.isEmpty()) {
        qWarning() << "Failed to write local file " << m_localPath << " Error: [" << m_writeError << "]";
        fail(m_writeError);
        return;
    }
    Q_EMIT fileDownloaded(m_localPath);
    Q_EMIT taskFinished();
}
