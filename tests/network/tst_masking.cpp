#include "testregistry.h"

#include "logcapture.h"
#include "util/o1util.h"

#include <QJsonDocument>
#include <QTest>

namespace {

// JSON written with single quotes, for readable tables.
QByteArray js(const char *text)
{
    // Every single quote is replaced, so a table value cannot contain an apostrophe.
    return QByteArray(text).replace('\'', '"');
}

}  // namespace

class TstMasking : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // QJsonObject keeps its keys sorted, so the expected column must list keys alphabetically at
    // every level, whatever their order in the body.
    void masking_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("logged");   // compact JSON of what the log shows

        // Registration keys and certificate identities keep three characters.
        QTest::newRow("keys by prefix")
            << js("{'vmRegKey':'ab','templateRegKey':'tpl-secret','certThumbPrint':'A1B2C3D4',"
                          "'certContentBase64':'MIIBIjAN','other':'x'}")
            << js("{'certContentBase64':'MII','certThumbPrint':'A1B','other':'x','templateRegKey':'tpl',"
                          "'vmRegKey':'ab'}");
        // A JSON number is not read as a string, so there is no prefix to show; the key itself
        // stays.
        QTest::newRow("numeric key reads empty")
            << js("{'vmRegKey':12345}") << js("{'vmRegKey':''}");
        // Empty and null values get the same seven-character mask as real ones, so the log does
        // not tell whether a password was set or how long it was.
        QTest::newRow("passwords and certificates")
            << js("{'authPassword':'','domainPWD':null,'localAdminPWD':'p','certificateSecret':'s',"
                          "'certificateContent':'c','bprtToken':'t'}")
            << js("{'authPassword':'#######','bprtToken':'#######','certificateContent':'#######',"
                          "'certificateSecret':'#######','domainPWD':'#######','localAdminPWD':'#######'}");
        // A listed key hides its whole value: the object under wvdRegistrationToken becomes one
        // mask string.
        QTest::newRow("tokens")
            << js("{'authToken':'eyJhbGciOi','wvdRegistrationToken':{'value':'eyJ0'}}")
            << js("{'authToken':'#######','wvdRegistrationToken':'#######'}");
        // A non-empty response object takes the place of the body, so the outer status and
        // error_code disappear and the status left is the payload's own.
        QTest::newRow("reply logged by its payload")
            << js("{'status':'Success','error_code':'','response':{'status':'ok','bprtToken':'tok'}}")
            << js("{'bprtToken':'#######','status':'ok'}");
        QTest::newRow("empty payload keeps the whole body")
            << js("{'response':{},'domainPWD':'pw'}")
            << js("{'domainPWD':'#######','response':{}}");
        // Masking descends through objects, arrays and arrays within arrays.
        QTest::newRow("nested secrets")
            << js("{'config':{'domain':{'domainPWD':'pw','user':'u'}},"
                          "'accounts':[{'authPassword':'a'},['x',{'authToken':'t'}]],'vmRegKey':'abcdef'}")
            << js("{'accounts':[{'authPassword':'#######'},['x',{'authToken':'#######'}]],"
                          "'config':{'domain':{'domainPWD':'#######','user':'u'}},'vmRegKey':'abc'}");
        QTest::newRow("nested payload secrets")
            << js("{'response':{'domain':{'localAdminPWD':'pw'},'keys':[{'templateRegKey':'xyz123'}]}}")
            << js("{'domain':{'localAdminPWD':'#######'},'keys':[{'templateRegKey':'xyz'}]}");
        // Once one event has a path, the entries without one are dropped: of op 1 and op 2 only op
        // 1 remains.
        QTest::newRow("events with and without paths")
            << js("{'events':[{'filePath':'C:/Users/a/x.docx','op':1},{'op':2}]}")
            << js("{'events':[{'filePath':'#######','op':1}]}");
        // An empty filePath counts as none, so nothing is masked or dropped here.
        QTest::newRow("events without paths unchanged")
            << js("{'events':[{'op':1},{'filePath':''}],'more':{'events':[]}}")
            << js("{'events':[{'op':1},{'filePath':''}],'more':{'events':[]}}");
        QTest::newRow("nested events")
            << js("{'audit':{'events':[{'filePath':'/home/a','authToken':'t'}]}}")
            << js("{'audit':{'events':[{'authToken':'#######','filePath':'#######'}]}}");
        // Everything after the question mark goes, the fragment included; text that merely
        // contains a question mark stays whole.
        QTest::newRow("signed urls lose their query")
            << js("{'response':{'url':'wss://cs.example/channel?X-Amz-Signature=abc&X-Amz-Credential=k',"
                          "'list':['https://dl.example/a.msi?sig=1#frag'],'plain':'https://cs.example/api/',"
                          "'text':'why? because'}}")
            << js("{'list':['https://dl.example/a.msi?#######'],'plain':'https://cs.example/api/',"
                          "'text':'why? because','url':'wss://cs.example/channel?#######'}");
        QTest::newRow("nothing listed") << js("{'b':[1,2],'a':{'c':true}}")
                                        << js("{'a':{'c':true},'b':[1,2]}");
        // Input whose root is not an object yields an empty object, so none of its text is logged.
        QTest::newRow("not json") << QByteArray("authPassword=secret") << js("{}");
        QTest::newRow("array root") << js("[{'authPassword':'secret'}]") << js("{}");
        QTest::newRow("empty") << QByteArray() << js("{}");
    }

    void masking()
    {
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, logged);
        const QByteArray before = body;
        const QByteArray text = O1AgentUtils::obfuscatedJson(body);
        // Parsing and rewriting removes the indentation. Output that was not valid JSON would give
        // empty bytes here, not {}, and fail.
        QCOMPARE(QJsonDocument::fromJson(text).toJson(QJsonDocument::Compact), logged);
        QCOMPARE(body, before);
    }

    // One debug line in the default category, the indented JSON quoted on that line.
    void logLine()
    {
        const QByteArray body("{\"vmRegKey\":\"abcdef\",\"nested\":{\"authToken\":\"secret-token\"},\"n\":\"a\\\"b\"}");
        const QByteArray before = body;
        LogCapture log;
        O1AgentUtils::obfuscateNTraceSensitiveData(body);
        const QList<LogCapture::Line> lines = log.lines();
        QCOMPARE(lines.size(), 1);
        QCOMPARE(lines.first().type, QtDebugMsg);
        QCOMPARE(lines.first().category, QStringLiteral("default"));
        const QString text = lines.first().text;
        // QDebug quotes the byte array, so a newline shows as \n and the value's already escaped
        // quote gains further backslashes. Sorting puts n first, ahead of nested and vmRegKey.
        QVERIFY2(text.startsWith(QStringLiteral("JSON data:  \"{\\n    \\\"n\\\": \\\"a\\\\\\\"b\\\",\\n")),
                 qPrintable(text));
        QVERIFY(!text.contains(QLatin1Char('\n')));
        QVERIFY(!text.contains(QStringLiteral("secret-token")));
        QVERIFY(!text.contains(QStringLiteral("abcdef")));
        QCOMPARE(body, before);
    }

    // Keys shorter than three characters come back whole, without padding.
    void keyPrefix()
    {
        QCOMPARE(O1AgentUtils::getKeyPrefix(QStringLiteral("ab")), QStringLiteral("ab"));
        QCOMPARE(O1AgentUtils::getKeyPrefix(QString()), QString());
        QCOMPARE(O1AgentUtils::getKeyPrefix(QStringLiteral("abcdef")), QStringLiteral("abc"));
    }
};

VELMORA_TEST(TstMasking, "masking")
#include "tst_masking.moc"
