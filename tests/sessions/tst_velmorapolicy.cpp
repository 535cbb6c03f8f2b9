#include "reportfixture.h"

#include "logcapture.h"
#include "testregistry.h"

#include <QJsonObject>
#include <QTest>

#include <memory>

// The time-limit policy handed on to the data-collection service: once per policy text,
// and again after the retry time when a send failed.
class TstVelmoraPolicy : public QObject {
    Q_OBJECT

    std::unique_ptr<ReportHarness> m_harness;
    ReportHarness &h() { return *m_harness; }

private Q_SLOTS:
    void init()
    {
        m_harness = std::make_unique<ReportHarness>();
        QVERIFY(m_harness->isValid());
        h().setEndpoint(QStringLiteral("genericData"));
        // The module hands its reports to the harness's workflow.
        h().module().m_workFlowControl = &h().workflow();
    }
    void cleanup() { m_harness.reset(); }

    void retriedAfterFailureThenSentOncePerHash()
    {
        const QJsonObject policy{{"timeLimitsPolicy", QJsonObject{{"graceTimeout", 5}, {"idleTimeout", 10}}}};
        h().server().setReply(QStringLiteral("AgentAPIDataCollection"), QJsonObject{{"httpStatus", 503}});
        LogCapture log;
        h().module().onSendVelmoraPolicyDataToDCS(policy);
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("Starting retry timer for velomraPolicyInfo")),
                                 ReportWaitMs);
        h().server().clearReplies();
        // The retry timer (300000 ms, scaled) sends the same policy again.
        QCOMPARE(h().body(QStringLiteral("AgentAPIDataCollection"), 1).value("dataPayload").toObject(),
                 QJsonObject({{"timeLimitsPolicy", policy.value("timeLimitsPolicy")}, {"payLoadVersion", "1.0"}}));
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("Stopping retry timer for velomraPolicyInfo")),
                                 ReportWaitMs);

        // Acknowledged: the same policy again is not sent; a changed one is, and it is the
        // next request the server sees.
        h().module().onSendVelmoraPolicyDataToDCS(policy);
        QJsonObject changed = policy;
        changed.insert(QStringLiteral("timeLimitsPolicy"), QJsonObject{{"graceTimeout", 0}});
        h().module().onSendVelmoraPolicyDataToDCS(changed);
        const QJsonObject third = h().body(QStringLiteral("AgentAPIDataCollection"), 2);
        QCOMPARE(third.value("dataType").toString(), QStringLiteral("velmoraPolicy"));
        QCOMPARE(third.value("dataPayload").toObject().value("timeLimitsPolicy"), changed.value("timeLimitsPolicy"));
        QCOMPARE(h().requestCount(QStringLiteral("AgentAPIDataCollection")), 3);
    }
};

VELMORA_TEST(TstVelmoraPolicy, "velmorapolicy")
#include "tst_velmorapolicy.moc"
