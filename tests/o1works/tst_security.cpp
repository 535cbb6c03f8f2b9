/*
 * Checks the algorithm tables, digests, random data, error texts and string helpers that the
 * envelope and vault code builds on. Most slots take their rows from a data slot, call a helper
 * and compare the result with fixed values, so the tables pin both ids and exact output. Failure
 * cases go through a wrapper that turns the thrown failure into text, which is matched against a
 * pattern. The OpenSSL providers are loaded before the first check, and the error queue, which
 * OpenSSL shares between calls on a thread, is cleared before it is inspected.
 */
#include "functionmetatype.h"
#include "testregistry.h"

#include "cryptofailure.h"
#include "o1encryptionkey.h"
#include "o1md.h"
#include "o1security.h"
#include "opensslproviders.h"

#include <QRegularExpression>
#include <QTest>

#include <openssl/err.h>
#include <openssl/evperr.h>

#include <exception>
#include <functional>

using namespace o1works;

using Pieces = std::vector<std::string>;
// Qt Test stores column values in a QVariant, so a type Qt does not know has to be declared before
// addColumn and QFETCH can use it.
Q_DECLARE_METATYPE(Pieces)
Q_DECLARE_METATYPE(std::string)

namespace {

// The flag asks for the long form of the failure: the message followed by its file, function and
// line, which the patterns below rely on.
QString failureTextOf(const std::function<void()> &call)
{
    return failureOf(call, true);
}

// Builds the string value by value, so zero bytes stay in it, where a plain literal would end at
// the first one. Taking ints lets rows write 0xff without a narrowing error where char is signed.
std::string bytes(std::initializer_list<int> values)
{
    std::string result;
    for (int v : values)
        result.push_back(char(v));
    return result;
}

}  // namespace

