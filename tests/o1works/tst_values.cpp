/*
 * Tests the o1works key, IV, salt, HMAC, digest, cipher and envelope classes against direct
 * OpenSSL calls, stored known answers and exact failure messages. Qt Test runs the private slots,
 * and a slot with a _data partner runs once per row of that partner's table. The class has no
 * fields, so slots pass no state to each other; what they share is the provider setup done first
 * and the small helpers above the class. Those helpers turn keys and IVs into byte strings, derive
 * repeatable keys from passphrases and run the reference cipher. Expected errors go through
 * failureOf, which gives the message to compare.
 */
#include "functionmetatype.h"
#include "testregistry.h"

#include "cryptofailure.h"
#include "logcapture.h"
#include "o1encryption.h"
#include "o1encryptioniv.h"
#include "o1encryptionkey.h"
#include "o1hmac.h"
#include "o1md.h"
#include "o1salt.h"
#include "o1secureenvelope.h"
#include "o1security.h"
#include "opensslproviders.h"

#include <QTest>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <functional>
#include <memory>

using namespace o1works;


namespace {

// The length is passed explicitly because key bytes are binary: a zero byte inside the key would
// cut the string short if it were read as C text. The pointer must not be null.
std::string keyBytes(const std::shared_ptr<O1EncryptionKey> &key)
{
    return std::string(reinterpret_cast<const char *>(key->getData()), std::size_t(key->getLength()));
}

std::string ivBytes(const std::shared_ptr<O1EncryptionIV> &iv)
{
    return std::string(reinterpret_cast<const char *>(iv->getData()), std::size_t(iv->getLength()));
}

// The salt is fixed, so a given passphrase and algorithm give the same key on every run. Tests
// that need a known pair of keys depend on this. importSalt takes hex text, hence the conversion
// of "salt" to "73616c74".
std::shared_ptr<O1EncryptionKey> passphraseKey(const std::string &passphrase, int algorithm = O1Security::Aes256Cbc)
{
    return O1EncryptionKey::generateKeyFromPassphrase(passphrase, algorithm, O1Salt::importSalt(bytesToHex("salt")));
}

// The same operation done directly with OpenSSL, as the reference for the library's output.
std::string referenceCipher(const EVP_CIPHER *cipher, const std::string &key, const std::string &iv,
                            const std::string &input, bool encrypt)
{
    EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
    // Padding can make the output longer than the input by up to one block, 16 bytes for AES, so
    // 32 spare bytes are enough. They also keep &out[0] valid for empty input.
    std::string out(input.size() + 32, '\0');
    int length = 0;
    int last = 0;
    // Initialisation takes two steps: the first call selects only the cipher, so that the key
    // length can be set before the second call reads the key. With a variable-length cipher such
    // as RC4, the length decides how many key bytes are used.
    EVP_CipherInit_ex(context, cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_key_length(context, int(key.size()));
    // An empty IV string becomes a null pointer, which suits the ciphers that take no vector, RC4
    // and ECB.
    EVP_CipherInit_ex(context, nullptr, nullptr, reinterpret_cast<const unsigned char *>(key.data()),
                      iv.empty() ? nullptr : reinterpret_cast<const unsigned char *>(iv.data()), encrypt ? 1 : 0);
    EVP_CipherUpdate(context, reinterpret_cast<unsigned char *>(&out[0]), &length,
                     reinterpret_cast<const unsigned char *>(input.data()), int(input.size()));
    // The final block goes right after what the update wrote. For 33 bytes under AES-CBC the
    // update yields 32 and the final call 16, so the result is cut to 48.
    EVP_CipherFinal_ex(context, reinterpret_cast<unsigned char *>(&out[0]) + length, &last);
    EVP_CIPHER_CTX_free(context);
    out.resize(std::size_t(length + last));
    return out;
}

}  // namespace

// A data slot is tied to its test by name alone, the test's name plus _data, so the two must be
// renamed together.
class TstValues : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this once before the other slots and runs none of them if it fails. OpenSSL 3
    // keeps RC4, single DES and MD4, which rows below use, outside its default provider.
    void initTestCase() { QVERIFY(OpenSslProviders::load()); }

