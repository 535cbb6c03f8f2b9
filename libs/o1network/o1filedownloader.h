#pragma once

#include <QNetworkReply>
#include <QObject>
#include <QString>
#include <QUrl>

class QFile;
class QNetworkAccessManager;

// Fetches one file with a GET and writes it to a local path as the data arrives; follows
// 301 and 302 answers. What the file is for, and checking it, is the business of the user.
// Serves one download at a time on the thread that initialises it.
class O1FileDownloader : public QObject {
    Q_OBJECT

public:
    // A chain of redirects longer than this ends the download as failed.
    static constexpr int MaxRedirects = 10;

    O1FileDownloader(const QString &url, const QString &localPath, QObject *parent);
    ~O1FileDownloader() override;

    bool initialize();
    bool startDownload();

Q_SIGNALS:
    void fileDownloaded(QString localPath);
    void downloadFailed(QUrl url, QString localPath, QString errorText);
    void taskFinished();

private Q_SLOTS:
    void onDataReady();
    void onDownloadFinished(QNetworkReply *pReply);
    void onStartDownload();
    void onDownloadError(QNetworkReply::NetworkError code);
    void onUpdateProgress(qlonglong bytesReceived, qlonglong bytesTotal);

private:
    bool start();
    void fail(const QString &errorText);
    void noteWriteError();

    QNetworkAccessManager *m_networkManager = nullptr;
    QNetworkReply *m_currentReply = nullptr;
    QUrl m_url;
    QString m_localPath;
    QFile *m_localFile = nullptr;
    int m_redirects = 0;
    QString m_writeError;         // first failed write of this request
};
