/*
 * Feeds a content source to OpenSSL's MD5 in blocks of at most 1 MiB, so this code never holds a
 * large file whole, and returns the digest as text.
 */
#include "backend/content_md5.h"

#include <memory>
#include <openssl/evp.h>
#include <vector>

std::string ContentMd5(const ContentSource& content) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) return "";
    std::vector<unsigned char> block(1 << 20);
    int64_t total = content.contentLength();
    for (int64_t offset = 0; offset < total;) {
        int64_t got = content.readAt(offset, block.data(), block.size());
        // Ending before the stated length is a failure too, so no digest of partial content is
        // returned.
        if (got <= 0) return "";
        EVP_DigestUpdate(context.get(), block.data(), static_cast<size_t>(got));
        offset += got;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &size) != 1) return "";
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
        // High half first: byte 0x3f gives '3', then 'f'.
        out += digits[digest[i] >> 4];
        out += digits[digest[i] & 15];
    }
    return out;
}
