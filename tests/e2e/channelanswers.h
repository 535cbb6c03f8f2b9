/*
 * Scans the server's journal afresh on each call, so a test can poll it until the answer to its
 * request arrives.
 */
#pragma once

#include "channelframe.h"
#include "devcontrolserver.h"

#include <QJsonObject>
#include <QList>
#include <QString>

// The agent's frames with that Message-Id, in the order the server read them.
inline QList<devcontrol::ChannelFrame> channelAnswersTo(devcontrol::DevControlServer &server, const QString &messageId)
{
    QList<devcontrol::ChannelFrame> frames;
    for (const QJsonObject &entry : server.journal()) {
        // The server's own request is journalled as WS-SEND under the same Message-Id and would
        // otherwise count as an answer.
        if (entry.value(QStringLiteral("method")).toString() != QLatin1String("WS-RECV"))
            continue;
        const devcontrol::ChannelFrame frame = devcontrol::ChannelFrame::parse(entry.value(QStringLiteral("frame")).toString());
        if (frame.messageId() == messageId)
            frames.append(frame);
    }
    return frames;
}
