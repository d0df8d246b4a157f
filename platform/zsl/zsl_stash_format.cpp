// zsl_stash_format: encoding and reading of stash files.
#include "zsl_stash_format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstring>

#include "zsl.h"

namespace zsl {

namespace {

// Converts a password to and from the stash layout and loads it from disk. stashRead checks the
// file, collects its bytes and passes them to stashDecode, while stashEncode builds the same
// layout for writing. Both directions share mask, since XORing twice with the same key stream
// restores the data. Both set their output only on success, so a caller's string is untouched by a
// failure.
constexpr char kMagic[8] = {'Z', 'S', 'L', 'S', 'T', 'S', 'H', '\1'};
constexpr size_t kSaltLen = 16;
// 8 + 16 + 4 = 28 bytes, so a password of 5 bytes gives a file of 33.
constexpr size_t kHeaderLen = sizeof kMagic + kSaltLen + 4;

// XORs data with the key stream derived from salt.
bool mask(const unsigned char* salt, unsigned char* data, size_t len)
{
    unsigned char block[32];
    // With len 40, block 0 covers offsets 0 to 31 and block 1 covers 32 to 39. A len of 0 succeeds
    // without hashing.
    for (size_t off = 0, n = 0; off < len; off += sizeof block, ++n) {
        unsigned char in[kSaltLen + 4];
        memcpy(in, salt, kSaltLen);
        // The block number is hashed in big-endian order. Another order would leave block 0 the
        // same but break existing files whose password exceeds 32 bytes.
        in[kSaltLen] = static_cast<unsigned char>(n >> 24);
        in[kSaltLen + 1] = static_cast<unsigned char>(n >> 16);
        in[kSaltLen + 2] = static_cast<unsigned char>(n >> 8);
        in[kSaltLen + 3] = static_cast<unsigned char>(n);
        unsigned int outLen = 0;
        if (EVP_Digest(in, sizeof in, block, &outLen, EVP_sha256(), nullptr) != 1 || outLen != sizeof block)
            return false;
        for (size_t i = 0; i < sizeof block && off + i < len; ++i) data[off + i] ^= block[i];
    }
    OPENSSL_cleanse(block, sizeof block);
    return true;
}

}  // namespace

void wipe(std::string& s)
{
    // A plain memset on memory about to be discarded may be optimised away; OPENSSL_cleanse is
    // not.
    if (!s.empty()) OPENSSL_cleanse(&s[0], s.size());
    s.clear();
}

bool stashEncode(const std::string& password, std::string& out)
{
    try {
        if (password.size() > kStashMaxPassword) return false;
        std::string buf(kHeaderLen + password.size(), '\0');
        auto* p = reinterpret_cast<unsigned char*>(&buf[0]);
        memcpy(p, kMagic, sizeof kMagic);
        unsigned char* salt = p + sizeof kMagic;
        // A fresh salt makes the same password encode differently each time. The password is not
        // in buf yet, so this exit has nothing to wipe.
        if (RAND_bytes(salt, kSaltLen) != 1) return false;
        const uint32_t n = static_cast<uint32_t>(password.size());
        unsigned char* len = salt + kSaltLen;
        // A length of 300 is stored as the bytes 00 00 01 2C.
        len[0] = static_cast<unsigned char>(n >> 24);
        len[1] = static_cast<unsigned char>(n >> 16);
        len[2] = static_cast<unsigned char>(n >> 8);
        len[3] = static_cast<unsigned char>(n);
        memcpy(p + kHeaderLen, password.data(), password.size());
        if (!mask(salt, p + kHeaderLen, password.size())) {
            wipe(buf);
            return false;
        }
        out.swap(buf);
        return true;
    } catch (...) {
        return false;
    }
}

int stashDecode(const std::string& data, std::string& password)
{
    try {
        if (data.size() < kHeaderLen || memcmp(data.data(), kMagic, sizeof kMagic) != 0) return ZSL_ERR_STASH_FORMAT;
        const auto* p = reinterpret_cast<const unsigned char*>(data.data());
        const unsigned char* salt = p + sizeof kMagic;
        const unsigned char* len = salt + kSaltLen;
        const size_t n = (size_t(len[0]) << 24) | (size_t(len[1]) << 16) | (size_t(len[2]) << 8) | size_t(len[3]);
        // The stored length must account for the file exactly: n = 5 requires 33 bytes, so
        // truncated files and trailing bytes are refused.
        if (n > kStashMaxPassword || data.size() != kHeaderLen + n) return ZSL_ERR_STASH_FORMAT;
        std::string pw(data, kHeaderLen, n);
        if (n > 0 && !mask(salt, reinterpret_cast<unsigned char*>(&pw[0]), n)) {
            wipe(pw);
            return ZSL_ERR_STASH_FORMAT;
        }
        // The old value is overwritten before the swap, which leaves pw holding an empty string.
        wipe(password);
        password.swap(pw);
        return ZSL_OK;
    } catch (...) {
        return ZSL_ERR_NO_MEMORY;
    }
}

int stashRead(const char* path, std::string& password)
{
    if (path == nullptr || *path == '\0') return ZSL_ERR_STASH_OPEN;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ZSL_ERR_STASH_OPEN;
    struct stat st;
    // The checks use the open descriptor, so they concern the very file that is read even if the
    // path is replaced meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return ZSL_ERR_STASH_OPEN;
    }
    // Only the bits for other users are tested: mode 0604 is refused, 0640 passes.
    if (st.st_mode & (S_IROTH | S_IWOTH)) {
        close(fd);
        return ZSL_ERR_STASH_PERMISSIONS;
    }
    int rc = ZSL_OK;
    try {
        std::string data;
        char buf[512];
        for (;;) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n < 0) {
                rc = ZSL_ERR_STASH_OPEN;
                break;
            }
            if (n == 0) break;
            data.append(buf, static_cast<size_t>(n));
            // The largest valid file is 28 + 1024 = 1052 bytes, so reading stops once that is
            // exceeded.
            if (data.size() > kHeaderLen + kStashMaxPassword) {
                rc = ZSL_ERR_STASH_FORMAT;
                break;
            }
        }
        // The bytes read include both salt and masked password, enough to recover it, so buf and
        // data are both overwritten.
        OPENSSL_cleanse(buf, sizeof buf);
        if (rc == ZSL_OK) rc = stashDecode(data, password);
        wipe(data);
    } catch (...) {
        rc = ZSL_ERR_NO_MEMORY;
    }
    close(fd);
    return rc;
}

}  // namespace zsl
