/*
 * Checks the text form of the secure envelope: one line of five pairs, key, iv, salt, hmac and
 * mdalg, with key and IV encrypted under a mask key. The tests serialize an envelope, inspect or
 * alter the text and read it back. Two kinds of refusal are kept apart: malformed input throws and
 * logs a message, read through failureOf, while a wrong HMAC quietly gives a null envelope. The
 * OpenSSL providers must be loaded before any other step, which initTestCase does.
 */
#include "testregistry.h"

#include "cryptofailure.h"
#include "logcapture.h"
#include "o1encryptioniv.h"
#include "o1encryptionkey.h"
#include "o1hmac.h"
#include "o1salt.h"
#include "o1secureenvelope.h"
#include "o1security.h"
#include "opensslproviders.h"

#include <QRegularExpression>
#include <QTest>

#include <memory>

using namespace o1works;

namespace {

std::string bytesOf(const unsigned char *data, int length)
{
    return std::string(reinterpret_cast<const char *>(data), std::size_t(length));
}

// The salt is fixed, so the same passphrase gives the same key on every call. importSalt takes
// hex, hence the conversion.
std::shared_ptr<O1EncryptionKey> envelopeKey(const std::string &passphrase)
{
    return O1EncryptionKey::generateKeyFromPassphrase(passphrase, O1Security::Aes256Cbc,
                                                      O1Salt::importSalt(bytesToHex("salt")));
}

// An envelope as the vault makes them: AES-256 key and IV, 32-byte salt.
std::shared_ptr<O1SecureEnvelope> vaultEnvelope()
{
    auto envelope = std::make_shared<O1SecureEnvelope>();
    envelope->setKey(O1EncryptionKey::generateKey(O1Security::Aes256Cbc));
    envelope->setIV(O1EncryptionIV::generateIV(O1Security::Aes256Cbc));
    envelope->setSalt(O1Salt::generateSalt(32));
    return envelope;
}

// Computes the HMAC directly with O1Hmac, so that the envelope's own result is compared with one
// made outside it.
std::string hmacHex(const std::shared_ptr<O1EncryptionKey> &key, int digest, const std::string &data)
{
    const auto hmac = O1Hmac::initWithKeyAndAlgorithm(key, digest);
    hmac->update(reinterpret_cast<const unsigned char *>(data.data()), data.size());
    return bytesToHex(hmac->final());
}

}  // namespace

