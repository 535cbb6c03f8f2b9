/*
 * Drives a DevControlServer over real TLS connections on the local machine and checks two things:
 * the answer that comes back and the journal entry the request leaves. A test starts its own
 * server, scripts replies with setReply() or a replies file, sends requests, then compares status,
 * headers and body. HttpTestClient serves where a normal HTTP client will do; a bare QSslSocket
 * takes over where the exact bytes or the closing of the connection matter. The later tests work
 * on the server's folder: the replies file, journal.jsonl and the CA files, including folders and
 * files whose permissions were taken away. The CA has to be handed to a client before it can talk
 * to the server, so client setup follows a successful start().
 */
#include "devcontrolca.h"
#include "devcontrolserver.h"
#include "filepermissions.h"
#include "httptestclient.h"
#include "testfiles.h"
#include "testregistry.h"

#include "vplat/certificatestores.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QSignalSpy>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTest>

using devcontrol::DevControlCa;
using devcontrol::DevControlServer;

namespace {

// Builds the JSON body of an agent request. The two fixed members are inserted after extra is
// copied, so they replace members of the same name in it. QJsonObject keeps its keys sorted and
// the output is compact, so equal input gives equal bytes, which the journal comparisons rely on.
QByteArray envelope(const QString &name, const QJsonObject &extra = {})
{
    QJsonObject body = extra;
    body.insert(QStringLiteral("agentAPIType"), name);
    body.insert(QStringLiteral("apiTimestamp"), QStringLiteral("1765530000000"));
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

}  // namespace

// Qt Test runs the private slots one by one and calls a slot once per row of its _data() partner
// where there is one. The class has no fields: server, client and folder are locals of a test, so
// replies and journal entries do not carry over from one test or row to the next.
class TstDevControlHttp : public QObject {
    Q_OBJECT

private:
    // Resolves a path against the server's base URL. The default path has no leading slash, so it
    // is appended to a base that ends in one; a path starting with a slash would replace the
    // base's own path instead.
    QUrl api(const DevControlServer &server, const QString &path = QStringLiteral("api/agent/v1/")) const
    {
        return server.baseUrl().resolved(QUrl(path));
    }

private Q_SLOTS:
    // The paths lack the leading slash so that api() can resolve them; the test adds it back when
    // it compares the journal's path. No reply is scripted for them, so the three rows meet the
    // same default.
    void defaultReplyAndExactJournal_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("agent api") << QStringLiteral("api/agent/v1/");
        QTest::newRow("farm agent api") << QStringLiteral("api/farmagent/v1/");
        QTest::newRow("service endpoint") << QStringLiteral("endpoints/rusageData");
    }
    void defaultReplyAndExactJournal()
    {
        QFETCH(QString, path);
        DevControlServer server;
        QString error;
        // The error text is the second argument of QVERIFY2, so a failed start reports its reason
        // instead of a bare "false".
        QVERIFY2(server.start(0, &error), qPrintable(error));
        HttpTestClient client({server.caCertificate()});

        // Multi-byte text: the journal must hold the very bytes, and Content-Length counts bytes.
        const QByteArray body = envelope(QStringLiteral("AgentAPIDataCollection"),
                                         {{QStringLiteral("user"), QStringLiteral("Zoë Ångström ✓")}});
        const auto result = client.post(api(server, path), body);
        QVERIFY(result.finished);
        QCOMPARE(result.error, QNetworkReply::NoError);
        QCOMPARE(result.status, 200);
        QCOMPARE(result.header("Content-Type"), QByteArray("application/json"));
        const QJsonObject reply = result.json();
        QCOMPARE(reply.value("status").toString(), QStringLiteral("Success"));
        // toString() gives an empty string for a missing member as well, so isString() and
        // isObject() are what prove that the members are there, whatever they hold.
        QVERIFY(reply.value("error_code").isString());
        QVERIFY(reply.value("error_message").isString());
        QVERIFY(reply.value("response").isObject());

        const QList<QJsonObject> journal = server.journal();
        QCOMPARE(journal.size(), 1);
        const QJsonObject entry = journal.first();
        QCOMPARE(entry.value("method").toString(), QStringLiteral("POST"));
        QCOMPARE(entry.value("path").toString(), QLatin1Char('/') + path);
        QCOMPARE(entry.value("agentAPIType").toString(), QStringLiteral("AgentAPIDataCollection"));
        // Compares in UTF-8, the encoding sent: a body decoded wrongly or normalized on its way
        // into the journal would give other bytes here, although it might look the same.
        QCOMPARE(entry.value("body").toString().toUtf8(), body);
        // A body that is text is journaled as text alone, not a second time in Base64.
        QVERIFY(!entry.contains("bodyBase64"));
        QVERIFY(!entry.value("time").toString().isEmpty());
        const QJsonObject headers = entry.value("headers").toObject();
        QCOMPARE(headers.value("User-Agent").toString(), QStringLiteral("VelMora client"));
        QCOMPARE(headers.value("Content-Type").toString(), QStringLiteral("application/json"));
        // size() counts bytes. The name in the body has letters of two and three bytes, so a count
        // of characters would come out smaller and fail.
        QCOMPARE(headers.value("Content-Length").toString(), QString::number(body.size()));
        // Names keep the spelling the client used.
        QCOMPARE(headers.value("accept-language").toString(), QStringLiteral("en-US,*"));
        // Keys of a QJsonObject are case-sensitive, so this lookup fails the test if the server
        // rewrites header names to the usual capitals.
        QVERIFY(!headers.contains("Accept-Language"));
    }