    // The algorithms are written as plain numbers, so the rows pin the numbering itself: if the
    // constants were renumbered, the key lengths would no longer match. Lengths are in bytes, for
    // example 40 bits is 5.
    void randomKeys_data()
    {
        QTest::addColumn<int>("algorithm");
        QTest::addColumn<int>("length");
        QTest::newRow("rc4_40") << 0 << 5;
        QTest::newRow("des3_cbc") << 1 << 24;
        QTest::newRow("des_ecb") << 2 << 8;
        QTest::newRow("aes_256_cbc") << 3 << 32;
    }

    void randomKeys()
    {
        QFETCH(int, algorithm);
        QFETCH(int, length);
        const auto first = O1EncryptionKey::generateKey(algorithm);
        const auto second = O1EncryptionKey::generateKey(algorithm);
        QCOMPARE(first->getLength(), length);
        QCOMPARE(first->getAlgorithm(), algorithm);
        // Two draws should differ. Even for the shortest key, 5 bytes, a chance match is about one
        // in 2^40.
        QVERIFY(keyBytes(first) != keyBytes(second));
    }

    // The IV is as long as the cipher's block: 16 bytes for AES, 8 for triple DES.
    void randomIVs()
    {
        const auto iv = O1EncryptionIV::generateIV(O1Security::Aes256Cbc);
        QCOMPARE(iv->getLength(), 16);
        QCOMPARE(iv->getAlgorithm(), 3);
        QCOMPARE(O1EncryptionIV::generateIV(O1Security::Des3Cbc)->getLength(), 8);
        // RC4 is a stream cipher and ECB chains no blocks, so neither has an IV to generate. The
        // random generator reports this as a failure, while the passphrase variant returns null
        // for RC4.
        QCOMPARE(failureOf([] { O1EncryptionIV::generateIV(O1Security::Rc4_40); }),
                 QStringLiteral("Failed to generate IV"));
        QCOMPARE(failureOf([] { O1EncryptionIV::generateIV(O1Security::DesEcb); }),
                 QStringLiteral("Failed to generate IV"));
    }

    // The known answer fixes salt handling, iteration count and hash together. A change to any of
    // them would give a different key for the same passphrase.
    void keyFromPassphraseIsPbkdf2Sha1()
    {
        // PBKDF2-HMAC-SHA1("correct horse", "salt", 1024 iterations, 32 bytes)
        const auto key = passphraseKey("correct horse");
        QCOMPARE(key->getLength(), 32);
        QCOMPARE(key->getAlgorithm(), 3);
        QCOMPARE(QString::fromStdString(bytesToHex(keyBytes(key))),
                 QStringLiteral("35ecfa096f7fbf6e6d348a1319a8a9e3051252ca2c84d9f42b6bacf7f9fa577f"));
        // The derived length follows the algorithm: the same passphrase gives 5 bytes for RC4-40
        // instead of 32.
        QCOMPARE(passphraseKey("correct horse", O1Security::Rc4_40)->getLength(), 5);
        QCOMPARE(failureOf([] { passphraseKey(""); }), QStringLiteral("Invalid parameter"));
    }

    // The IV depends on passphrase and algorithm alone, with no salt argument. The triple DES
    // value is the first 8 bytes of the 16-byte AES value, so the algorithm decides only how much
    // is kept.
    void ivFromPassphrase()
    {
        const auto iv = O1EncryptionIV::generateIVFromPassphrase("correct horse", O1Security::Aes256Cbc);
        QCOMPARE(QString::fromStdString(bytesToHex(ivBytes(iv))), QStringLiteral("56b698defedb5a435b634afe3320bbaf"));
        QCOMPARE(iv->getAlgorithm(), 3);
        const auto desIv = O1EncryptionIV::generateIVFromPassphrase("correct horse", O1Security::Des3Cbc);
        QCOMPARE(QString::fromStdString(bytesToHex(ivBytes(desIv))), QStringLiteral("56b698defedb5a43"));

        // The capture has to exist before the call. It shows that a cipher without an IV gives a
        // quiet null, with neither an exception nor a log line, while an empty passphrase is a
        // failure.
        LogCapture log;
        QVERIFY(!O1EncryptionIV::generateIVFromPassphrase("correct horse", O1Security::Rc4_40));
        QVERIFY(log.lines().isEmpty());
        QCOMPARE(failureOf([] { O1EncryptionIV::generateIVFromPassphrase("", O1Security::Aes256Cbc); }),
                 QStringLiteral("Invalid parameter"));
    }

