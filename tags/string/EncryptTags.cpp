/*
 * Converts tag input to Base64, an MD5 digest or Blowfish cipher text, and back where that is
 * possible. Apart from decode_base64, which reads the first parameter only, the tags join their
 * parameters with CollectInput. The Blowfish tags then take their key from FindSeed and pass
 * through EncodeBF or DecodeBF, which settle zero bytes and padding, to BlowfishECB, which drives
 * OpenSSL. The hexadecimal form exists only in the tag functions; the functions declared in the
 * header work on raw bytes.
 */
#include "tags/string/EncryptTags.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include "capi/orvik.h"
#include "foundation/CharBuffer.h"
#include "foundation/MD5.h"
#include "foundation/osError.h"
#include "text/OPEncoding.h"

namespace orvik {

namespace {

constexpr char kModule[] = "Encryption";
constexpr int kRegistrationFlags = 2;
// Blowfish's block size in bytes. Padding, the length test and the search for the end of a
// decrypted text all count on it.
constexpr std::size_t kBlock = 8;
constexpr std::size_t kMaxKey = 72;  // Blowfish reads no more key bytes than its eighteen subkeys

// The legacy provider's Blowfish in a library context of our own, so that loading it changes
// nothing for the rest of the process. Made once; only read afterwards.
class BlowfishProvider {
public:
    // Each step needs the one before it, and a failure anywhere leaves `fCipher` null. That null
    // is the only sign of failure callers see, through Cipher().
    BlowfishProvider() {
        fLibrary = OSSL_LIB_CTX_new();
        if (fLibrary) {
            fLegacy = OSSL_PROVIDER_load(fLibrary, "legacy");
            // Once a provider has been loaded explicitly, OpenSSL no longer brings in the default
            // one by itself, so it is loaded here by name.
            fDefault = OSSL_PROVIDER_load(fLibrary, "default");
        }
        if (fLegacy && fDefault) fCipher = EVP_CIPHER_fetch(fLibrary, "BF-ECB", nullptr);
        if (!fCipher)
            orvik_log(0, "Blowfish is not available: OpenSSL's legacy provider could not be loaded.");
    }
    BlowfishProvider(BlowfishProvider const&) = delete;
    BlowfishProvider& operator=(BlowfishProvider const&) = delete;
    // Kept for the life of the process: tags may run while static objects are destroyed.
    ~BlowfishProvider() = default;

