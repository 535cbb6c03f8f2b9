/*
 * Turns a key, IV and salt into one line of text and back. serialize writes five name and value
 * pairs in a fixed order, with key and IV masked and an HMAC over the unmasked bytes of all three
 * parts; deserialize restores the parts first and then recomputes that HMAC from them. The mask
 * key serves for both the encryption and the HMAC, so reading needs the same one as writing.
 */
#include "o1secureenvelope.h"

#include "o1encryptioniv.h"
#include "o1encryptionkey.h"
#include "o1hmac.h"
#include "o1salt.h"
#include "o1security.h"

#include <vector>

namespace o1works {

namespace {

// These names and the separator are part of the stored format; a change makes existing texts
// unreadable.
const char kKeyName[] = "key";
const char kIvName[] = "iv";
const char kSaltName[] = "salt";
const char kHmacName[] = "hmac";
const char kMdAlgName[] = "mdalg";
// The blanks matter: an exported key has a bare colon after its cipher's name, and splitting at "
// : " leaves that colon alone.
const char kPairSeparator[] = " : ";

}  // namespace

O1SecureEnvelope::~O1SecureEnvelope() = default;

// The order key, IV, salt is part of the result and must stay the same for writing and reading. An
// absent part adds nothing.
std::string O1SecureEnvelope::computeHmac(const std::shared_ptr<O1EncryptionKey> &hmacKey, int digest) const
{
    const std::shared_ptr<O1Hmac> hmac = O1Hmac::initWithKeyAndAlgorithm(hmacKey, digest);
    if (O1EncryptionKey::isPresent(m_key))
        hmac->update(m_key->getData(), std::size_t(m_key->getLength()));
    if (O1EncryptionIV::isPresent(m_iv))
        hmac->update(m_iv->getData(), std::size_t(m_iv->getLength()));
    if (O1Salt::isPresent(m_salt))
        hmac->update(m_salt->getData(), std::size_t(m_salt->getLength()));
    return bytesToHex(hmac->final());
}

std::string O1SecureEnvelope::serialize(const std::shared_ptr<O1EncryptionKey> &maskKey) const
{
    if (!maskKey)
        O1_RAISE("O1SecureEnvelope::serialize", "Invalid parameter");
    const int digest = O1Security::getDefaultDigestAlgorithm();
    // An absent part becomes an empty value but keeps its pair, as deserialize insists on five. A
    // mask key of another cipher makes exportKey raise.
    const std::string key = O1EncryptionKey::isPresent(m_key) ? m_key->exportKey(maskKey) : std::string();
    const std::string iv = O1EncryptionIV::isPresent(m_iv) ? m_iv->exportIV(maskKey) : std::string();
    const std::string salt = O1Salt::isPresent(m_salt) ? m_salt->exportSalt() : std::string();
    const std::string hmac = computeHmac(maskKey, digest);

    // An envelope with only the salt 0a1b starts "{ key : , iv : , salt : 0a1b, hmac : ".
    std::string text = "{ ";
    text += std::string(kKeyName) + kPairSeparator + key;
    text += std::string(", ") + kIvName + kPairSeparator + iv;
    text += std::string(", ") + kSaltName + kPairSeparator + salt;
    text += std::string(", ") + kHmacName + kPairSeparator + hmac;
    text += std::string(", ") + kMdAlgName + kPairSeparator + O1Security::getEvpMdString(digest);
    text += " }";
    return text;
}

std::string O1SecureEnvelope::getParameter(const std::string &piece, const std::string &name)
{
    // The piece " iv : " splits into " iv" and an empty text, so an empty value still makes a
    // pair.
    const std::vector<std::string> pair = splitString(piece, kPairSeparator);
    if (pair.size() != 2)
        O1_RAISE("O1SecureEnvelope::getParameter", "Invalid pair format");
    if (trimBlanks(pair[0]) != name)
        O1_RAISE("O1SecureEnvelope::getParameter", "Invalid parameter name");
    return trimBlanks(pair[1]);
}

std::shared_ptr<O1SecureEnvelope> O1SecureEnvelope::deserialize(const std::string &text,
                                                                const std::shared_ptr<O1EncryptionKey> &maskKey)
{
    const char *function = "O1SecureEnvelope::deserialize";
    if (!maskKey || text.empty())
        O1_RAISE(function, "Invalid parameter");
    // The values contain no commas, so the split gives one piece per pair. Nothing may follow the
    // closing brace, not even a blank: the brace would then stay in the digest's name, which is
    // looked up below.
    const std::vector<std::string> pieces = splitString(trimRight(trimLeft(text, "{"), "}"), ",");
    if (pieces.size() != 5)
        O1_RAISE(function, "Invalid data format");

    const std::string keyText = getParameter(pieces[0], kKeyName);
    const std::string ivText = getParameter(pieces[1], kIvName);
    const std::string saltText = getParameter(pieces[2], kSaltName);
    const std::string hmacText = getParameter(pieces[3], kHmacName);
    const std::string digestName = getParameter(pieces[4], kMdAlgName);

    std::shared_ptr<O1SecureEnvelope> envelope(new O1SecureEnvelope);
    // importKey raises when decryption yields nothing, so a wrong mask key can end in an exception
    // as well as in the null result of a mismatch.
    if (!keyText.empty())
        envelope->m_key = O1EncryptionKey::importKey(keyText, maskKey);
    if (!ivText.empty())
        envelope->m_iv = O1EncryptionIV::importIV(ivText, maskKey);
    if (!saltText.empty())
        envelope->m_salt = O1Salt::importSalt(saltText);
    // The digest named in the text is used, not the current default, so texts written under
    // another default can still be checked.
    const int digest = O1Security::getDigestAlgorithmFromString(digestName);

    const std::string computed = envelope->computeHmac(maskKey, digest);
    if (hmacText.empty() || computed.empty())
        O1_RAISE(function, "Failed to import secure envelope");
    if (hmacText != computed)
        return nullptr;
    return envelope;
}

std::shared_ptr<O1SecureEnvelope> O1SecureEnvelope::generateRC4EnvelopeFromPassphrase(const std::string &passphrase)
{
    if (passphrase.empty())
        O1_RAISE("O1SecureEnvelope::generateRC4EnvelopeFromPassphrase", "Invalid parameter");
    std::shared_ptr<O1SecureEnvelope> envelope(new O1SecureEnvelope);
    // The salt comes first because the key derivation takes it. Being a digest of the passphrase,
    // it is the same each time, and so is the key.
    envelope->m_salt = O1Salt::generateSaltFromString(passphrase, O1Security::getDefaultDigestAlgorithm());
    envelope->m_key = O1EncryptionKey::generateKeyFromPassphrase(passphrase, O1Security::Rc4_40, envelope->m_salt);
    envelope->m_iv = O1EncryptionIV::generateIVFromPassphrase(passphrase, O1Security::Rc4_40);
    return envelope;
}

}  // namespace o1works