    void exportLengthsAndZeroIv()
    {
        const auto mask = passphraseKey("mask");
        const auto key = O1EncryptionKey::generateKey(O1Security::Aes256Cbc);
        const auto iv = O1EncryptionIV::generateIV(O1Security::Aes256Cbc);
        const std::string keyText = key->exportKey(mask);
        const std::string ivText = iv->exportIV(mask);
        // The prefix "aes_256_cbc:" has 12 characters. The 32-byte key is a whole number of
        // blocks, so padding adds a full block: 48 bytes, or 96 hex digits. The 16-byte IV
        // likewise grows to 32 bytes, or 64 digits.
        QCOMPARE(keyText.size(), std::size_t(12 + 96));
        QCOMPARE(ivText.size(), std::size_t(12 + 64));
        QCOMPARE(QString::fromStdString(keyText.substr(0, 12)), QStringLiteral("aes_256_cbc:"));
        QCOMPARE(QString::fromStdString(ivText.substr(0, 12)), QStringLiteral("aes_256_cbc:"));

        // The masked bytes are AES-256-CBC under the mask key with an all-zero IV.
        const std::string zeroIv(16, '\0');
        QCOMPARE(hexToBytes(keyText.substr(12)),
                 referenceCipher(EVP_aes_256_cbc(), keyBytes(mask), zeroIv, keyBytes(key), true));
        QCOMPARE(hexToBytes(ivText.substr(12)),
                 referenceCipher(EVP_aes_256_cbc(), keyBytes(mask), zeroIv, ivBytes(iv), true));
        // An export is a fixed function of key and mask.
        QCOMPARE(key->exportKey(mask), keyText);
    }

    // Importing needs the same mask that was used for the export. The algorithm is not passed in:
    // it comes back from the text prefix.
    void importRoundTrip()
    {
        const auto mask = passphraseKey("mask");
        const auto key = O1EncryptionKey::generateKey(O1Security::Aes256Cbc);
        const auto iv = O1EncryptionIV::generateIV(O1Security::Aes256Cbc);
        const auto importedKey = O1EncryptionKey::importKey(key->exportKey(mask), mask);
        const auto importedIv = O1EncryptionIV::importIV(iv->exportIV(mask), mask);
        QCOMPARE(keyBytes(importedKey), keyBytes(key));
        QCOMPARE(importedKey->getAlgorithm(), 3);
        QCOMPARE(ivBytes(importedIv), ivBytes(iv));

        // The mask must be of the same cipher as the key it covers, so an RC4 key gets an RC4
        // mask.
        const auto rc4Mask = passphraseKey("mask", O1Security::Rc4_40);
        const auto rc4Key = O1EncryptionKey::generateKey(O1Security::Rc4_40);
        const std::string rc4Text = rc4Key->exportKey(rc4Mask);
        // "rc4_40:" has 7 characters, and a stream cipher adds no padding, so 5 key bytes become
        // exactly 10 hex digits.
        QCOMPARE(rc4Text.size(), std::size_t(7 + 10));
        QCOMPARE(keyBytes(O1EncryptionKey::importKey(rc4Text, rc4Mask)), keyBytes(rc4Key));
    }

