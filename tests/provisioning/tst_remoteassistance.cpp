/*
 * Checks how O1SystemInfo turns two registry settings, the remote assistance feature's own value
 * and a policy value of the same name, into one status code, its text and log lines. Rows of
 * status_data() describe both settings; apply() writes them to the simulated host, then status()
 * asks for the code and compares it with the row. init() runs before each test and each row, so no
 * row sees the keys of another. The two readers behind the code and the code-to-text mapping also
 * have tests of their own.
 */
#include "temporarysimhost.h"
#include "testregistry.h"

#include "logcapture.h"
#include "o1systeminfo.h"
#include "util/o1util.h"
#include "vplat/sim/simhost.h"

#include <QTemporaryDir>
#include <QTest>
#include <memory>

using namespace vplat;

namespace {

const QString kPolicyKey =
    QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Microsoft\\Windows NT\\Terminal Services");
const QString kFeatureKey = QStringLiteral("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Remote Assistance");
// The value has the same name under both keys, which is why apply() is told only the key.
const QString kValueName = QStringLiteral("fAllowToGetHelp");

// A value of the table: absent (no key at all), a key without the value, or a value.
struct Setting {
    // Absent is the default, so a Setting built from {} stands for a key that was not written.
    enum Kind { Absent, KeyOnly, Dword, Text } kind = Absent;
    quint32 number = 0;
    QString text;
};

Setting absent() { return {}; }
Setting keyOnly() { return {Setting::KeyOnly, 0, {}}; }
Setting dword(quint32 value) { return {Setting::Dword, value, {}}; }
Setting text(const QString &value) { return {Setting::Text, 0, value}; }

// Absent writes nothing, so it depends on the fresh host from init() rather than deleting a key.
// The result tells whether the write worked; callers wrap it in QVERIFY so that a failed setup is
// not mistaken for a wrong status.
bool apply(sim::SimHost &host, const QString &key, const Setting &setting)
{
    switch (setting.kind) {
    case Setting::Absent:
        return true;
    case Setting::KeyOnly:
        return host.registry().createKey(key);
    case Setting::Dword:
        return host.registry().setValue(key, kValueName, RegValue{RegDword, setting.number});
    case Setting::Text:
        return host.registry().setValue(key, kValueName, RegValue{RegSz, setting.text});
    }
    // Reached only if kind holds something other than the four enumerators.
    return false;
}

}  // namespace

// QTest::addColumn and QFETCH carry Setting through a QVariant, which needs this declaration. It
// has to stand outside any namespace and before the first use.
Q_DECLARE_METATYPE(Setting)

class TstRemoteAssistance : public QObject {
    Q_OBJECT

    std::unique_ptr<TemporaryHostDir> m_dir;
    // Declared after m_dir, so it is destroyed first, while the temporary directory object still
    // exists.
    sim::SimHost m_host = sim::SimHost::open(QString());

private Q_SLOTS:
    void init()
    {
        QVERIFY(installTemporarySimHost(m_dir, m_host));
    }

    void status_data()
    {
        QTest::addColumn<Setting>("feature");
        QTest::addColumn<Setting>("policy");
        QTest::addColumn<int>("expected");
        QTest::addColumn<QString>("expectedText");

        // The feature's own setting decides whether remote assistance is installed at all.
        QTest::newRow("not installed, policy allows") << absent() << dword(1) << 2 << "NotInstalled";
        QTest::newRow("not installed, no policy") << absent() << absent() << 2 << "NotInstalled";
        // The key alone does not count as installed: the value has to be there, even if the policy
        // would allow.
        QTest::newRow("feature key without the value") << keyOnly() << dword(1) << 2 << "NotInstalled";
        // A configured policy wins over the feature's setting, both ways.
        QTest::newRow("policy allows, feature disabled") << dword(0) << dword(1) << 1 << "AllOK";
        QTest::newRow("policy denies, feature enabled") << dword(1) << dword(0) << 3 << "GpoDisabled";
        QTest::newRow("policy denies, feature disabled") << dword(0) << dword(0) << 3 << "GpoDisabled";
        QTest::newRow("policy any non-zero allows") << dword(0) << dword(2) << 1 << "AllOK";
        // Not configured: the feature's setting answers.
        QTest::newRow("no policy, feature enabled") << dword(1) << absent() << 1 << "AllOK";
        QTest::newRow("no policy, feature disabled") << dword(0) << absent() << 4 << "FeatureDisabled";
        QTest::newRow("policy key without the value") << dword(0) << keyOnly() << 4 << "FeatureDisabled";
        QTest::newRow("feature value as text") << text(QStringLiteral("1")) << absent() << 1 << "AllOK";
        // A text that is no number reads as disabled, not as missing: the value exists, so the
        // result is 4 and not 2.
        QTest::newRow("feature text that is no number") << text(QStringLiteral("yes")) << absent() << 4
                                                        << "FeatureDisabled";
    }

