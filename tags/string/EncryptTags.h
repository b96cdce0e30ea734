// The tags of the module "Encryption": Base64 both ways, the MD5 digest in hexadecimal, and Blowfish
// with a caller's seed in the format other systems decrypt (ECB, zero padding, lower-case hexadecimal).
//
// The tags keep nothing between calls. Blowfish runs through OpenSSL's legacy provider, loaded once
// for the process into a library context of its own (beside the default provider) and then only
// read; every call makes its own cipher context.
#pragma once

#include <string>
#include <string_view>

namespace orvik {

// Registers encode_base64, decode_base64, encrypt_md5, encrypt_blowfish and decrypt_blowfish.
void Encrypt_Register();

// Blowfish over whole blocks of 8 bytes with the key's bytes (1 to 72 of them count); `out` receives
// as many bytes as `data` holds, which must be a multiple of 8. False when the cipher is not available
// (the reason logged once) or the key is empty.
bool BlowfishECB(bool encrypt, std::string_view key, std::string_view data, std::string& out);

// The plain text up to its first zero byte and that zero byte, zero-padded to whole blocks, encrypted.
bool EncodeBF(std::string_view plain, std::string_view key, std::string& cipher);
// The bytes zero-padded to whole blocks, decrypted (the padded length, nothing cut).
bool DecodeBF(std::string_view cipher, std::string_view key, std::string& plain);

}  // namespace orvik