    void exportImportFailures_data()
    {
        // A column can hold std::function<void()> only if Qt's meta-type system knows that type.
        // Each row stores a call that is made later by the test slot.
        QTest::addColumn<std::function<void()>>("call");
        QTest::addColumn<QString>("message");
        const auto mask = passphraseKey("mask");
        const auto otherMask = passphraseKey("other mask");
        const auto desMask = passphraseKey("mask", O1Security::Des3Cbc);
        const auto key = O1EncryptionKey::generateKey(O1Security::Aes256Cbc);
        const auto iv = O1EncryptionIV::generateIV(O1Security::Aes256Cbc);
        const std::string keyText = key->exportKey(mask);
        // Skips the 12 characters of "aes_256_cbc:", leaving just the masked digits, which rows
        // below join to other prefixes.
        const std::string hex = keyText.substr(12);

        // The lambdas capture by value because they run after this function has returned. The
        // copied shared pointers keep keys and masks alive until then; capturing by reference
        // would leave them dangling.
        QTest::newRow("export under a mask of another cipher")
            << std::function<void()>([=] { key->exportKey(desMask); }) << "Invalid mask key";
        QTest::newRow("IV export under a mask of another cipher")
            << std::function<void()>([=] { iv->exportIV(desMask); }) << "Invalid mask key";
        QTest::newRow("export without mask")
            << std::function<void()>([=] { key->exportKey(nullptr); }) << "Invalid mask key";
        QTest::newRow("import without mask")
            << std::function<void()>([=] { O1EncryptionKey::importKey(keyText, nullptr); }) << "Invalid mask key";
        QTest::newRow("import of nothing")
            << std::function<void()>([=] { O1EncryptionKey::importKey("", mask); }) << "Invalid key";
        // The digits here are valid, so the extra ":00" part alone causes the refusal.
        QTest::newRow("two colons")
            << std::function<void()>([=] { O1EncryptionKey::importKey("aes_256_cbc:" + hex + ":00", mask); })
            << "Failed to import key";
        QTest::newRow("IV with two colons")
            << std::function<void()>([=] { O1EncryptionIV::importIV("aes_256_cbc:" + hex + ":00", mask); })
            << "Failed to import IV";
        QTest::newRow("unknown cipher")
            << std::function<void()>([=] { O1EncryptionKey::importKey("aes_128_cbc:" + hex, mask); })
            << "Unsupported cipher algorithm: aes_128_cbc";
        // des3_cbc is a supported name, unlike aes_128_cbc in the row before, so the failure comes
        // from the mismatch with the AES mask and carries the general import message.
        QTest::newRow("cipher other than the mask's")
            << std::function<void()>([=] { O1EncryptionKey::importKey("des3_cbc:" + hex, mask); })
            << "Failed to import key";
        // Without authentication a wrong key passes the padding check for one cipher text in
        // about 256: a fixed key makes the row fail the check every time.
        const std::string fixedKeyText = passphraseKey("exported")->exportKey(mask);
        // Both masks and the exported key come from fixed passphrases. Changing any of these
        // passphrases, or the derivation, picks a new pair that might pass the padding check, so
        // the row would have to be checked again.
        QTest::newRow("wrong mask key")
            << std::function<void()>([=] { O1EncryptionKey::importKey(fixedKeyText, otherMask); })
            << "Failed to decryptFinal";
        QTest::newRow("no hex digits")
            << std::function<void()>([=] { O1EncryptionKey::importKey("aes_256_cbc:", mask); })
            << "Failed to import key";
    }

    void exportImportFailures()
    {
        QFETCH(std::function<void()>, call);
        QFETCH(QString, message);
        QCOMPARE(failureOf(call), message);
    }

