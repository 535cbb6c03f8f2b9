/*
 * Turns the callbacks of a control-server handler into a list that tests can inspect. The
 * overrides for replies and errors run the base implementation first, then append an Outcome and
 * emit outcome(), while SSL errors are just counted.
 */
#pragma once

#include "workflow/o1controljsoncallback.h"

#include <QJsonObject>
#include <QList>

// A control-server handler that records every outcome it is given.
class RecordingHandler : public O1ControlJsonCallback {
    Q_OBJECT

public:
    struct Outcome {
        QString kind;          // "reply", "network", "tooMany", "auth"
        int error = 0;
        QString errorText;
        QByteArray body;       // reply bytes, or the body of an authentication error
        // Stays -1 unless the outcome is "tooMany", so a reported 0 differs from nothing reported.
        int seconds = -1;
    };

    RecordingHandler(const QString &url, QObject *parent = nullptr) : O1ControlJsonCallback(parent, url) {}

    void onReply(const QByteArray &reply) override
    {
        // Comes first because it fills m_replyDocument, which replyObject() reads once outcome()
        // has fired.
        O1ControlJsonCallback::onReply(reply);
        record({QStringLiteral("reply"), 0, {}, reply});
    }
    void onNetworkError(QNetworkReply::NetworkError err, const QString &errorStr) override
    {
        O1ControlJsonCallback::onNetworkError(err, errorStr);
        record({QStringLiteral("network"), int(err), errorStr, {}});
    }
    void onTooManyRequests(QNetworkReply::NetworkError err, const QString &errorStr, int seconds) override
    {
        O1ControlJsonCallback::onTooManyRequests(err, errorStr, seconds);
        record({QStringLiteral("tooMany"), int(err), errorStr, {}, seconds});
    }
    void onAuthenticationError(int err, const QString &errorStr, const QString &errorResp) override
    {
        O1ControlJsonCallback::onAuthenticationError(err, errorStr, errorResp);
        record({QStringLiteral("auth"), err, errorStr, errorResp.toUtf8()});
    }
    void onSSLError(const QList<QSslError> &errors) override
    {
        O1ControlJsonCallback::onSSLError(errors);
        ++sslErrorCalls;
    }

    QJsonObject replyObject() const { return m_replyDocument.object(); }

    QList<Outcome> outcomes;
    int sslErrorCalls = 0;

Q_SIGNALS:
    void outcome();

private:
    void record(const Outcome &o)
    {
        // Appended before the signal, so whoever waits for outcome() finds the entry in the list.
        outcomes.append(o);
        Q_EMIT outcome();
    }
};