    // Multipart uploads are journaled part by part, in order; the upload paths answer 200
    // unless scripted by path.
    void multipartPartsAndUploadReplies()
    {
        DevControlServer server;
        QString error;
        QVERIFY2(server.start(0, &error), qPrintable(error));
        HttpTestClient client({server.caCertificate()});

        // The length is passed explicitly because the data holds a NUL byte, at which the
        // constructor would otherwise stop. The line break followed by "--x" looks like the start
        // of a delimiter but is not "--B-1", so a parser that cuts at any "--" would split the
        // file in two.
        const QByteArray binary("\x1f\x8b\0\r\n--x\r\n\xff", 10);
        // The line break before a delimiter belongs to the delimiter, not to the data. After the
        // blank line that ends the first part's headers comes one such line break and then
        // "--B-1", so registrationKey has a size of 0.
        const QByteArray body = "--B-1\r\n"
                                "Content-Disposition: form-data; name=\"registrationKey\"\r\n\r\n"
                                "\r\n"
                                "--B-1\r\n"
                                "Content-Disposition: form-data; name=\"logFile\"; filename=\"a b.log.gzip\"\r\n"
                                "Content-Type: content/unknown\r\n\r\n"
                                + binary + "\r\n--B-1--\r\n";
        // The boundary is quoted in the header but stands without quotes in the body, so the
        // server has to strip them before it searches.
        const QList<QPair<QByteArray, QByteArray>> headers{
            {"Content-Type", "multipart/form-data; boundary=\"B-1\""}};
        const auto sent = client.wait(client.startPost(api(server, "uploadlogs"), body, headers));
        QCOMPARE(sent.status, 200);

        // A key that starts with a slash names a path. The entry is set after the first upload, so
        // the same request gives 200 before and 503 after.
        server.setReply(QStringLiteral("/uploadlogs"), QJsonObject{{"httpStatus", 503}});
        QCOMPARE(client.wait(client.startPost(api(server, "uploadlogs"), body, headers)).status, 503);

        // Both uploads are journaled; first() is the one that was answered 200.
        const QJsonArray parts = server.journal().first().value("parts").toArray();
        QCOMPARE(parts.size(), 2);
        const QJsonObject key = parts.at(0).toObject();
        QCOMPARE(key.value("name").toString(), QStringLiteral("registrationKey"));
        QCOMPARE(key.value("size").toInt(), 0);
        // A plain form field has no filename member at all, rather than an empty one, which is how
        // a reader of the journal tells it from a file.
        QVERIFY(!key.contains("filename"));
        const QJsonObject file = parts.at(1).toObject();
        QCOMPARE(file.value("name").toString(), QStringLiteral("logFile"));
        QCOMPARE(file.value("filename").toString(), QStringLiteral("a b.log.gzip"));
        QCOMPARE(file.value("contentType").toString(), QStringLiteral("content/unknown"));
        QCOMPARE(file.value("size").toInt(), binary.size());
        // Part data is journaled in Base64, since bytes such as 0x8b would not survive as JSON
        // text.
        QCOMPARE(QByteArray::fromBase64(file.value("bodyBase64").toString().toLatin1()), binary);
    }

    // A row pairs one scripted entry with what the client must see. The error column is the code
    // Qt's network layer derives from the HTTP status, held as an int and cast back to one in the
    // comparison.
    void scriptedReplies_data()
    {
        QTest::addColumn<QJsonObject>("entry");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("error");
        QTest::addColumn<QByteArray>("retryAfter");
        QTest::addColumn<QByteArray>("body");   // exact body; empty: not compared

        // The request fails at the level of the API while HTTP succeeds: the members go out as the
        // JSON body with status 200, so the client sees no network error.
        const QJsonObject failure{{"status", "Failure"}, {"error_code", "107"}, {"error_message", "gone"},
                                  {"response", QJsonObject()}};
        QTest::newRow("control error reply") << failure << 200 << int(QNetworkReply::NoError) << QByteArray()
                                             << QJsonDocument(failure).toJson(QJsonDocument::Compact);
        QTest::newRow("401 with text") << QJsonObject{{"httpStatus", 401}, {"rawBody", "token expired"}} << 401
                                       << int(QNetworkReply::AuthenticationRequiredError) << QByteArray()
                                       << QByteArray("token expired");
        // QNetworkReply has no error code of its own for 429 and reports UnknownContentError, as
        // it does for other 4xx statuses it does not list.
        QTest::newRow("429 Retry-After text") << QJsonObject{{"httpStatus", 429}, {"retryAfter", "120"}} << 429
                                              << int(QNetworkReply::UnknownContentError) << QByteArray("120")
                                              << QByteArray();
        // The same header from a JSON number: 7 has to arrive as the text "7".
        QTest::newRow("429 Retry-After number") << QJsonObject{{"httpStatus", 429}, {"retryAfter", 7}} << 429
                                                << int(QNetworkReply::UnknownContentError) << QByteArray("7")
                                                << QByteArray();
        // Given nothing but a status, the server fills in a failure body itself, with the code as
        // a string. The members stand in alphabetical order because QJsonObject sorts them, so the
        // text can be compared exactly.
        QTest::newRow("503 failure body") << QJsonObject{{"httpStatus", 503}} << 503
                                          << int(QNetworkReply::ServiceUnavailableError) << QByteArray()
                                          << QByteArray(R"({"error_code":"503","error_message":"Service Unavailable","response":{},"status":"Failure"})");
        // rawBody is sent as it stands, without being checked as JSON, so a test can feed its
        // client an answer that does not parse.
        QTest::newRow("invalid json body") << QJsonObject{{"rawBody", "<html>oops</html>"}} << 200
                                           << int(QNetworkReply::NoError) << QByteArray()
                                           << QByteArray("<html>oops</html>");
        // Both members ask for the same header, one as "retry-after" in lower case. Names are
        // matched without regard to case and headers wins: the client gets 9, not 120 and not
        // both.
        QTest::newRow("scripted header wins") << QJsonObject{{"httpStatus", 429}, {"retryAfter", "120"},
                                                             {"headers", QJsonObject{{"retry-after", 9}}}}
                                              << 429 << int(QNetworkReply::UnknownContentError) << QByteArray("9")
                                              << QByteArray();
        // A hold that is not a string could not be released by name later, so the request is
        // answered at once with 500 and a text that says why, instead of hanging until the client
        // gives up.
        QTest::newRow("hold without a name") << QJsonObject{{"hold", 5}} << 500
                                             << int(QNetworkReply::InternalServerError) << QByteArray()
                                             << QByteArray("velmora-devcontrol: \"hold\" needs a name to release "
                                                           "the answer by\n");
    }
    void scriptedReplies()
    {
        QFETCH(QJsonObject, entry);
        QFETCH(int, status);
        QFETCH(int, error);
        QFETCH(QByteArray, retryAfter);
        QFETCH(QByteArray, body);

        DevControlServer server;
        QVERIFY(server.start());
        // The key has no leading slash, so it is matched against the agentAPIType of the request
        // body.
        server.setReply(QStringLiteral("AgentAPIRegisterVM"), entry);
        HttpTestClient client({server.caCertificate()});

        const auto result = client.post(api(server), envelope(QStringLiteral("AgentAPIRegisterVM")));
        QVERIFY(result.finished);
        QCOMPARE(result.status, status);
        QCOMPARE(int(result.error), error);
        // header() gives an empty array when the reply lacks the header, so rows with an empty
        // retryAfter also check that none was sent.
        QCOMPARE(result.header("Retry-After"), retryAfter);
        if (!body.isEmpty())
            QCOMPARE(result.body, body);

        // Other requests keep the default.
        const auto other = client.post(api(server), envelope(QStringLiteral("AgentAPIUpdateSessions")));
        QCOMPARE(other.status, 200);
        QCOMPARE(other.json().value("status").toString(), QStringLiteral("Success"));
    }