    void salts()
    {
        const auto salt = O1Salt::generateSalt(32);
        // Lengths count bytes and the export is hex, so 32 bytes give 64 characters.
        QCOMPARE(salt->getLength(), 32);
        QCOMPARE(salt->exportSalt().size(), std::size_t(64));
        QVERIFY(salt->exportSalt() != O1Salt::generateSalt(32)->exportSalt());
        QCOMPARE(O1Salt::importSalt(salt->exportSalt())->exportSalt(), salt->exportSalt());

        // A salt made from text is the plain digest of that text, with nothing random in it, so
        // equal text gives an equal salt.
        const auto fromText = O1Salt::generateSaltFromString("text", O1Security::Sha512);
        QCOMPARE(fromText->getLength(), 64);
        QCOMPARE(fromText->exportSalt(), bytesToHex(sha512Digest("text")));

        // Three hex digits do not form whole bytes. The import then returns an object of length 0
        // instead of failing, so callers need isPresent to notice it. An empty string, by
        // contrast, is refused outright.
        const auto odd = O1Salt::importSalt("abc");
        QCOMPARE(odd->getLength(), 0);
        QVERIFY(!O1Salt::isPresent(odd));
        QCOMPARE(odd->exportSalt(), std::string());

        QCOMPARE(failureOf([] { O1Salt::generateSalt(0); }), QStringLiteral("Invalid parameter"));
        QCOMPARE(failureOf([] { O1Salt::importSalt(""); }), QStringLiteral("Invalid parameter"));
        QCOMPARE(failureOf([] { O1Salt::generateSaltFromString("", 2); }),
                 QStringLiteral("Invalid parameter"));
        // An unknown digest number gives a salt message here, not the "Unsupported digest
        // algorithm" text that O1Hmac and O1Md produce.
        QCOMPARE(failureOf([] { O1Salt::generateSaltFromString("text", 9); }),
                 QStringLiteral("Failed to generate salt"));
    }

    void hmacMatchesOpenSsl_data()
    {
        QTest::addColumn<int>("digest");
        QTest::newRow("sha1") << 0;
        QTest::newRow("sha256") << 1;
        QTest::newRow("sha512") << 2;
        QTest::newRow("md4") << 3;
        QTest::newRow("md5") << 4;
    }