    EVP_CIPHER const* Cipher() const { return fCipher; }

private:
    OSSL_LIB_CTX* fLibrary = nullptr;
    OSSL_PROVIDER* fLegacy = nullptr;
    OSSL_PROVIDER* fDefault = nullptr;
    EVP_CIPHER* fCipher = nullptr;
};

EVP_CIPHER const* Blowfish() {
    // Initialising a local static is thread-safe: concurrent first callers wait for one
    // construction, so the load and its log line happen once.
    static BlowfishProvider* const provider = new BlowfishProvider();
    return provider->Cipher();
}

// Lets a unique_ptr own the cipher context, so the early returns in BlowfishECB release it too.
struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

// The result is a view into the caller's bytes and must not outlive them. "ab", a zero byte and
// "cd" give "ab"; bytes without a zero come back whole.
std::string_view UpToZero(std::string_view bytes) {
    std::size_t const zero = bytes.find('\0');
    return zero == std::string_view::npos ? bytes : bytes.substr(0, zero);
}

std::string ZeroPadded(std::string_view bytes) {
    std::string padded(bytes);
    // Rounds the size up to a whole block: 5 becomes 8, 8 stays 8, 9 becomes 16, and 0 stays 0.
    padded.resize((padded.size() + kBlock - 1) / kBlock * kBlock, '\0');
    return padded;
}

int ParamCount(void* token) {
    int count = 0;
    return orvik_getTagParamCount(token, &count) == 0 ? count : 0;
}

// Only `text` is lower-cased, and only for ASCII letters, so `word` must be given in lower case.
// The sizes are compared first because `text` comes with a length and need not end in a zero byte.
bool EqualsNoCase(char const* text, std::uint32_t size, char const* word) {
    std::size_t const n = std::strlen(word);
    if (!text || size != n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        char a = text[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (a != word[i]) return false;
    }
    return true;
}

// The input of a tag: the text of every parameter (the raw bytes of a bytes value) in order, but for
// keyword parameters with a non-empty value and, with `skipSeed`, the -seed keyword however given.
std::string CollectInput(void* token, bool skipSeed) {
    std::string input;
    int const count = ParamCount(token);
    for (int i = 0; i < count; ++i) {
        auto const index = static_cast<unsigned>(i);
        Variant* param = nullptr;
        orvik_value_t record{};
        if (orvik_getTagParam2(token, index, &param) != 0 || !param ||
            orvik_getTagParam(token, index, &record) != 0)
            continue;
        // orvik_typeIsA answers 0 when the type matches, so the comparison with 0 means "is a
        // pair".
        bool const keyword = orvik_typeIsA(token, param, ORVIK_TYPE_PAIR) == 0;
        if (keyword && record.data && record.dataSize > 0) continue;
        // Catches what the line above lets through: a -seed with an empty value, or a plain
        // parameter whose text is "-seed".
        if (skipSeed && EqualsNoCase(record.name, record.nameSize, "-seed")) continue;
        if (record.name) input.append(record.name, record.nameSize);
    }
    return input;
}

char const kHex[] = "0123456789abcdef";

// ---- The tags.

int tagBase64EncFunc(void* token, int action) {
    if (action != 1) return 0;
    std::string const input = CollectInput(token, false);
    CharBuffer in(input.data(), static_cast<int>(input.size()));
    CharBuffer out;
    OPEncodeBase64(in, out);
    return orvik_returnTagValueString(token, out.Data() ? out.Data() : "", out.Length());
}

int tagBase64DecFunc(void* token, int) {
    if (ParamCount(token) == 0) return 0;
    orvik_value_t record{};
    if (orvik_getTagParam(token, 0, &record) != 0) return 0;
    CharBuffer in(record.name ? record.name : "", static_cast<int>(record.name ? record.nameSize : 0));
    CharBuffer out;
    OPDecodeBase64(in, out, Base64Reading::kLeadingBlanks);
    // Bytes, also when there are none.
    return orvik_outputTagBytes(token, out.Data() ? out.Data() : "", out.Length());
}

int tagMD5Func(void* token, int action) {
    if (action != 1) return 0;
    std::string const input = CollectInput(token, false);
    // Empty input gives no value at all, not the digest of an empty string.
    if (input.empty()) return 0;
    MD5_CTX context;
    MD5Init(&context);
    // The digest covers every byte, however many there are.
    for (std::size_t at = 0; at < input.size();) {
        // The update takes its length as an `unsigned`, so long input goes in pieces of at most
        // 2^30 bytes; 3 GiB takes three rounds.
        std::size_t const n = std::min<std::size_t>(input.size() - at, 1u << 30);
        MD5Update(&context, reinterpret_cast<unsigned char const*>(input.data() + at),
                  static_cast<unsigned>(n));
        at += n;
    }
    MD5Final(&context);
    char text[33];
    for (int i = 0; i < 16; ++i) {
        // The high half of the byte comes first, so 0xA7 is written as "a7".
        text[2 * i] = kHex[context.digest[i] >> 4];
        text[2 * i + 1] = kHex[context.digest[i] & 15];
    }
    text[32] = 0;
    return orvik_outputTagData(token, text);
}

// The -seed keyword's value: 0, or the failure with its message set.
int FindSeed(void* token, char const* missing, char const* invalid, std::string& seed) {
    orvik_value_t record{};
    if (orvik_findTagParam(token, "-seed", &record) != 0) {
        orvik_setResultMessage(token, missing);
        return kErrInvalidParam;
    }
    // The seed is cut at its first zero byte before the test for emptiness, so a seed that starts
    // with one is reported as invalid.
    seed.assign(
        UpToZero(std::string_view(record.data ? record.data : "", record.data ? record.dataSize : 0)));
    if (seed.empty()) {
        orvik_setResultMessage(token, invalid);
        return kErrInvalidParam;
    }
    return 0;
}

int Unavailable(void* token) {
    orvik_setResultMessage(
        token, "Blowfish is not available on this server: its cipher provider could not be loaded.");
    return kErrInvalidParam;
}

int tagBlowFishEncFunc(void* token, int) {
    std::string const plain = CollectInput(token, true);
    std::string seed;
    if (int const rc = FindSeed(
            token, "Missing Parameter: Encrypt_BlowFish requires that you provide a 'seed' parameter",
            "Invalid Seed: Encrypt_BlowFish requires that you provide a non-empty '-seed' value", seed))
        return rc;
    std::string cipher;
    if (!EncodeBF(plain, seed, cipher)) return Unavailable(token);
    // Two digits for each cipher byte. "hello" with its zero byte fills one block and gives 16
    // digits, a text of eight letters spills into a second block and gives 32, and an empty text
    // still gives 16.
    std::string text(2 * cipher.size(), '\0');
    for (std::size_t i = 0; i < cipher.size(); ++i) {
        auto const byte = static_cast<unsigned char>(cipher[i]);
        text[2 * i] = kHex[byte >> 4];
        text[2 * i + 1] = kHex[byte & 15];
    }
    return orvik_returnTagValueString(token, text.data(), static_cast<int>(text.size()));
}

// A hexadecimal digit as the cipher text's reader takes it: upper-cased, above "9" its code minus 55,
// otherwise its code minus 48, unchecked.
unsigned HexDigit(char c) {
    // 'f' becomes 'F', code 70, and yields 15; '7', code 55, yields 7. The caller keeps only the
    // low byte of the combined digits.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    auto const code = static_cast<unsigned char>(c);
    return c > '9' ? code - 55u : code - 48u;
}

int tagBlowFishDecFunc(void* token, int action) {
    if (action != 1) return 0;
    std::string const text = CollectInput(token, true);
    std::string seed;
    if (int const rc = FindSeed(
            token, "Missing Parameter: Decrypt_BlowFish requires that you provide a '-seed' parameter",
            "Invalid Seed: Decrypt_BlowFish requires that you provide a non-empty '-seed' value", seed))
        return rc;
    // The seed is checked first, so its errors are reported even for an empty text. From here on
    // there is at least one byte, which padding makes a whole block, and the subtraction of kBlock
    // further down depends on that.
    if (text.size() < 2) return 0;
    // An odd last digit is dropped: seven digits give three bytes.
    std::string bytes(text.size() / 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(((HexDigit(text[2 * i]) << 4) + HexDigit(text[2 * i + 1])) & 0xFF);
    std::string plain;
    if (!DecodeBF(bytes, seed, plain)) return Unavailable(token);
    // The text ends at the first zero byte of the last block.
    std::size_t end = plain.size();
    // Only the last block is searched, because that is where EncodeBF puts its closing zero and
    // padding. For 16 decrypted bytes the search starts at 8; zero bytes before that stay part of
    // the output.
    std::size_t const last = plain.size() - kBlock;
    if (std::size_t const zero = plain.find('\0', last); zero != std::string::npos) end = zero;
    return orvik_outputTagData2(token, plain.data(), static_cast<int>(end));
}

}  // namespace

bool BlowfishECB(bool encrypt, std::string_view key, std::string_view data, std::string& out) {
    out.clear();
    EVP_CIPHER const* cipher = Blowfish();
    // OpenSSL takes the data length as an int, hence the upper bound. Partial blocks are refused
    // because padding is switched off below.
    if (!cipher || key.empty() || data.size() % kBlock != 0 || data.size() > INT_MAX) return false;
    // A longer key is cut without an error, so two keys that share their first 72 bytes encrypt
    // alike.
    key = key.substr(0, kMaxKey);
    std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
    // The first init call selects cipher and direction without a key, and the second supplies the
    // key once its length is set. Otherwise OpenSSL would read Blowfish's default of 16 bytes,
    // whatever the key's real size.
    int const direction = encrypt ? 1 : 0;
    // The key's length goes on the context before the key itself.
    if (!context || EVP_CipherInit_ex2(context.get(), cipher, nullptr, nullptr, direction, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_key_length(context.get(), static_cast<int>(key.size())) != 1 ||
        EVP_CipherInit_ex2(context.get(), nullptr, reinterpret_cast<unsigned char const*>(key.data()),
                           nullptr, direction, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1)
        return false;
    // One spare block is the room the EVP calls may ask for. The final resize cuts `out` to what
    // was written, which equals the input's size as no padding is added.
    out.resize(data.size() + kBlock);
    int written = 0, tail = 0;
    if (EVP_CipherUpdate(context.get(), reinterpret_cast<unsigned char*>(out.data()), &written,
                         reinterpret_cast<unsigned char const*>(data.data()),
                         static_cast<int>(data.size())) != 1 ||
        EVP_CipherFinal_ex(context.get(), reinterpret_cast<unsigned char*>(out.data()) + written, &tail) !=
            1) {
        out.clear();
        return false;
    }
    out.resize(static_cast<std::size_t>(written + tail));
    return true;
}

bool EncodeBF(std::string_view plain, std::string_view key, std::string& cipher) {
    std::string text(UpToZero(plain));
    // The closing zero is added even if the text already fills its blocks, so that
    // tagBlowFishDecFunc can find where the text ends.
    text.push_back('\0');
    return BlowfishECB(true, UpToZero(key), ZeroPadded(text), cipher);
}

// A cipher text that is not a whole number of blocks is padded, not refused: 5 bytes are decrypted
// as 8.
bool DecodeBF(std::string_view cipher, std::string_view key, std::string& plain) {
    return BlowfishECB(false, UpToZero(key), ZeroPadded(cipher), plain);
}

void Encrypt_Register() {
    struct Row {
        char const* name;
        orvik_tag_func_t function;
        char const* description;
    };
    static constexpr Row kRows[] = {
        {"encode_base64", &tagBase64EncFunc, "Encode a string into BASE 64 printable"},
        {"decode_base64", &tagBase64DecFunc, "Decode a BASE 64 printable string into ASCII"},
        {"encrypt_md5", &tagMD5Func, "Encrypt string into its MD5 checksum"},
        {"encrypt_blowfish", &tagBlowFishEncFunc, "Encrypt string using BlowFish algorithm"},
        {"decrypt_blowfish", &tagBlowFishDecFunc, "Decrypt string using BlowFish algortihm"},
    };
    for (Row const& row : kRows)
        orvik_registerTagModule(kModule, row.name, row.function, kRegistrationFlags, row.description);
}

}  // namespace orvik