    void placeholdersAndPathKeys()
    {
        DevControlServer server;
        QVERIFY(server.start());
        HttpTestClient client({server.caCertificate()});
        // "{BASE}" and "{WSURL}" stand in for addresses that are not known before the server has
        // its port. They are placed at the top of response and inside a list to show that the
        // replacement goes down into nested values.
        server.setReply(QStringLiteral("AgentAPIGetEndpoints"),
                        QJsonObject{{"status", "Success"}, {"error_code", ""}, {"error_message", ""},
                                    {"response", QJsonObject{{"perfData", "{BASE}endpoints/perfData"},
                                                             {"list", QJsonArray{"{BASE}x"}},
                                                             {"channel", "{WSURL}"}}}});
        // A body without a request name is answered by its path.
        server.setReply(QStringLiteral("/endpoints/perfData"), QJsonObject{{"httpStatus", 500}});

        // The placeholder's value ends in a slash, so "{BASE}endpoints/perfData" must come back as
        // the base URL with the path directly behind it.
        const QJsonObject response = client.post(api(server), envelope(QStringLiteral("AgentAPIGetEndpoints")))
                                         .json().value("response").toObject();
        const QString base = server.baseUrl().toString();
        QCOMPARE(response.value("perfData").toString(), base + QStringLiteral("endpoints/perfData"));
        QCOMPARE(response.value("list").toArray().first().toString(), base + QStringLiteral("x"));
        // Just the start is compared, because the URL goes on after "/channel/" with a part the
        // test does not fix.
        QVERIFY(response.value("channel").toString().startsWith(
            QStringLiteral("wss://127.0.0.1:%1/channel/").arg(server.port())));

        // The address is taken from the reply, as a client would take it, so the requests below
        // also show that the replaced URL leads back to this server.
        const QUrl perfData(response.value("perfData").toString());
        QCOMPARE(client.post(perfData, "{}").status, 500);
        // The body names a request, but no entry exists for that name yet, so the lookup falls
        // back to the path and still gives 500.
        QCOMPARE(client.post(perfData, envelope(QStringLiteral("AgentAPIPerfData"))).status, 500);
        // A request name with a reply of its own wins over the path.
        server.setReply(QStringLiteral("AgentAPIPerfData"), QJsonObject{{"httpStatus", 202}});
        QCOMPARE(client.post(perfData, envelope(QStringLiteral("AgentAPIPerfData"))).status, 202);
    }

    void sequenceThenLastRepeats()
    {
        DevControlServer server;
        QVERIFY(server.start());
        HttpTestClient client({server.caCertificate()});
        // An array is played one element per request. The last one here is an empty object, which
        // scripts nothing and so gives the default 200.
        server.setReply(QStringLiteral("AgentAPIRegisterTemplate"),
                        QJsonArray{QJsonObject{{"httpStatus", 503}}, QJsonObject{{"httpStatus", 429}},
                                   QJsonObject{}});
        // The four statuses are gathered first and compared as one list. Three elements answer
        // four requests: 503, 429, 200 and then the last again, 200.
        QList<int> statuses;
        for (int i = 0; i < 4; ++i)
            statuses << client.post(api(server), envelope(QStringLiteral("AgentAPIRegisterTemplate"))).status;
        // The parentheses around the expected list are needed: the preprocessor would take the
        // commas inside the braces as separators of macro arguments.
        QCOMPARE(statuses, (QList<int>{503, 429, 200, 200}));

        // Setting the entry again starts the sequence over.
        server.setReply(QStringLiteral("AgentAPIRegisterTemplate"),
                        QJsonArray{QJsonObject{{"httpStatus", 503}}, QJsonObject{}});
        // Had the old position been kept, it would already stand past the new two-element array
        // and the answer would be its last element, 200.
        QCOMPARE(client.post(api(server), envelope(QStringLiteral("AgentAPIRegisterTemplate"))).status, 503);
    }

    void delayedReplyBlocksNoOtherConnection()
    {
        DevControlServer server;
        QVERIFY(server.start());
        HttpTestClient client({server.caCertificate()});
        // The delay must stay well above the time the fast request needs with its TLS handshake,
        // or the check that the slow one is still open would fail on a busy machine.
        server.setReply(QStringLiteral("AgentAPISlow"), QJsonObject{{"delayMs", 400}});

        QElapsedTimer timer;
        // Started before either request is sent, so the measured time covers the whole delay and
        // the lower bound of 400 ms below holds.
        timer.start();
        const QByteArray slowBody = envelope(QStringLiteral("AgentAPISlow"));
        const QByteArray fastBody = envelope(QStringLiteral("AgentAPIFast"));
        QNetworkReply *slow = client.startPost(api(server), slowBody, HttpTestClient::agentHeaders(slowBody));
        QNetworkReply *fast = client.startPost(api(server), fastBody, HttpTestClient::agentHeaders(fastBody));
        // Set up before the first wait, so that a slow reply that finishes while the fast one is
        // being waited for is recorded.
        QSignalSpy slowDone(slow, &QNetworkReply::finished);
        const auto fastResult = client.wait(fast);
        QCOMPARE(fastResult.status, 200);
        QVERIFY(slowDone.isEmpty());
        const auto slowResult = client.wait(slow);
        QCOMPARE(slowResult.status, 200);
        // There is a lower bound and no upper one: a loaded machine may take longer without
        // failing the test.
        QVERIFY2(timer.elapsed() >= 400, qPrintable(QString::number(timer.elapsed())));
    }