    void hmacMatchesOpenSsl()
    {
        QFETCH(int, digest);
        const auto key = passphraseKey("hmac key");
        // "first part, " is 12 characters long, which is where the updates below split the
        // message.
        const std::string message = "first part, second part";
        const auto hmac = O1Hmac::initWithKeyAndAlgorithm(key, digest);
        hmac->update(reinterpret_cast<const unsigned char *>(message.data()), 12);
        // A null pointer with a non-zero length and a valid pointer with length 0 must both leave
        // the running HMAC unchanged. If either added anything, the result would differ from the
        // one-shot value.
        hmac->update(nullptr, 5);
        hmac->update(reinterpret_cast<const unsigned char *>(message.data()) + 12, 0);
        hmac->update(reinterpret_cast<const unsigned char *>(message.data()) + 12, message.size() - 12);
        const std::string result = hmac->final();

        // The buffer has room for the longest digest, and OpenSSL stores the real size in length,
        // for example 20 for SHA-1, so only those bytes are compared.
        unsigned char expected[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        HMAC(O1Security::getEvpMd(digest), key->getData(), key->getLength(),
             reinterpret_cast<const unsigned char *>(message.data()), message.size(), expected, &length);
        QCOMPARE(result, std::string(reinterpret_cast<const char *>(expected), length));
    }

    void hmacServesOneComputation()
    {
        const auto hmac = O1Hmac::initWithKeyAndAlgorithm(passphraseKey("hmac key"), O1Security::Sha512);
        // Finalizing without an update is allowed: it gives the HMAC of the empty message, 64
        // bytes for SHA-512.
        QCOMPARE(hmac->final().size(), std::size_t(64));
        // The first final call ends the computation. Both a second final and a later update fail,
        // so a new message needs a new object.
        QCOMPARE(failureOf([&] { hmac->final(); }), QStringLiteral("Failed to finalize hmac"));
        QCOMPARE(failureOf([&] {
                     const unsigned char byte = 1;
                     hmac->update(&byte, 1);
                 }),
                 QStringLiteral("Failed to update hmac"));
        QCOMPARE(failureOf([] { O1Hmac::initWithKeyAndAlgorithm(passphraseKey("k"), 8); }),
                 QStringLiteral("Unsupported digest algorithm: 8"));
    }

    // Block ciphers pad up to the next whole block and add a full one when the input already fits:
    // 16 bytes become 32, and 33 become 48. DES blocks are 8 bytes, so 9 becomes 16. RC4 keeps the
    // length, 427 in and out.
    void cipherMatchesOpenSsl_data()
    {
        QTest::addColumn<int>("algorithm");
        QTest::addColumn<int>("plainLength");
        QTest::addColumn<int>("cipherLength");
        QTest::newRow("aes, 16 bytes") << 3 << 16 << 32;
        QTest::newRow("aes, 1 byte") << 3 << 1 << 16;
        QTest::newRow("aes, 33 bytes") << 3 << 33 << 48;
        QTest::newRow("des3, 8 bytes") << 1 << 8 << 16;
        QTest::newRow("des_ecb, 9 bytes") << 2 << 9 << 16;
        QTest::newRow("rc4_40, 427 bytes") << 0 << 427 << 427;
    }

    void cipherMatchesOpenSsl()
    {
        QFETCH(int, algorithm);
        QFETCH(int, plainLength);
        QFETCH(int, cipherLength);
        const auto key = O1EncryptionKey::generateKey(algorithm);
        // The pointer stays null for RC4 and DES-ECB. setEncryptionIV accepts null, unlike
        // setEncryptionKey, and the reference cipher gets an empty string for the same case.
        std::shared_ptr<O1EncryptionIV> iv;
        if (O1Security::getIVLength(algorithm) > 0)
            iv = O1EncryptionIV::generateIV(algorithm);
        const std::string plain = O1Security::genRandomData(std::size_t(plainLength));

        O1Encryption encryption(algorithm);
        encryption.setEncryptionKey(key);
        encryption.setEncryptionIV(iv);
        const std::string cipher = encryption.encrypt(plain, true);
        QCOMPARE(int(cipher.size()), cipherLength);
        QCOMPARE(cipher, referenceCipher(O1Security::getEvpCipher(algorithm), keyBytes(key), iv ? ivBytes(iv) : "",
                                         plain, true));

        // A separate object does the decryption, so the round trip depends on key and IV alone and
        // not on state left from encrypting.
        O1Encryption decryption(algorithm);
        decryption.setEncryptionKey(key);
        decryption.setEncryptionIV(iv);
        QCOMPARE(decryption.decrypt(cipher, true), plain);
    }

    void cipherEdgeCases()
    {
        const auto key = O1EncryptionKey::generateKey(O1Security::Aes256Cbc);
        O1Encryption encryption(O1Security::Aes256Cbc);
        encryption.setEncryptionKey(key);
        QVERIFY(encryption.encrypt(nullptr, 16, true).empty());
        // Empty input gives empty output, not the block of pure padding that OpenSSL itself would
        // produce for it.
        QVERIFY(encryption.encrypt(std::string(), true).empty());
        // The refused null leaves the earlier key in place: the same object still encrypts with it
        // below.
        QCOMPARE(failureOf([&] { encryption.setEncryptionKey(nullptr); }),
                 QStringLiteral("Invalid parameter"));

        // Without an IV, CBC runs with the all-zero vector.
        const std::string plain(20, 'p');
        QCOMPARE(encryption.encrypt(plain, true),
                 referenceCipher(EVP_aes_256_cbc(), keyBytes(key), std::string(16, '\0'), plain, true));

        // A vector that does not fit the cipher is refused before OpenSSL reads it.
        O1Encryption mismatched(O1Security::Aes256Cbc);
        mismatched.setEncryptionKey(key);
        // The message names the length given and the length needed: an 8-byte triple DES vector
        // where AES wants 16.
        mismatched.setEncryptionIV(O1EncryptionIV::generateIV(O1Security::Des3Cbc));
        QCOMPARE(failureOf([&] { mismatched.encrypt(plain, true); }),
                 QStringLiteral("Failed to initialize cipher 8 16"));

        O1Encryption shortKey(O1Security::Aes256Cbc);
        // A triple DES key has 24 bytes where AES-256 needs 32. The message gives the length that
        // was passed.
        shortKey.setEncryptionKey(O1EncryptionKey::generateKey(O1Security::Des3Cbc));
        QCOMPARE(failureOf([&] { shortKey.encrypt(plain, true); }),
                 QStringLiteral("Failed to initialize cipher 24"));

        // Fixed keys: a random wrong key passes the padding check for one cipher text in 256.
        O1Encryption rightKey(O1Security::Aes256Cbc);
        rightKey.setEncryptionKey(passphraseKey("right"));
        O1Encryption wrongKey(O1Security::Aes256Cbc);
        wrongKey.setEncryptionKey(passphraseKey("wrong"));
        QCOMPARE(failureOf([&] { wrongKey.decrypt(rightKey.encrypt(plain, true), true); }),
                 QStringLiteral("Failed to decryptFinal"));
    }

    void envelopeEncryption()
    {
        // Fixed keys and IV: a random wrong key passes the padding check for one cipher text
        // in 256, so only a known pair shows the failure every time.
        const auto envelope = std::make_shared<O1SecureEnvelope>();
        envelope->setKey(passphraseKey("envelope"));
        envelope->setIV(O1EncryptionIV::generateIVFromPassphrase("envelope", O1Security::Aes256Cbc));
        const std::string plain = "settings";
        const std::string cipher = O1Encryption::encryptData(plain, envelope);
        // "settings" has 8 bytes and is padded to one 16-byte block.
        QCOMPARE(cipher.size(), std::size_t(16));
        QCOMPARE(cipher, referenceCipher(EVP_aes_256_cbc(), keyBytes(envelope->getKey()), ivBytes(envelope->getIV()),
                                         plain, true));
        QCOMPARE(O1Encryption::decryptData(cipher, envelope), plain);
        QVERIFY(O1Encryption::encryptData(std::string(), envelope).empty());
        // The expected size is n / 16 + 1 blocks: 15 gives 16, 16 and 17 give 32, and 100 gives
        // 112. Zero is a case of its own, as empty input is not padded.
        for (int n : {0, 1, 15, 16, 17, 100})
            QCOMPARE(O1Encryption::encryptData(std::string(std::size_t(n), 'x'), envelope).size(),
                     std::size_t(n == 0 ? 0 : 16 * (n / 16 + 1)));

        // Failures inside become empty results, with the reason in the log.
        const auto other = std::make_shared<O1SecureEnvelope>();
        // This envelope has no IV either. The cipher text is a single block, so the vector as well
        // as the key affects the padding bytes, and changing either could alter the outcome.
        other->setKey(passphraseKey("wrong"));
        LogCapture log;
        QVERIFY(O1Encryption::decryptData(cipher, other).empty());
        // An envelope without a key produces the "Invalid parameter" line looked for below. An
        // empty result can thus mean empty input or a failure, and the log tells them apart.
        QVERIFY(O1Encryption::encryptData(plain, std::make_shared<O1SecureEnvelope>()).empty());
        QVERIFY(log.allText().contains(QLatin1String("Failed to decryptFinal")));
        QVERIFY(log.allText().contains(QLatin1String("Invalid parameter")));

        // A missing envelope is treated differently from a bad one: the call itself fails and does
        // not return an empty string.
        QCOMPARE(failureOf([] { O1Encryption::encryptData("x", nullptr); }),
                 QStringLiteral("Invalid parameter"));
        QCOMPARE(failureOf([] { O1Encryption::decryptData("x", nullptr); }),
                 QStringLiteral("Invalid parameter"));
    }

    void digestFailures()
    {
        QCOMPARE(failureOf([] { O1Md::md("x", 7); }), QStringLiteral("Unsupported digest algorithm: 7"));
        // Empty input is valid for a plain digest and gives the full 20 bytes of SHA-1, although
        // generateSaltFromString refuses empty text.
        QCOMPARE(O1Md::md("", O1Security::Sha1).size(), std::size_t(20));
    }
};

// The moc output included after this line holds the meta-object code for the class. It has to
// follow the class definition, because the class is declared in a .cpp file and not in a header.
VELMORA_TEST(TstValues, "values")
#include "tst_values.moc"
