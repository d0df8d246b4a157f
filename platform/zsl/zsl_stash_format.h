// The stash file: the key database password, obfuscated so that it does
// not stand in the file as plain text.  Obfuscation is not encryption:
// anyone who can read the file can recover the password, so the file
// must be readable only by the server's user.
//
// Layout: the 8 bytes "ZSLSTSH\1", 16 random bytes, the password length
// as 4 bytes (big-endian), then the password bytes, each XORed with a key
// stream made of SHA-256(random bytes || block number) blocks.
#pragma once
#include <string>

namespace zsl {

constexpr size_t kStashMaxPassword = 1024;

// Builds the stash content for password; false when randomness or the
// digest is unavailable or the password is too long.
bool stashEncode(const std::string& password, std::string& out);
// Recovers the password; ZSL_OK or ZSL_ERR_STASH_FORMAT.
int stashDecode(const std::string& data, std::string& password);
// Reads and decodes a stash file.  A file that other users may read or
// write is refused (ZSL_ERR_STASH_PERMISSIONS); ZSL_ERR_STASH_OPEN when
// it cannot be read.
int stashRead(const char* path, std::string& password);

// Overwrites a string's bytes before it is released.
void wipe(std::string& s);

}  // namespace zsl