    // Held answers go out when their name is released, in the order they were held, the
    // delay counting from there; the server answers others meanwhile. An answer whose
    // client has gone is dropped, and the admin interface releases as the owner does.
    void heldUntilReleased()
    {
        DevControlServer server;
        QVERIFY(server.start());
        HttpTestClient client({server.caCertificate()});
        const QString name = QStringLiteral("AgentAPIHeld");
        // The four entries are used up in order by the four calls of post(): two held under "h",
        // one under "gone", one under "admin". An added call in between would shift the names. The
        // n members tell the two "h" answers apart.
        server.setReply(name, QJsonArray{QJsonObject{{"hold", "h"}, {"response", QJsonObject{{"n", 1}}}},
                                         QJsonObject{{"hold", "h"}, {"delayMs", 50}, {"response", QJsonObject{{"n", 2}}}},
                                         QJsonObject{{"hold", "gone"}}, QJsonObject{{"hold", "admin"}}});
        // answerHeld carries the hold's name as its first argument, which is read further down.
        QSignalSpy held(&server, &DevControlServer::answerHeld);
        const QByteArray body = envelope(name);
        const auto post = [&] { return client.startPost(api(server), body, HttpTestClient::agentHeaders(body)); };

        QNetworkReply *first = post();
        // The second request goes out after the first is known to be held. The two travel
        // independently, so sending both at once would leave open which of them gets n = 1.
        QTRY_COMPARE_WITH_TIMEOUT(held.size(), 1, 20000);
        QNetworkReply *second = post();
        QTRY_COMPARE_WITH_TIMEOUT(held.size(), 2, 20000);
        QCOMPARE(server.heldAnswers(QStringLiteral("h")), 2);
        QCOMPARE(held.at(1).first().toString(), QStringLiteral("h"));
        // Answered meanwhile: the sentinel behind the held ones.
        QCOMPARE(client.post(api(server), envelope(QStringLiteral("AgentAPIFast"))).status, 200);
        // The request just above has made a full round trip through the event loop, so an answer
        // wrongly let go would have had its chance to arrive.
        QVERIFY(!first->isFinished());
        QVERIFY(!second->isFinished());
        // An unknown name releases nothing and returns 0. It also leaves the answers held under
        // "h" alone, since the next call still finds two.
        QCOMPARE(server.releaseHeld(QStringLiteral("other")), 0);
        QCOMPARE(server.releaseHeld(QStringLiteral("h")), 2);
        // Zero at once, although the second answer still has its 50 ms to wait: from the release
        // on it counts as delayed, not as held.
        QCOMPARE(server.heldAnswers(QStringLiteral("h")), 0);
        QCOMPARE(client.wait(first).json().value("response").toObject().value("n").toInt(), 1);
        QCOMPARE(client.wait(second).json().value("response").toObject().value("n").toInt(), 2);
        // A release applies to what is held at that moment and is not remembered, so repeating it
        // returns 0.
        QCOMPARE(server.releaseHeld(QStringLiteral("h")), 0);

        QNetworkReply *abandoned = post();
        QTRY_COMPARE_WITH_TIMEOUT(server.heldAnswers(QStringLiteral("gone")), 1, 20000);
        client.wait(abandoned, 0);   // gives up, closing its connection
        // The server learns of the closed connection through its own event loop, so the count is
        // polled until it falls instead of being read once.
        QTRY_COMPARE_WITH_TIMEOUT(server.heldAnswers(QStringLiteral("gone")), 0, 20000);
        QCOMPARE(server.releaseHeld(QStringLiteral("gone")), 0);

        QNetworkReply *byAdmin = post();
        QTRY_COMPARE_WITH_TIMEOUT(server.heldAnswers(QStringLiteral("admin")), 1, 20000);
        // The admin path lies under the same base URL as the API, so the same client and CA serve
        // for it.
        const QUrl release = server.baseUrl().resolved(QUrl(QStringLiteral("admin/release")));
        // The name has to be there and has to be a string: the number 7 and an empty object both
        // get 400. Neither touches the held answer, as the valid release after them still counts
        // 1.
        QCOMPARE(client.postJson(release, {{"hold", 7}}).status, 400);
        QCOMPARE(client.postJson(release, {}).status, 400);
        const auto released = client.postJson(release, {{"hold", "admin"}});
        QCOMPARE(released.status, 200);
        QCOMPARE(released.json().value("released").toInt(), 1);
        // The fourth entry holds nothing but the hold itself, so after the release the default
        // reply arrives.
        QCOMPARE(client.wait(byAdmin).status, 200);
    }

    // A client returns only once its network thread has ended: a thread still ending as the
    // process exits leaves OpenSSL's state of the thread behind, a leak at exit.
    void clientGoesWithItsNetworkThread()
    {
        DevControlServer server;
        QVERIFY(server.start());
        // Threads that exist already, for instance from earlier tests in the same process, are
        // noted here so that they are not counted as this client's.
        const QSet<QString> before = HttpTestClient::networkThreads();
        QSet<QString> ours;
        {
            // The block sets the client's lifetime: its destructor has run by the closing brace,
            // which is the moment the check below is about.
            HttpTestClient client({server.caCertificate()});
            QCOMPARE(client.post(api(server), envelope(QStringLiteral("AgentAPIRegisterVM"))).status, 200);
            // Taken after a finished request, since the network thread need not exist before the
            // first one. The difference must be exactly one name, or the final check would prove
            // nothing.
            ours = HttpTestClient::networkThreads() - before;
            QCOMPARE(ours.size(), 1);
        }
        // Looks for this client's thread alone rather than comparing with the earlier set, because
        // a thread in that set may have ended in the meantime.
        QCOMPARE(HttpTestClient::networkThreads() & ours, QSet<QString>());
    }

    void droppedConnection()
    {
        DevControlServer server;
        QVERIFY(server.start());
        HttpTestClient client({server.caCertificate()});
        // With drop the connection is closed without an HTTP answer, so the client reports a
        // closed remote host and status 0, there being no status line to read.
        server.setReply(QStringLiteral("AgentAPIUpdateSessions"), QJsonObject{{"drop", true}});
        const auto result = client.post(api(server), envelope(QStringLiteral("AgentAPIUpdateSessions")));
        QVERIFY(result.finished);
        QCOMPARE(result.error, QNetworkReply::RemoteHostClosedError);
        QCOMPARE(result.status, 0);
        // The request is journaled although it is never answered, so a test can still prove that
        // it arrived.
        QVERIFY(!server.journalFor(QStringLiteral("AgentAPIUpdateSessions")).isEmpty());
    }