class TstSecurity : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // OpenSSL 3 keeps RC4, single DES and MD4 in its legacy provider, so providers have to be in
    // place before the cipher and digest rows ask for them.
    void initTestCase() { QVERIFY(OpenSslProviders::load()); }

    void defaults()
    {
        // By the tables below, 3 is aes_256_cbc and 2 is sha512.
        QCOMPARE(O1Security::getDefaultEncAlgorithm(), 3);
        QCOMPARE(O1Security::getDefaultDigestAlgorithm(), 2);
        QCOMPARE(O1EncryptionKey::getKeyDerivationIterations(), 1024);
    }

    void ciphers_data()
    {
        QTest::addColumn<int>("id");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("keyLength");
        QTest::addColumn<int>("ivLength");
        // Lengths are in bytes: 40 bits make 5, and three DES keys of 8 make 24. RC4 is a stream
        // cipher and ECB chains no blocks, so both have an IV length of 0.
        QTest::newRow("rc4_40") << 0 << "rc4_40" << 5 << 0;
        QTest::newRow("des3_cbc") << 1 << "des3_cbc" << 24 << 8;
        QTest::newRow("des_ecb") << 2 << "des_ecb" << 8 << 0;
        QTest::newRow("aes_256_cbc") << 3 << "aes_256_cbc" << 32 << 16;
    }

    void ciphers()
    {
        QFETCH(int, id);
        QFETCH(QString, name);
        QFETCH(int, keyLength);
        QFETCH(int, ivLength);
        // Name and id must map both ways. The vault's master envelope text holds such names
        // (aes_256_cbc, sha512), so renaming one here would break the reading of stored envelopes.
        QCOMPARE(O1Security::getEncAlgorithmFromString(name.toStdString()), id);
        QCOMPARE(QString::fromStdString(O1Security::getEvpCipherString(id)), name);
        QVERIFY(O1Security::getEvpCipher(id) != nullptr);
        QCOMPARE(O1Security::getKeyLength(id), keyLength);
        QCOMPARE(O1Security::getIVLength(id), ivLength);
    }

    void digests_data()
    {
        QTest::addColumn<int>("id");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("length");
        QTest::addColumn<QString>("digestOfAbc");
        QTest::newRow("sha1") << 0 << "sha1" << 20 << "a9993e364706816aba3e25717850c26c9cd0d89d";
        QTest::newRow("sha256") << 1 << "sha256" << 32
                                << "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
        QTest::newRow("sha512") << 2 << "sha512" << 64
                                << "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                                   "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f";
        QTest::newRow("md4") << 3 << "md4" << 16 << "a448017aaf21d8525fc10ae87aa6729d";
        QTest::newRow("md5") << 4 << "md5" << 16 << "900150983cd24fb0d6963f7d28e17f72";
    }

    void digests()
    {
        QFETCH(int, id);
        QFETCH(QString, name);
        QFETCH(int, length);
        QFETCH(QString, digestOfAbc);
        QCOMPARE(O1Security::getDigestAlgorithmFromString(name.toStdString()), id);
        QCOMPARE(QString::fromStdString(O1Security::getEvpMdString(id)), name);
        QVERIFY(O1Security::getEvpMd(id) != nullptr);
        const std::string digest = O1Md::md("abc", id);
        // The digest comes back as raw bytes: sha1 gives 20 of them, which become 40 hex digits in
        // the next check.
        QCOMPARE(int(digest.size()), length);
        QCOMPARE(QString::fromStdString(bytesToHex(digest)), digestOfAbc);
    }

    void sha1HexAndSha512Digest()
    {
        QCOMPARE(QString::fromStdString(sha1Hex("abc")), QStringLiteral("a9993e364706816aba3e25717850c26c9cd0d89d"));
        // Unlike sha1Hex, this helper returns raw bytes, not hex text.
        QCOMPARE(sha512Digest("abc"), O1Md::md("abc", O1Security::Sha512));
        // Empty input is hashed like any other and gives a full digest, not an empty string.
        QCOMPARE(QString::fromStdString(sha1Hex("")), QStringLiteral("da39a3ee5e6b4b0d3255bfef95601890afd80709"));
    }

    void unsupportedAlgorithms_data()
    {
        QTest::addColumn<std::function<void()>>("call");
        QTest::addColumn<QString>("expected");   // pattern of the whole failure text
        // Message and function name are escaped because they are literal text inside a pattern.
        // The line number stays open, so edits to o1security.cpp do not break the rows, while the
        // anchors make the pattern cover the whole text.
        const auto row = [](const char *tag, std::function<void()> call, const QString &message,
                            const QString &function) {
            QTest::newRow(tag) << call
                               << QStringLiteral("^%1 at file: o1security\\.cpp, function: %2, line: \\d+$")
                                      .arg(QRegularExpression::escape(message), QRegularExpression::escape(function));
        };
        // Names are matched with their case: the lower-case form of this one is id 3.
        row("cipher name in upper case", [] { O1Security::getEncAlgorithmFromString("AES_256_CBC"); },
            "Unsupported cipher algorithm: AES_256_CBC", "O1Security::getEncAlgorithmFromString");
        row("digest name in mixed case", [] { O1Security::getDigestAlgorithmFromString("Sha512"); },
            "Unsupported digest algorithm: Sha512", "O1Security::getDigestAlgorithmFromString");
        // Cipher ids run from 0 to 3 and digest ids from 0 to 4, so 4 is the first cipher id out
        // of range and 5 the first digest id.
        row("cipher id 4", [] { O1Security::getEvpCipher(4); }, "Unsupported cipher algorithm: 4",
            "O1Security::getEvpCipher");
        row("cipher id -1", [] { O1Security::getKeyLength(-1); }, "Unsupported cipher algorithm: -1",
            "O1Security::getKeyLength");
        row("cipher name of id 9", [] { O1Security::getEvpCipherString(9); }, "Unsupported cipher algorithm: 9",
            "O1Security::getEvpCipherString");
        row("IV length of id 5", [] { O1Security::getIVLength(5); }, "Unsupported cipher algorithm: 5",
            "O1Security::getIVLength");
        row("digest id 7", [] { O1Security::getEvpMd(7); }, "Unsupported digest algorithm: 7",
            "O1Security::getEvpMd");
        row("digest name of id 5", [] { O1Security::getEvpMdString(5); }, "Unsupported digest algorithm: 5",
            "O1Security::getEvpMdString");
    }

    void unsupportedAlgorithms()
    {
        QFETCH(std::function<void()>, call);
        QFETCH(QString, expected);
        const QString text = failureTextOf(call);
        QVERIFY2(QRegularExpression(expected).match(text).hasMatch(), qPrintable(text));
    }

    void failureMessageIsCapped()
    {
        const std::string longName(5000, 'x');
        const QString text = failureTextOf([&] { O1Security::getEncAlgorithmFromString(longName); });
        // The cap holds for the message alone, and the place of the failure still follows it. The
        // fixed words take 30 characters, so 2017 of the 5000 x's remain in the 2047.
        const QString message = text.left(text.indexOf(QLatin1String(" at file: ")));
        QCOMPARE(message.size(), 2047);
        QVERIFY(message.startsWith(QLatin1String("Unsupported cipher algorithm: xxx")));
    }

    void randomData()
    {
        QVERIFY(O1Security::genRandomData(0).empty());
        const std::string first = O1Security::genRandomData(150);
        const std::string second = O1Security::genRandomData(150);
        QCOMPARE(first.size(), std::size_t(150));
        QCOMPARE(second.size(), std::size_t(150));
        // Two equal draws of 150 bytes are too unlikely to make this check fail by chance.
        QVERIFY(first != second);
        QCOMPARE(O1Security::genRandomData(64).size(), std::size_t(64));
        QCOMPARE(O1Security::genRandomData(65).size(), std::size_t(65));
    }

    void openSslErrorText()
    {
        // Entries left by earlier calls on this thread would otherwise show up in the text.
        ERR_clear_error();
        QCOMPARE(QString::fromStdString(O1Security::getOpenSSLErrors()), QString());
        // ERR_raise_data records the file and line of its caller, which is why the patterns below
        // look for this test's own file name.
        ERR_raise_data(ERR_LIB_EVP, EVP_R_BAD_DECRYPT, "detail %d", 42);
        ERR_raise(ERR_LIB_EVP, EVP_R_INVALID_KEY_LENGTH);
        const QString text = QString::fromStdString(O1Security::getOpenSSLErrors());
        const QStringList lines = text.split(QLatin1Char('\n'));
        QCOMPARE(lines.size(), 3);   // two entries, each ending in a line feed
        QVERIFY2(QRegularExpression(QStringLiteral("^error:[0-9A-F]+:.*bad decrypt:.*tst_security\\.cpp:\\d+:detail 42$"))
                     .match(lines.at(0))
                     .hasMatch(),
                 qPrintable(lines.at(0)));
        // An entry raised without data ends in a bare colon. It comes second because the queue is
        // read from the oldest entry on.
        QVERIFY2(QRegularExpression(QStringLiteral("^error:[0-9A-F]+:.*invalid key length:.*tst_security\\.cpp:\\d+:$"))
                     .match(lines.at(1))
                     .hasMatch(),
                 qPrintable(lines.at(1)));
        QCOMPARE(lines.at(2), QString());
        // Reading the errors also empties the queue, so they do not turn up again in the text of a
        // later failure.
        QCOMPARE(ERR_peek_error(), 0ul);
    }

    void hexConversion_data()
    {
        QTest::addColumn<std::string>("bytes");
        QTest::addColumn<QString>("hex");
        QTest::newRow("empty") << std::string() << "";
        // A byte below 0x10 keeps its leading zero, so the hex text is twice as long as the data.
        QTest::newRow("three bytes") << bytes({0x00, 0xab, 0x10}) << "00ab10";
        QTest::newRow("all nibbles") << bytes({0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}) << "0123456789abcdef";
        QTest::newRow("high bytes") << bytes({0xff, 0x80, 0x7f}) << "ff807f";
    }

    void hexConversion()
    {
        // This local hides the helper bytes() for the rest of the slot.
        QFETCH(std::string, bytes);
        QFETCH(QString, hex);
        QCOMPARE(QString::fromStdString(bytesToHex(bytes)), hex);
        QCOMPARE(QString::fromStdString(bytesToHex(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size())),
                 hex);
        QCOMPARE(hexToBytes(hex.toStdString()), bytes);
    }

    void hexReading_data()
    {
        QTest::addColumn<QString>("hex");
        QTest::addColumn<std::string>("bytes");
        QTest::newRow("upper case") << "00AB10" << bytes({0x00, 0xab, 0x10});
        QTest::newRow("mixed case") << "aBcD" << bytes({0xab, 0xcd});
        // An odd length gives an empty result, the same as empty input, so a caller cannot tell
        // the two apart by the result.
        QTest::newRow("odd length") << "abc" << std::string();
        QTest::newRow("empty") << "" << std::string();
        // A pair with a wrong digit becomes a zero byte and reading goes on: zz gives 00, 01
        // stays, and g0 gives 00 although its second digit is valid.
        QTest::newRow("pair not hex") << "zz01g0" << bytes({0x00, 0x01, 0x00});
    }

    void hexReading()
    {
        QFETCH(QString, hex);
        QFETCH(std::string, bytes);
        QCOMPARE(hexToBytes(hex.toStdString()), bytes);
    }

    void split_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("separator");
        QTest::addColumn<Pieces>("pieces");
        // Two separators give three pieces and the trailing one a fourth, so the count is the
        // number of separators plus one; empty text therefore gives one empty piece.
        QTest::newRow("empty pieces kept") << "a,,b," << "," << Pieces{"a", "", "b", ""};
        QTest::newRow("empty text") << "" << "," << Pieces{""};
        QTest::newRow("no separator") << "abc" << "," << Pieces{"abc"};
        QTest::newRow("leading") << ",a" << "," << Pieces{"", "a"};
        // The separator matches as a whole: the colon inside aes:00 has no blanks around it and
        // does not split. Blanks outside the separator stay in the pieces, so a caller has to trim
        // them.
        QTest::newRow("long separator") << " key : aes:00 " << " : " << Pieces{" key", "aes:00 "};
        QTest::newRow("two colons") << "aes_256_cbc:00:11" << ":" << Pieces{"aes_256_cbc", "00", "11"};
    }

    void split()
    {
        QFETCH(QString, text);
        QFETCH(QString, separator);
        QFETCH(Pieces, pieces);
        QCOMPARE(splitString(text.toStdString(), separator.toStdString()), pieces);
    }

    void trims_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("set");
        QTest::addColumn<QString>("left");
        QTest::addColumn<QString>("right");
        QTest::addColumn<QString>("blanks");
        QTest::newRow("blanks around a word") << "  key " << " " << "key " << "  key" << "key";
        // Text made up entirely of characters to trim comes back unchanged, not empty. Callers
        // that test for an empty result after trimming have to allow for this.
        QTest::newRow("only blanks") << "   " << " " << "   " << "   " << "   ";
        QTest::newRow("empty") << "" << " " << "" << "" << "";
        // The set is a list of single characters, and trimming stops at the first one outside it:
        // the left side loses both braces but keeps the blank. trimBlanks finds a brace at either
        // end and changes nothing.
        QTest::newRow("braces") << "{{ a }}" << "{}" << " a }}" << "{{ a " << "{{ a }}";
        QTest::newRow("tabs are no blanks") << "\tx\n" << " " << "\tx\n" << "\tx\n" << "\tx\n";
        QTest::newRow("only braces") << "}}" << "}" << "}}" << "}}" << "}}";
    }

    void trims()
    {
        QFETCH(QString, text);
        QFETCH(QString, set);
        QFETCH(QString, left);
        QFETCH(QString, right);
        QFETCH(QString, blanks);
        QCOMPARE(QString::fromStdString(trimLeft(text.toStdString(), set.toStdString())), left);
        QCOMPARE(QString::fromStdString(trimRight(text.toStdString(), set.toStdString())), right);
        QCOMPARE(QString::fromStdString(trimBlanks(text.toStdString())), blanks);
    }

    void qtConversionKeepsEveryByte()
    {
        const std::string raw = bytes({0x00, 0xff, 0x41, 0x00});
        const QByteArray array = toQByteArray(raw);
        // The explicit length 4 is needed because the literal starts with a zero byte, where a
        // length taken from the text would be 0.
        QCOMPARE(array, QByteArray("\x00\xff\x41\x00", 4));
        QCOMPARE(toStdString(array), raw);
    }
};

// The class is defined in a .cpp file, so its moc output has to be included after it.
VELMORA_TEST(TstSecurity, "security")
#include "tst_security.moc"
