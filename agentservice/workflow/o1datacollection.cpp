#include "workflow/o1datacollection.h"

#include "o1log.h"
#include "workflow/o1workflowcontrol.h"

#include <QJsonValue>

#include <limits>

O1DataCollection::O1DataCollection(QObject *parent, const QString &url)
    : O1OneShotReporter(parent, url)
{
}

O1DataCollection::~O1DataCollection()
{
    logDebug(0) << "~O1DataCollection()";
}

void O1DataCollection::setPayload(const QString &payloadType, const QJsonObject &payload)
{
    m_payloadType = payloadType;
    m_payload = payload;
}

void O1DataCollection::replied(const QString &status, const QJsonObject &root)
{
    logDebug(0) << "Payload type: " << m_payloadType << ", Response:  " << loggableReply(root);
    if (status != QLatin1String("Success"))
        return;
    const QJsonValue frequency = root.value(QStringLiteral("frequency"));
    int minutes = 0;
    if (frequency.isDouble()) {
        // Read wide: a number beyond int is held at the end of the range, which the
        // collection takes for beyond its longest interval (it keeps its own, logged),
        // instead of wrapping or falling back to 0, which would reset it to its default.
        const double value = frequency.toDouble();
        if (value >= double(std::numeric_limits<int>::max()))
            minutes = std::numeric_limits<int>::max();
        else if (value <= double(std::numeric_limits<int>::min()))
            minutes = std::numeric_limits<int>::min();
        else
            minutes = frequency.toInt();
    }
    if (O1WorkFlowControl *control = workflow())
        Q_EMIT control->handleResponseForDataCollection(m_payloadType, minutes);
}

void O1DataCollection::networkFailed(int err, const QString &errorStr)
{
    O1OneShotReporter::networkFailed(err, errorStr);
    if (O1WorkFlowControl *control = workflow())
        Q_EMIT control->dataCollectionSentFailed(m_payloadType, m_payload);
}