    // Downloads: answered by path only, whatever the query; what no entry names is not there.
    void getRequests_data()
    {
        // One row is one GET. Where a status of 500 is expected, the body is the server's own
        // explanation and just a telling part of it is compared, since the full text may name
        // paths of the temporary folder.
        QTest::addColumn<QString>("target");
        QTest::addColumn<QJsonObject>("entry");       // for the target's path; empty: none
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");         // exact ("{BASE}" for the base URL); with 500 a part
        QTest::addColumn<QByteArray>("header");       // name: value ("{BASE}" for the base URL)

        // Starts with a NUL byte, so without the explicit length of 8 the array would be empty.
        // getRequests() builds the same bytes for setup.msi; the two must be changed together.
        const QByteArray binary("\x00\xff\x80MZ\r\n\x1a", 8);
        QTest::newRow("text") << "/files/a.txt?sig=1" << QJsonObject{{"rawBody", "at {BASE}"}} << 200
                              << QByteArray("at {BASE}") << QByteArray("Content-Type: text/plain; charset=utf-8");
        QTest::newRow("base64") << "/files/a.bin" << QJsonObject{{"bodyBase64", QString::fromLatin1(binary.toBase64())}}
                                << 200 << binary << QByteArray("Content-Type: application/octet-stream");
        QTest::newRow("file") << "/files/setup.msi" << QJsonObject{{"bodyFile", "files/setup.msi"}} << 200
                              << QByteArray("installer") + binary << QByteArray("Content-Type: application/octet-stream");
        // The client does not follow the redirect: the row expects the 302 itself, an empty body
        // and a Location with the placeholder already replaced.
        QTest::newRow("redirect") << "/files/a"
                                  << QJsonObject{{"httpStatus", 302}, {"headers", QJsonObject{{"Location", "{BASE}files/b"}}}}
                                  << 302 << QByteArray() << QByteArray("Location: {BASE}files/b");
        // The scripted name is in lower case and still replaces the default Content-Type instead
        // of adding a second one.
        QTest::newRow("header replaces default")
            << "/files/a.json" << QJsonObject{{"rawBody", "{}"}, {"headers", QJsonObject{{"content-type", "application/json"}}}}
            << 200 << QByteArray("{}") << QByteArray("Content-Type: application/json");
        // Members that are not instructions to the server form the body as they stand: the missing
        // error_code, error_message and response are not filled in.
        QTest::newRow("reply members") << "/api/info" << QJsonObject{{"status", "Success"}} << 200
                                       << QByteArray(R"({"status":"Success"})") << QByteArray("Content-Type: application/json");
        // The empty entry leaves the server without a script for this path, and a GET has no
        // default reply as a POST has: it gets 404.
        QTest::newRow("unknown path") << "/files/a.txt/" << QJsonObject() << 404 << QByteArray("Not Found\n")
                                      << QByteArray();
        QTest::newRow("missing file") << "/files/gone" << QJsonObject{{"bodyFile", "gone.msi"}} << 500
                                      << QByteArray("no file \"gone.msi\"") << QByteArray();
        // outside.bin does exist, one level above the server's folder, so the refusal comes from
        // where it lies and not from a missing file.
        QTest::newRow("file outside the folder") << "/files/x" << QJsonObject{{"bodyFile", "../outside.bin"}} << 500
                                                 << QByteArray("is not in") << QByteArray();
        // The name itself stays inside the folder; what it links to does not. A check of the
        // path's text alone would let this one through, so the server has to judge the resolved
        // file.
        QTest::newRow("link out of the folder") << "/files/x" << QJsonObject{{"bodyFile", "link.bin"}} << 500
                                                << QByteArray("is not in") << QByteArray();
        QTest::newRow("bad base64") << "/files/x" << QJsonObject{{"bodyBase64", "no*base64"}} << 500
                                    << QByteArray("not Base64") << QByteArray();
        // Written out as it stands, the value would end its line and put a Set-Cookie header of
        // its own into the reply. The entry is refused as a whole with 500.
        QTest::newRow("header with line break")
            << "/files/x" << QJsonObject{{"headers", QJsonObject{{"X-A", "1\r\nSet-Cookie: a=b"}}}} << 500
            << QByteArray("\"X-A\" needs a token") << QByteArray();
        // Content-Length tells the client where the body ends, so a scripted 3 could contradict
        // the body really sent. The server keeps this header to itself.
        QTest::newRow("framing header") << "/files/x" << QJsonObject{{"headers", QJsonObject{{"Content-Length", 3}}}}
                                        << 500 << QByteArray("is set by the server") << QByteArray();
    }
    void getRequests()
    {
        QFETCH(QString, target);
        QFETCH(QJsonObject, entry);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, header);

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // The server's folder is a subfolder of the temporary one, which leaves room beside it for
        // a file that must not be served.
        const QString folder = dir.filePath(QStringLiteral("control"));
        QVERIFY(QDir().mkpath(folder + QStringLiteral("/files")));
        const QByteArray binary("\x00\xff\x80MZ\r\n\x1a", 8);
        QVERIFY(writeFile(folder + QStringLiteral("/files/setup.msi"), QByteArray("installer") + binary));
        QVERIFY(writeFile(dir.filePath(QStringLiteral("outside.bin")), "secret"));
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("outside.bin")), folder + QStringLiteral("/link.bin")));
        DevControlServer server;
        // The folder is set before start(), the order the tests in this document keep.
        server.setDirectory(folder);
        QVERIFY(server.start());
        // Entries are keyed by the path without the query: "/files/a.txt?sig=1" is scripted as
        // "/files/a.txt".
        const QString path = target.section(QLatin1Char('?'), 0, 0);
        // An empty object is an entry too (the sequence test gets its 200 from one), so the row
        // for an unknown path must not set it.
        if (!entry.isEmpty())
            server.setReply(path, entry);
        // Announced before the request because the warning is logged while it is handled. Qt Test
        // fails the test if an announced message does not come.
        if (status == 500)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("cannot answer as scripted")));

        HttpTestClient client({server.caCertificate()});
        // The target starts with a slash, so resolved() keeps scheme, host and port of the base
        // and takes path and query from the target.
        const auto result = client.wait(client.startGet(server.baseUrl().resolved(QUrl(target))));
        QVERIFY(result.finished);
        QCOMPARE(result.status, status);
        // The expected text is filled in here, as the port is not known when the rows are made.
        body.replace("{BASE}", server.baseUrl().toEncoded());
        if (status == 500)
            QVERIFY2(result.body.contains(body), result.body.constData());
        else
            QCOMPARE(result.body, body);
        // Cuts at the first colon, so colons in the value do no harm. For "Location:
        // {BASE}files/b" the name has 8 characters and the value begins at 10, past the colon and
        // the space.
        if (!header.isEmpty()) {
            const QByteArray name = header.left(header.indexOf(':'));
            const QByteArray value = header.mid(name.size() + 2).replace("{BASE}", server.baseUrl().toEncoded());
            QCOMPARE(result.header(name), value);
        }
        // "secret" is the content of outside.bin. This runs for the 500 rows too, so an
        // explanation that quoted the file would fail.
        QVERIFY(!result.body.contains("secret"));

        // Journaled as a POST is.
        const QList<QJsonObject> journal = server.journal();
        // A single entry also shows that the redirect row led to no second request.
        QCOMPARE(journal.size(), 1);
        QCOMPARE(journal.first().value("method").toString(), QStringLiteral("GET"));
        // The journal keeps the target with its query, although the query plays no part in finding
        // the reply.
        QCOMPARE(journal.first().value("path").toString(), target);
        QCOMPARE(journal.first().value("body").toString(), QString());
        QCOMPARE(journal.first().value("agentAPIType").toString(), QString());
        QVERIFY(journal.first().value("headers").toObject().contains("Host"));
    }

    // A reply that breaks off: the whole body announced, a part of it sent, the connection
    // closed without notice, for a download and an API reply alike.
    void dropAfterBytes_data()
    {
        // The request column holds the bytes to put on the wire and key the entry's name, a path
        // for the GET and a request name for the POST. fullBody is what the reply announces, sent
        // what really arrives.
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QByteArray>("fullBody");
        QTest::addColumn<int>("dropAfter");
        QTest::addColumn<QByteArray>("sent");

        const QByteArray api = R"({"agentAPIType":"AgentAPITest"})";
        const QByteArray post = "POST /api/agent/v1/ HTTP/1.1\r\nHost: x\r\nContent-Length: "
                                + QByteArray::number(api.size()) + "\r\n\r\n" + api;
        const QByteArray get = "GET /files/big.bin HTTP/1.1\r\nHost: x\r\n\r\n";
        // 100 bytes are announced and 10 arrive, so a client has to notice that 90 are missing.
        QTest::newRow("download, part") << get << "/files/big.bin" << QByteArray(100, 'a') << 10 << QByteArray(10, 'a');
        // With 0 the head still goes out in full and not one byte of the body follows, unlike
        // drop, which sends no head either.
        QTest::newRow("api reply, nothing") << post << "AgentAPITest" << QByteArray("{\"status\":\"Success\"}") << 0
                                            << QByteArray();
        // A limit beyond the end sends the 3 bytes there are. The body is then complete, but the
        // connection is closed all the same.
        QTest::newRow("beyond the body") << get << "/files/big.bin" << QByteArray("abc") << 99 << QByteArray("abc");
    }
    void dropAfterBytes()
    {
        QFETCH(QByteArray, request);
        QFETCH(QString, key);
        QFETCH(QByteArray, fullBody);
        QFETCH(int, dropAfter);
        QFETCH(QByteArray, sent);

        DevControlServer server;
        QVERIFY(server.start());
        server.setReply(key, QJsonObject{{"rawBody", QString::fromLatin1(fullBody)}, {"dropAfterBytes", dropAfter}});
        // A bare socket, because an HTTP client would report the broken reply as an error and hide
        // which bytes came and in what order.
        QSslSocket socket;
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        // Adds the server's CA to the default ones. Without it the handshake would fail and the
        // socket would not become encrypted.
        tls.addCaCertificate(server.caCertificate());
        socket.setSslConfiguration(tls);
        socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), server.port());
        QTRY_VERIFY_WITH_TIMEOUT(socket.isEncrypted(), 10000);
        // A second request on the same connection is never answered.
        socket.write(request + request);
        QByteArray received;
        // The comma expression empties the socket on each poll and then yields the state as the
        // condition. The outer parentheses keep the comma from splitting the macro's arguments.
        // The wait ends when the server closes the connection, so it checks that as well.
        QTRY_VERIFY_WITH_TIMEOUT((received += socket.readAll(), socket.state() == QAbstractSocket::UnconnectedState),
                                 10000);
        // A last read after the close; it adds nothing if the loop took everything.
        received += socket.readAll();
        const qsizetype headEnd = received.indexOf("\r\n\r\n");
        QVERIFY2(received.startsWith("HTTP/1.1 200 OK\r\n") && headEnd > 0, received.constData());
        // Keeps the line break of the last header line, so the search for "\r\nContent-Length:
        // N\r\n" also works when that header comes last.
        const QByteArray head = received.left(headEnd + 2);
        QVERIFY2(head.contains("\r\nContent-Length: " + QByteArray::number(fullBody.size()) + "\r\n"), head.constData());
        // The client gets no hint that the connection will end: a "Connection: close" would
        // announce what this test wants to come unannounced.
        QVERIFY(!head.contains("Connection:"));
        QCOMPARE(received.mid(headEnd + 4), sent);
        // Two copies of the request were written in one go, yet one is journaled: nothing is
        // handled any more after the break.
        QCOMPARE(server.journal().size(), 1);
    }

    // Byte-exact requests: odd header spelling, a repeated header, two requests in one
    // write (answered in order), then "Connection: close" ends the connection.
    void rawPipelinedRequests()
    {
        DevControlServer server;
        QVERIFY(server.start());
        // Gives the second request a status of its own, so the two replies can be told apart in
        // the byte stream. "A" is left to the default 200.
        server.setReply(QStringLiteral("B"), QJsonObject{{"httpStatus", 202}});

        QSslSocket socket;
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificate(server.caCertificate());
        socket.setSslConfiguration(tls);
        socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), server.port());
        QTRY_VERIFY_WITH_TIMEOUT(socket.isEncrypted(), 10000);

        const QByteArray first = R"({"agentAPIType":"A"})";
        // The last value is one letter of two bytes in UTF-8. A server that counted characters
        // would misjudge where this body ends.
        const QByteArray second = "{\"agentAPIType\":\"B\",\"x\":\"\xc3\xa9\"}";
        socket.write("POST /api/agent/v1/?q=1 HTTP/1.1\r\nHost: x\r\nx-MiXeD: a:b\r\nX-Twice: 1\r\nX-Twice: 2\r\n"
                     "Content-Length: " + QByteArray::number(first.size()) + "\r\n\r\n" + first
                     + "POST /api/farmagent/v1/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: "
                     + QByteArray::number(second.size()) + "\r\n\r\n" + second);
        QByteArray received;
        // The second request asks for the close, so the wait ends when both replies are through.
        // Without that header the connection could stay open until the timeout.
        QTRY_VERIFY_WITH_TIMEOUT((received += socket.readAll(), socket.state() == QAbstractSocket::UnconnectedState),
                                 10000);
        received += socket.readAll();
        const qsizetype ok = received.indexOf("HTTP/1.1 200 OK\r\n");
        const qsizetype accepted = received.indexOf("HTTP/1.1 202 Accepted\r\n");
        // The first reply must stand at the very start and the second behind it: answers keep the
        // order of the requests.
        QVERIFY2(ok == 0 && accepted > ok, received.constData());
        // Searches from the second status line on, so that the header is found in the reply to the
        // request that asked for it.
        QVERIFY(received.mid(accepted).contains("Connection: close\r\n"));

        const QList<QJsonObject> journal = server.journal();
        QCOMPARE(journal.size(), 2);
        QCOMPARE(journal.at(0).value("path").toString(), QStringLiteral("/api/agent/v1/?q=1"));
        const QJsonObject headers = journal.at(0).value("headers").toObject();
        // Just the first colon separates name and value, so "a:b" stays whole.
        QCOMPARE(headers.value("x-MiXeD").toString(), QStringLiteral("a:b"));
        // A JSON object holds a name once, so repeated headers are joined with a comma in the
        // order they came, as HTTP allows.
        QCOMPARE(headers.value("X-Twice").toString(), QStringLiteral("1, 2"));
        QCOMPARE(journal.at(1).value("body").toString().toUtf8(), second);
        QCOMPARE(journal.at(1).value("agentAPIType").toString(), QStringLiteral("B"));
    }

    // The expected status line stops after the code, which leaves the reason phrase free.
    void malformedRequests_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("statusLine");
        QTest::newRow("no version") << QByteArray("POST /api/agent/v1/\r\n\r\n") << QByteArray("HTTP/1.1 400");
        QTest::newRow("header without colon") << QByteArray("POST / HTTP/1.1\r\nHost x\r\n\r\n")
                                              << QByteArray("HTTP/1.1 400");
        QTest::newRow("bad length") << QByteArray("POST / HTTP/1.1\r\nContent-Length: -4\r\n\r\n")
                                    << QByteArray("HTTP/1.1 400");
        // Without a Content-Length the server does not know how much to read, and it does not
        // decode chunks: it asks for a length with 411.
        QTest::newRow("chunked") << QByteArray("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n")
                                 << QByteArray("HTTP/1.1 411");
        // Refused on the strength of the header: no body is sent here, so a server that waited for
        // one would run into the timeout.
        QTest::newRow("body too large") << QByteArray("POST / HTTP/1.1\r\nContent-Length: 999999999999\r\n\r\n")
                                        << QByteArray("HTTP/1.1 413");
        // This request and the GET below are well formed, so they ask for "Connection: close"
        // themselves; the test waits for the end of the connection. The rows above lack the
        // header, as the server closes after those errors on its own.
        QTest::newRow("PUT") << QByteArray("PUT / HTTP/1.1\r\nConnection: close\r\n\r\n")
                             << QByteArray("HTTP/1.1 405");
        QTest::newRow("GET of nothing scripted") << QByteArray("GET / HTTP/1.1\r\nConnection: close\r\n\r\n")
                                                 << QByteArray("HTTP/1.1 404");
    }
    void malformedRequests()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, statusLine);
        DevControlServer server;
        QVERIFY(server.start());
        QSslSocket socket;
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificate(server.caCertificate());
        socket.setSslConfiguration(tls);
        socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), server.port());
        QTRY_VERIFY_WITH_TIMEOUT(socket.isEncrypted(), 10000);
        socket.write(request);
        QByteArray received;
        // Waits for the close, not merely for an answer: after a request it could not make sense
        // of, the server must not go on reading the same stream.
        QTRY_VERIFY_WITH_TIMEOUT((received += socket.readAll(), socket.state() == QAbstractSocket::UnconnectedState),
                                 10000);
        QVERIFY2(received.startsWith(statusLine), received.constData());
    }

    void repliesFileIsReadWhenItChanges()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        DevControlServer server;
        server.setDirectory(dir.path());
        QVERIFY(server.start());
        HttpTestClient client({server.caCertificate()});
        const QString replies = dir.filePath(DevControlServer::repliesFileName());
        const QByteArray request = envelope(QStringLiteral("AgentAPIVMInfo"));

        // The folder has no replies file yet, so the default applies. The file then appears and
        // changes while the server runs, without a call to tell it.
        QCOMPARE(client.post(api(server), request).status, 200);
        QVERIFY(writeFile(replies, R"({"AgentAPIVMInfo": {"httpStatus": 503}})"));
        QCOMPARE(client.post(api(server), request).status, 503);
        QVERIFY(writeFile(replies, R"({"AgentAPIVMInfo": {"httpStatus": 401, "rawBody": "no"}})"));
        QCOMPARE(client.post(api(server), request).status, 401);
        // A broken edit keeps what was there.
        QVERIFY(writeFile(replies, "{\"AgentAPIVMInfo\": {\"httpStat"));
        // The half-written object is reported with a warning and the earlier 401 stays in force,
        // so saving the file in the middle of an edit does not bring back the defaults.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("replies.json is not a JSON object")));
        QCOMPARE(client.post(api(server), request).status, 401);
        // The owner's script wins over the file.
        server.setReply(QStringLiteral("AgentAPIVMInfo"), QJsonObject{{"httpStatus", 429}});
        QCOMPARE(client.post(api(server), request).status, 429);
        // Both sources have to go before the default returns: clearReplies() drops what setReply()
        // set, and the file would otherwise answer again. A file that is gone counts as no script,
        // unlike one that is broken.
        server.clearReplies();
        QVERIFY(QFile::remove(replies));
        QCOMPARE(client.post(api(server), request).status, 200);

        // Every request went to journal.jsonl, one object a line.
        QFile journal(dir.filePath(DevControlServer::journalFileName()));
        // Read while the server is still running, so the entries must already be in the file and
        // not wait in a buffer for stop().
        QVERIFY(journal.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = journal.readAll().split('\n');
        QCOMPARE(lines.size(), 7);   // six entries and the empty text after the last line feed
        for (int i = 0; i < 6; ++i)
            QCOMPARE(QJsonDocument::fromJson(lines.at(i)).object().value("agentAPIType").toString(),
                     QStringLiteral("AgentAPIVMInfo"));
    }

    // A look or a read of the reply script that fails tells nothing of it: the replies it
    // gave stay, and the file is read again at the next request, though it did not change
    // since (a change of its mode alone changes neither its time nor its size).
    void repliesFileThatDoesNotRead()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // The real file lies in a folder of its own and is linked into the server's folder.
        // Locking that folder makes a look at the script fail while the server can still write
        // beside the link.
        const QString locked = dir.filePath(QStringLiteral("locked"));
        const QString target = locked + QStringLiteral("/replies.json");
        QVERIFY(writeFile(target, R"({"AgentAPIVMInfo": {"httpStatus": 503}})"));
        DevControlServer server;
        server.setDirectory(dir.filePath(QStringLiteral("control")));
        QVERIFY(server.start());
        // Made after start() because the test does not create the control folder itself.
        QVERIFY(QFile::link(target, dir.filePath(QStringLiteral("control/")) + DevControlServer::repliesFileName()));
        HttpTestClient client({server.caCertificate()});
        const QByteArray request = envelope(QStringLiteral("AgentAPIVMInfo"));
        // Loads the script while it is readable, so there is a reply to keep when the later
        // attempts fail.
        QCOMPARE(client.post(api(server), request).status, 503);

        const QFile::Permissions folderMode = QFile::permissions(locked);
        const QFile::Permissions fileMode = QFile::permissions(target);
        // Declared after dir, so it runs before the temporary folder is removed, which a locked
        // subfolder would hinder. The folder's mode comes first, since the file cannot be reached
        // through a locked folder.
        const auto restore = qScopeGuard([&] {
            QFile::setPermissions(locked, folderMode);
            QFile::setPermissions(target, fileMode);
        });
        // A process with the rights of an administrator reads files whatever their mode, and the
        // failures below would not happen. If that exemption cannot be given up, the test is
        // skipped rather than passed for nothing.
        FilePermissionsEnforced enforced;
        if (!enforced.isActive())
            QSKIP("cannot give up the exemption from file permissions");
        // With an empty mode the folder may not be searched, so even the time and size of the file
        // behind the link cannot be had.
        QVERIFY(QFile::setPermissions(locked, QFile::Permissions()));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("cannot read .*replies\\.json")));
        QCOMPARE(client.post(api(server), request).status, 503);
        QCOMPARE(client.post(api(server), request).status, 503);

        QVERIFY(QFile::setPermissions(locked, folderMode));
        QCOMPARE(client.post(api(server), request).status, 503);
        // New content and an empty mode are set with no request in between, so the server has not
        // seen the 401 yet. This time the look succeeds and shows a change, but the read fails,
        // and the old 503 has to stay.
        QVERIFY(writeFile(target, R"({"AgentAPIVMInfo": {"httpStatus": 401, "rawBody": "no"}})"));
        QVERIFY(QFile::setPermissions(target, QFile::Permissions()));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("cannot read .*replies\\.json")));
        QCOMPARE(client.post(api(server), request).status, 503);
        QVERIFY(QFile::setPermissions(target, fileMode));
        // Giving the mode back alters neither time nor size. The 401 therefore shows that the
        // failed read was not booked as done.
        QCOMPARE(client.post(api(server), request).status, 401);
    }

    // A CA file whose look fails is neither there nor absent: the server does not start,
    // and no new CA takes the place of one the agent's machine may trust.
    void caFileThatDoesNotLook_data()
    {
        // In the first row neither file can be seen to exist, which is the case easiest to mistake
        // for an empty folder. In the second the certificate is readable and the key is in doubt.
        QTest::addColumn<QString>("unlooked");   // reached through a folder the server may not search
        QTest::addColumn<QString>("missing");
        QTest::newRow("certificate, key missing") << DevControlCa::certificateFileName() << DevControlCa::keyFileName();
        QTest::newRow("key, certificate there") << DevControlCa::keyFileName() << QString();
    }
    void caFileThatDoesNotLook()
    {
        QFETCH(QString, unlooked);
        QFETCH(QString, missing);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString control = dir.filePath(QStringLiteral("control"));
        const QString locked = dir.filePath(QStringLiteral("locked"));
        {
            // Creates a complete CA first, in a block of its own, so that certificate and key are
            // on disk before one of them is moved.
            DevControlCa made;
            QString error;
            QVERIFY2(made.loadOrCreate(control, &error), qPrintable(error));
        }
        QVERIFY(QDir().mkpath(locked));
        // The file moves to the folder that will be locked and a link takes its place, so the name
        // is still listed in the control folder while what lies behind it cannot be examined.
        QVERIFY(QFile::rename(control + QLatin1Char('/') + unlooked, locked + QLatin1Char('/') + unlooked));
        QVERIFY(QFile::link(locked + QLatin1Char('/') + unlooked, control + QLatin1Char('/') + unlooked));
        if (!missing.isEmpty())
            QVERIFY(QFile::remove(control + QLatin1Char('/') + missing));
        // QDir::System is needed for the listing to include links whose target cannot be reached.
        // Without it the link could drop out of the second listing and the comparison would fail
        // for the wrong reason.
        const QStringList before = QDir(control).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);

        const QFile::Permissions folderMode = QFile::permissions(locked);
        const auto restore = qScopeGuard([&] { QFile::setPermissions(locked, folderMode); });
        // Declared outside the block so that the message can be checked after server and
        // enforcement have ended.
        QString error;
        {
            FilePermissionsEnforced enforced;
            if (!enforced.isActive())
                QSKIP("cannot give up the exemption from file permissions");
            QVERIFY(QFile::setPermissions(locked, QFile::Permissions()));
            DevControlServer server;
            server.setDirectory(control);
            QVERIFY(!server.start(0, &error));
        }
        // The message names the path in the control folder, where the server looked, not the place
        // the link leads to.
        QVERIFY2(error.startsWith(QStringLiteral("cannot look at %1/%2:").arg(control, unlooked)), qPrintable(error));
        // The same names as before: no new certificate or key was written next to the link.
        QCOMPARE(QDir(control).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot), before);
    }

    // The CA as the agent's machine gets it: ca.pem into the simulated LocalMachine\Root,
    // whose certificates the client adds to the system's.
    void trustComesOnlyFromTheRootStore()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        DevControlServer server;
        server.setDirectory(dir.filePath(QStringLiteral("control")));
        QVERIFY(server.start());
        const QByteArray body = envelope(QStringLiteral("AgentAPIPresignedUrl"));

        // Built without a certificate, so it has the system's CAs alone to go by, and the server's
        // is not among them.
        HttpTestClient untrusting;
        const auto refused = untrusting.post(api(server), body);
        QVERIFY(refused.finished);
        QCOMPARE(refused.error, QNetworkReply::SslHandshakeFailedError);
        // The handshake failed before an HTTP request could be sent, so there was nothing to
        // journal.
        QVERIFY(server.journal().isEmpty());

        const vplat::CertificateStores stores(dir.filePath(QStringLiteral("host")));
        QString error;
        QVERIFY2(stores.addRootFromPemFile(dir.filePath(QStringLiteral("control/ca.pem")), &error),
                 qPrintable(error));
        // The certificates come from the store and not from server.caCertificate(), so the success
        // below depends on the import having worked.
        HttpTestClient trusting(stores.rootCertificates());
        const auto accepted = trusting.post(api(server), body);
        QCOMPARE(accepted.error, QNetworkReply::NoError);
        QCOMPARE(accepted.status, 200);
        // Issued by the CA for 127.0.0.1 and localhost.
        QCOMPARE(accepted.peerCertificate.issuerInfo(QSslCertificate::CommonName),
                 server.caCertificate().subjectInfo(QSslCertificate::CommonName));
        const auto names = accepted.peerCertificate.subjectAlternativeNames();
        QVERIFY(names.values(QSsl::IpAddressEntry).contains(QStringLiteral("127.0.0.1")));
        QVERIFY(names.values(QSsl::DnsEntry).contains(QStringLiteral("localhost")));
        // The same server under its other name: the client checks the host it asked for against
        // the names in the certificate, so this needs the DNS entry.
        QUrl byName = api(server);
        byName.setHost(QStringLiteral("localhost"));
        QCOMPARE(trusting.post(byName, body).status, 200);

        // A restart with the same folder keeps the CA the machine trusts.
        const QByteArray caPem = server.caCertificatePem();
        // Stopped first, so that two servers do not work in the same folder at once.
        server.stop();
        DevControlServer again;
        again.setDirectory(dir.filePath(QStringLiteral("control")));
        QVERIFY(again.start());
        QCOMPARE(again.caCertificatePem(), caPem);
        // The client was built before the restart and still holds the old root, so it would refuse
        // a server that had made itself a new CA.
        QCOMPARE(trusting.post(api(again), body).status, 200);
    }

    void halfACaIsNotReplaced()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        {
            // A first server in its own block writes the CA files and is gone before the key is
            // removed.
            DevControlServer server;
            server.setDirectory(dir.path());
            QVERIFY(server.start());
        }
        QVERIFY(QFile::remove(dir.filePath(QStringLiteral("ca-key.pem"))));
        DevControlServer server;
        server.setDirectory(dir.path());
        QString error;
        QVERIFY(!server.start(0, &error));
        // The message has to name the missing file, so the user can tell what to put back or clear
        // away.
        QVERIFY2(error.contains(QStringLiteral("ca-key.pem")), qPrintable(error));
        // The remaining certificate may be trusted on a machine already, so the failed start must
        // leave it where it is.
        QVERIFY(QFile::exists(dir.filePath(QStringLiteral("ca.pem"))));
    }
};

VELMORA_TEST(TstDevControlHttp, "devcontrolhttp")
#include "tst_devcontrolhttp.moc"