class TstEnvelope : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QVERIFY(OpenSslProviders::load()); }

    void vaultEnvelopeText()
    {
        const auto mask = envelopeKey("mask");
        const auto envelope = vaultEnvelope();
        const std::string text = envelope->serialize(mask);
        // The sum of the layout below: 116 characters up to the end of the key, 83 for the IV, 73
        // for the salt, 137 for the HMAC and 18 for the digest name and closing brace.
        QCOMPARE(text.size(), std::size_t(427));

        // CBC padding adds a whole block to data that already fills its blocks: the 32-byte key
        // becomes 48 bytes or 96 hex digits, the 16-byte IV 32 bytes or 64 digits. The salt is not
        // encrypted, so its 32 bytes stay 64 digits.
        const QRegularExpression layout(QStringLiteral(
            "^\\{ key : aes_256_cbc:([0-9a-f]{96}), iv : aes_256_cbc:([0-9a-f]{64}), salt : ([0-9a-f]{64}), "
            "hmac : ([0-9a-f]{128}), mdalg : sha512 \\}$"));
        const QRegularExpressionMatch match = layout.match(QString::fromStdString(text));
        QVERIFY2(match.hasMatch(), text.c_str());
        // The first 12 characters are the "aes_256_cbc:" prefix, which the pattern leaves outside
        // its group.
        QCOMPARE(match.captured(1).toStdString(), envelope->getKey()->exportKey(mask).substr(12));
        QCOMPARE(match.captured(2).toStdString(), envelope->getIV()->exportIV(mask).substr(12));
        QCOMPARE(match.captured(3).toStdString(), envelope->getSalt()->exportSalt());

        // The HMAC covers the plain key, IV and salt bytes in that order, keyed with the mask.
        const std::string covered = bytesOf(envelope->getKey()->getData(), 32)
            + bytesOf(envelope->getIV()->getData(), 16) + bytesOf(envelope->getSalt()->getData(), 32);
        QCOMPARE(match.captured(4).toStdString(), hmacHex(mask, O1Security::Sha512, covered));
        QCOMPARE(envelope->computeHmac(mask, O1Security::Sha512), match.captured(4).toStdString());
    }

    void roundTrip()
    {
        const auto mask = envelopeKey("mask");
        const auto envelope = vaultEnvelope();
        const auto read = O1SecureEnvelope::deserialize(envelope->serialize(mask), mask);
        QVERIFY(read);
        QCOMPARE(bytesOf(read->getKey()->getData(), read->getKey()->getLength()),
                 bytesOf(envelope->getKey()->getData(), 32));
        QCOMPARE(bytesOf(read->getIV()->getData(), read->getIV()->getLength()),
                 bytesOf(envelope->getIV()->getData(), 16));
        QCOMPARE(read->getSalt()->exportSalt(), envelope->getSalt()->exportSalt());
        // Equal texts show that wrapping the key and IV under the mask adds nothing random.
        QCOMPARE(read->serialize(mask), envelope->serialize(mask));
    }

    void saltOnly()
    {
        const auto mask = envelopeKey("mask");
        auto envelope = std::make_shared<O1SecureEnvelope>();
        envelope->setSalt(O1Salt::importSalt("00112233"));
        const std::string text = envelope->serialize(mask);
        // The length is given because the first byte is zero and would otherwise end the string at
        // once. The absent key and IV add nothing to the HMAC, which covers these four salt bytes
        // alone.
        const std::string hmac = hmacHex(mask, O1Security::Sha512, std::string("\x00\x11\x22\x33", 4));
        QCOMPARE(text, "{ key : , iv : , salt : 00112233, hmac : " + hmac + ", mdalg : sha512 }");
        const auto read = O1SecureEnvelope::deserialize(text, mask);
        QVERIFY(read);
        QVERIFY(!read->getKey());
        QVERIFY(!read->getIV());
        QCOMPARE(read->getSalt()->exportSalt(), std::string("00112233"));
    }

    void otherMaskKey()
    {
        // A fixed envelope and mask: with random ones the key import passes the padding
        // check for one text in about 256, so only a known pair shows the failure every time.
        auto envelope = std::make_shared<O1SecureEnvelope>();
        envelope->setKey(envelopeKey("key"));
        envelope->setIV(O1EncryptionIV::generateIVFromPassphrase("iv", O1Security::Aes256Cbc));
        envelope->setSalt(O1Salt::importSalt(bytesToHex(std::string(32, 's'))));
        const std::string text = envelope->serialize(envelopeKey("mask"));
        std::shared_ptr<O1SecureEnvelope> read;
        QCOMPARE(failureOf([&] { read = O1SecureEnvelope::deserialize(text, envelopeKey("other")); }),
                 QStringLiteral("Failed to decryptFinal"));
        QVERIFY(!read);
    }

    void changedHmacGivesNoEnvelope()
    {
        const auto mask = envelopeKey("mask");
        std::string text = vaultEnvelope()->serialize(mask);
        // 7 is the length of "hmac : ", so this is the first digit of the value. Swapping it for
        // another digit keeps the text well formed and only the comparison can fail.
        const std::size_t hmacAt = text.find("hmac : ") + 7;
        text[hmacAt] = text[hmacAt] == '0' ? '1' : '0';
        LogCapture log;
        QVERIFY(!O1SecureEnvelope::deserialize(text, mask));
        // A wrong HMAC is reported by the null result alone, without an exception or a log line.
        QVERIFY(log.lines().isEmpty());

        // Upper-case hex is not the HMAC either.
        std::string upper = vaultEnvelope()->serialize(mask);
        const std::size_t from = upper.find("hmac : ") + 7;
        for (std::size_t i = from; i < from + 128; ++i)
            upper[i] = char(toupper(upper[i]));
        QVERIFY(!O1SecureEnvelope::deserialize(upper, mask));
    }

    void otherDigestName()
    {
        const auto mask = envelopeKey("mask");
        const auto envelope = vaultEnvelope();
        // The digest named in the text decides how the HMAC is checked, so an envelope with a
        // SHA-256 HMAC is accepted. Writing it again goes back to sha512.
        const std::string sha256 = envelope->computeHmac(mask, O1Security::Sha256);
        std::string text = envelope->serialize(mask);
        const std::size_t hmacAt = text.find("hmac : ");
        text = text.substr(0, hmacAt) + "hmac : " + sha256 + ", mdalg : sha256 }";
        const auto read = O1SecureEnvelope::deserialize(text, mask);
        QVERIFY(read);
        QVERIFY(read->serialize(mask).find("mdalg : sha512 }") != std::string::npos);
    }

    void blanksAroundNamesAndValues()
    {
        const auto mask = envelopeKey("mask");
        const auto envelope = vaultEnvelope();
        std::string text = envelope->serialize(mask);
        // "key" is not in the list because it follows the opening brace and not a comma, so the
        // search text would not be found. Repeated braces at either end are tolerated as well.
        for (const std::string name : {"iv", "salt", "hmac", "mdalg"}) {
            const std::string from = ", " + name + " : ";
            text.replace(text.find(from), from.size(), ",   " + name + "   :   ");
        }
        QVERIFY(O1SecureEnvelope::deserialize("{{{" + text + "}}}", mask));
    }

    void parseErrors_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("message");
        const QString valid = QStringLiteral("{ key : , iv : , salt : 00112233, hmac : 00, mdalg : sha512 }");
        QTest::newRow("four pairs") << "{ key : , iv : , salt : 00, hmac : 00 }" << "Invalid data format";
        QTest::newRow("sixth pair") << "{ key : , iv : , salt : 00, hmac : 00, mdalg : sha512, x : y }"
                                    << "Invalid data format";
        QTest::newRow("no blank before the colon") << "{ key: , iv : , salt : 00, hmac : 00, mdalg : sha512 }"
                                                   << "Invalid pair format";
        // The separator is " : " with both blanks. An empty value still needs the second one, so
        // "iv :," is refused while "iv : ," is accepted.
        QTest::newRow("no blank after the colon") << "{ key : , iv :, salt : 00, hmac : 00, mdalg : sha512 }"
                                                  << "Invalid pair format";
        QTest::newRow("two separators") << "{ key : a : b, iv : , salt : 00, hmac : 00, mdalg : sha512 }"
                                        << "Invalid pair format";
        QTest::newRow("pairs in another order") << "{ iv : , key : , salt : 00, hmac : 00, mdalg : sha512 }"
                                                << "Invalid parameter name";
        QTest::newRow("name in upper case") << "{ KEY : , iv : , salt : 00, hmac : 00, mdalg : sha512 }"
                                            << "Invalid parameter name";
        QTest::newRow("unknown digest") << "{ key : , iv : , salt : 00, hmac : 00, mdalg : sha384 }"
                                        << "Unsupported digest algorithm: sha384";
        // With a line end last, the closing brace is no longer at the end of the text, so it is
        // not stripped and becomes part of the digest name.
        QTest::newRow("line end after the brace") << valid + "\n" << "Unsupported digest algorithm: sha512 }\n";
        QTest::newRow("no HMAC value") << "{ key : , iv : , salt : 00112233, hmac : , mdalg : sha512 }"
                                       << "Failed to import secure envelope";
        QTest::newRow("empty text") << "" << "Invalid parameter";
        // One byte is not a whole AES block, so decryption fails before the HMAC is looked at.
        QTest::newRow("key not importable") << "{ key : aes_256_cbc:00, iv : , salt : , hmac : 00, mdalg : sha512 }"
                                            << "Failed to decrypt";
    }

    void parseErrors()
    {
        QFETCH(QString, text);
        QFETCH(QString, message);
        const auto mask = envelopeKey("mask");
        const std::string raw = text.toStdString();
        const QString failure = failureOf([&] { O1SecureEnvelope::deserialize(raw, mask); });
        // Only the start is compared, as this message may go on with further text.
        if (message == QLatin1String("Failed to decrypt"))
            QVERIFY2(failure.startsWith(message), qPrintable(failure));
        else
            QCOMPARE(failure, message);
    }

    void missingMaskKey()
    {
        const auto envelope = vaultEnvelope();
        QCOMPARE(failureOf([&] { envelope->serialize(nullptr); }), QStringLiteral("Invalid parameter"));
        QCOMPARE(failureOf([] { O1SecureEnvelope::deserialize("{ }", nullptr); }),
                 QStringLiteral("Invalid parameter"));
    }

    void rc4EnvelopeFromPassphrase()
    {
        const std::string passphrase = "b4e17a92-3c58-4f0d-9a61-2e7d85c0f349";
        const auto envelope = O1SecureEnvelope::generateRC4EnvelopeFromPassphrase(passphrase);
        QVERIFY(!envelope->getIV());
        QCOMPARE(envelope->getKey()->getAlgorithm(), 0);
        // PBKDF2-HMAC-SHA1 over the passphrase, salted with its SHA-512, 1024 iterations, 5 bytes.
        QCOMPARE(bytesToHex(bytesOf(envelope->getKey()->getData(), envelope->getKey()->getLength())),
                 std::string("4d137ffe01"));
        // 64 bytes is the size of a SHA-512 result. The salt comes from the passphrase and not
        // from a random source, which is why the second envelope below has the same key.
        QCOMPARE(envelope->getSalt()->getLength(), 64);
        const auto again = O1SecureEnvelope::generateRC4EnvelopeFromPassphrase(passphrase);
        QCOMPARE(bytesOf(again->getKey()->getData(), 5), bytesOf(envelope->getKey()->getData(), 5));
        QCOMPARE(failureOf([] { O1SecureEnvelope::generateRC4EnvelopeFromPassphrase(""); }),
                 QStringLiteral("Invalid parameter"));
    }
};

VELMORA_TEST(TstEnvelope, "envelope")
#include "tst_envelope.moc"