    void status()
    {
        QFETCH(Setting, feature);
        QFETCH(Setting, policy);
        QFETCH(int, expected);
        QFETCH(QString, expectedText);
        QVERIFY(apply(m_host, kFeatureKey, feature));
        QVERIFY(apply(m_host, kPolicyKey, policy));

        // Starts after the registry writes, so the checks below see the lines of the status call
        // and not those of the setup.
        LogCapture log;
        const int status = O1SystemInfo::isRemoteAssistanceAllowed();
        QCOMPARE(status, expected);
        QCOMPARE(remoteAssistanceStatusText(status), expectedText);

        // 2 is the code for a missing feature. It decides which log lines are due: row "not
        // installed, policy allows" has a policy of 1, yet must log nothing about it.
        const bool installed = expected != 2;
        // A policy key without the value counts as not configured. The rows use no text policy, so
        // Dword is the one kind that means configured here.
        const bool policySet = policy.kind == Setting::Dword;
        QCOMPARE(log.hasLine(QtInfoMsg, QStringLiteral("Remote Assistance feature is NOT installed")), !installed);
        // Without the feature the policy is not even read.
        QCOMPARE(log.contains(QStringLiteral("O1SystemInfo::remoteAssistanceGPolicy")), installed);
        if (installed) {
            // The text is matched as it stands, the two spaces before %1 included, so it can
            // change only together with the logged message. For code 4 the line built here ends in
            // "false" and must be absent, as policySet is false then.
            const QString configured = QStringLiteral("Remote Assistance GPO is conigured, fAllowToGetHelp is  %1")
                                           .arg(expected == 1 ? QStringLiteral("true") : QStringLiteral("false"));
            QCOMPARE(log.hasLine(QtInfoMsg, configured), policySet);
            QCOMPARE(log.hasLine(QtInfoMsg, QStringLiteral("Remote Assistance policy is Not Configured")), !policySet);
        }
    }

    // Each reader gives two answers: the return value says whether the setting was there, the
    // argument says what it allows. A policy of 0 therefore returns true and sets the flag to
    // false.
    void readersReportTheirValue()
    {
        QVERIFY(apply(m_host, kPolicyKey, dword(0)));
        // Starts as the opposite of the expected result, so a reader that never writes the flag
        // fails the test.
        bool allow = true;
        QVERIFY(O1SystemInfo::remoteAssistanceGPolicy(allow));
        QVERIFY(!allow);
        // An unset value resets the flag too.
        allow = true;
        QVERIFY(!O1SystemInfo::remoteAssistanceSystemSetting(allow));
        QVERIFY(!allow);
        QVERIFY(apply(m_host, kFeatureKey, dword(1)));
        QVERIFY(O1SystemInfo::remoteAssistanceSystemSetting(allow));
        QVERIFY(allow);
    }

    void statusText_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("expected");

        QTest::newRow("1") << 1 << "AllOK";
        QTest::newRow("2") << 2 << "NotInstalled";
        QTest::newRow("3") << 3 << "GpoDisabled";
        QTest::newRow("4") << 4 << "FeatureDisabled";
        // Codes just outside 1 to 4, and a negative one, must give a text instead of failing.
        QTest::newRow("0") << 0 << "Invalid";
        QTest::newRow("5") << 5 << "Invalid";
        QTest::newRow("-1") << -1 << "Invalid";
    }

    void statusText()
    {
        QFETCH(int, code);
        QFETCH(QString, expected);
        QCOMPARE(remoteAssistanceStatusText(code), expected);
    }
};

VELMORA_TEST(TstRemoteAssistance, "remoteassistance")
#include "tst_remoteassistance.moc"
