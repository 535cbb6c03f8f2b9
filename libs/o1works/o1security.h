#pragma once

#include <QByteArray>

#include <cstddef>
#include <string>
#include <vector>

#include <openssl/evp.h>

namespace o1works {

// Algorithm tables, defaults, random data and the OpenSSL error text. Algorithms are
// named by small integers; names are compared case-sensitively.
class O1Security {
public:
    enum Cipher { Rc4_40 = 0, Des3Cbc = 1, DesEcb = 2, Aes256Cbc = 3 };
    enum Digest { Sha1 = 0, Sha256 = 1, Sha512 = 2, Md4 = 3, Md5 = 4 };

    O1Security() = delete;

    static int getDefaultEncAlgorithm();
    static int getDefaultDigestAlgorithm();

    static std::string genRandomData(std::size_t count);

    static int getEncAlgorithmFromString(const std::string &name);
    static std::string getEvpCipherString(int id);
    static const EVP_CIPHER *getEvpCipher(int id);
    static int getKeyLength(int id);
    static int getIVLength(int id);

    static int getDigestAlgorithmFromString(const std::string &name);
    static std::string getEvpMdString(int id);
    static const EVP_MD *getEvpMd(int id);

    static std::string getOpenSSLErrors();
};

// The library's one way of failing: the message (printf rules) with the source file,
// the qualified function and the line goes to the log at debug level, then a plain
// std::exception without text is thrown. Callers catch std::exception.
[[noreturn]] void raiseError(const char *sourceFile, const char *function, int line, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 4, 5)))
#endif
    ;

#define O1_RAISE(function, ...) ::o1works::raiseError(__FILE__, function, __LINE__, __VA_ARGS__)

std::string bytesToHex(const std::string &bytes);
std::string bytesToHex(const unsigned char *data, std::size_t length);
std::string hexToBytes(const std::string &hex);
std::vector<std::string> splitString(const std::string &text, const std::string &separator);
std::string trimLeft(const std::string &text, const std::string &characters);
std::string trimRight(const std::string &text, const std::string &characters);
std::string trimBlanks(const std::string &text);
QByteArray toQByteArray(const std::string &bytes);
std::string toStdString(const QByteArray &bytes);

// Overwrites a buffer that held key material before it is released.
void cleanse(std::string &bytes);
void cleanse(QByteArray &bytes);

}  // namespace o1works
