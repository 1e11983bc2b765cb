#include "zadazi/crypto/sha1.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace zadazi::crypto {
namespace {

EVP_MD_CTX* md(void* p) { return static_cast<EVP_MD_CTX*>(p); }

void start(EVP_MD_CTX* ctx) {
  if (EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) != 1) std::abort();  // the default provider has SHA-1
}

}  // namespace

Sha1::Sha1() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) std::abort();  // out of memory
  start(md(ctx_));
}

Sha1::~Sha1() { EVP_MD_CTX_free(md(ctx_)); }

void Sha1::update(ByteView data) noexcept {
  if (!data.empty() && EVP_DigestUpdate(md(ctx_), data.data(), data.size()) != 1) std::abort();
}

Digest20 Sha1::finalize() noexcept {
  Digest20 out;
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(md(ctx_), out.data(), &length) != 1 || length != out.size()) std::abort();
  start(md(ctx_));
  return out;
}

Digest20 sha1(ByteView data) noexcept {
  Sha1 h;
  h.update(data);
  return h.finalize();
}

}  // namespace zadazi::crypto
