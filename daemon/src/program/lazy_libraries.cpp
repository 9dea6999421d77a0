// OpenSSL and libzip, loaded when the daemon first needs them rather than
// when the program starts. Linked at start, libcrypto and libssl were the
// largest share of the dynamic loader's work before main(): mapping them
// and relocating libcrypto's tables wrote about 115 pages (of the ~600
// that a start touches), while a warm start up to the first /health
// answer calls none of their functions (the token and secret are read,
// not made; hashing, signing, encryption and TLS wait for requests).
// libzip, which only the speech voices read, needs libcrypto itself, so
// it is opened on first use too.
//
// This file, built into the program alone, defines the OpenSSL and libzip
// functions the daemon calls. Each resolves its counterpart in
// libcrypto.so.3, libssl.so.3 (the stable names of OpenSSL 3) or
// libzip.so.4 on first use and forwards to it. The definitions stay inside
// the program (hidden): libcurl, opened on its own, and the libraries
// themselves keep binding to the real functions, never to these. Should a
// library be missing, each function answers as the library does on failure
// (a null object, 0 or -1, no error queued; libzip's texts say it is
// missing), so callers report their own errors; nothing aborts.

#define OPENSSL_SUPPRESS_DEPRECATED 1
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
// the declarations then carry no visibility of their own, and the hidden
// definitions below do not clash with them
#define ZIP_EXTERN
#include <zip.h>

#include <dlfcn.h>

#include <cstddef>

namespace {

// libssl needs libcrypto: opening it maps the same libcrypto once more by
// its name, so both handles reach one library.
void* open_library(const char* name) { return ::dlopen(name, RTLD_LAZY | RTLD_LOCAL); }

void* crypto_library() {
  static void* const handle = open_library("libcrypto.so.3");
  return handle;
}

void* ssl_library() {
  static void* const handle = open_library("libssl.so.3");
  return handle;
}

void* zip_library() {
  static void* const handle = open_library("libzip.so.4");
  return handle;
}

// The function `name` of a library as type Fn, or null without the library.
template <class Fn>
Fn resolve(void* library, const char* name) {
  return library ? reinterpret_cast<Fn>(::dlsym(library, name)) : nullptr;
}

}  // namespace

// Resolved once per function, at its first call; `fail` is the answer
// without the library.
#define CORVANTA_FORWARD(lib, ret, name, params, args, fail)                     \
  extern "C" __attribute__((visibility("hidden"))) ret name params {             \
    static const auto real = resolve<decltype(&::name)>(lib##_library(), #name); \
    return real ? real args : fail;                                              \
  }
#define CORVANTA_FORWARD_VOID(lib, name, params, args)                           \
  extern "C" __attribute__((visibility("hidden"))) void name params {            \
    static const auto real = resolve<decltype(&::name)>(lib##_library(), #name); \
    if (real) real args;                                                         \
  }

CORVANTA_FORWARD(crypto, long, BIO_ctrl, (BIO * bp, int cmd, long larg, void* parg), (bp, cmd, larg, parg), 0)
CORVANTA_FORWARD(crypto, size_t, BIO_ctrl_pending, (BIO * b), (b), 0)
CORVANTA_FORWARD(crypto, int, BIO_free, (BIO * a), (a), 0)
CORVANTA_FORWARD(crypto, int, BIO_new_bio_pair, (BIO * *bio1, size_t writebuf1, BIO** bio2, size_t writebuf2),
                 (bio1, writebuf1, bio2, writebuf2), 0)
CORVANTA_FORWARD(crypto, int, BIO_read, (BIO * b, void* data, int dlen), (b, data, dlen), -1)
CORVANTA_FORWARD(crypto, int, BIO_write, (BIO * b, const void* data, int dlen), (b, data, dlen), -1)
CORVANTA_FORWARD(crypto, BIGNUM*, BN_bin2bn, (const unsigned char* s, int len, BIGNUM* ret), (s, len, ret), nullptr)
CORVANTA_FORWARD_VOID(crypto, BN_free, (BIGNUM * a), (a))
CORVANTA_FORWARD_VOID(crypto, CRYPTO_free, (void* ptr, const char* file, int line), (ptr, file, line))
CORVANTA_FORWARD(crypto, int, CRYPTO_memcmp, (const void* in_a, const void* in_b, size_t len), (in_a, in_b, len), 1)
CORVANTA_FORWARD_VOID(crypto, ECDSA_SIG_free, (ECDSA_SIG * sig), (sig))
CORVANTA_FORWARD(crypto, ECDSA_SIG*, ECDSA_SIG_new, (void), (), nullptr)
CORVANTA_FORWARD(crypto, int, ECDSA_SIG_set0, (ECDSA_SIG * sig, BIGNUM* r, BIGNUM* s), (sig, r, s), 0)
CORVANTA_FORWARD_VOID(crypto, ERR_clear_error, (void), ())
CORVANTA_FORWARD(crypto, unsigned long, ERR_get_error, (void), (), 0)
CORVANTA_FORWARD(crypto, const char*, ERR_lib_error_string, (unsigned long e), (e), nullptr)
CORVANTA_FORWARD(crypto, const char*, ERR_reason_error_string, (unsigned long e), (e), nullptr)
CORVANTA_FORWARD(crypto, int, EVP_CIPHER_CTX_ctrl, (EVP_CIPHER_CTX * ctx, int type, int arg, void* ptr),
                 (ctx, type, arg, ptr), 0)
CORVANTA_FORWARD_VOID(crypto, EVP_CIPHER_CTX_free, (EVP_CIPHER_CTX * c), (c))
CORVANTA_FORWARD(crypto, EVP_CIPHER_CTX*, EVP_CIPHER_CTX_new, (void), (), nullptr)
CORVANTA_FORWARD(crypto, int, EVP_DecryptFinal_ex, (EVP_CIPHER_CTX * ctx, unsigned char* outm, int* outl),
                 (ctx, outm, outl), 0)
CORVANTA_FORWARD(crypto, int, EVP_DecryptInit_ex,
                 (EVP_CIPHER_CTX * ctx, const EVP_CIPHER* cipher, ENGINE* impl, const unsigned char* key,
                  const unsigned char* iv),
                 (ctx, cipher, impl, key, iv), 0)
CORVANTA_FORWARD(crypto, int, EVP_DecryptUpdate,
                 (EVP_CIPHER_CTX * ctx, unsigned char* out, int* outl, const unsigned char* in, int inl),
                 (ctx, out, outl, in, inl), 0)
CORVANTA_FORWARD(crypto, int, EVP_DigestVerify,
                 (EVP_MD_CTX * ctx, const unsigned char* sigret, size_t siglen, const unsigned char* tbs, size_t tbslen),
                 (ctx, sigret, siglen, tbs, tbslen), 0)
CORVANTA_FORWARD(crypto, int, EVP_DigestVerifyInit,
                 (EVP_MD_CTX * ctx, EVP_PKEY_CTX** pctx, const EVP_MD* type, ENGINE* e, EVP_PKEY* pkey),
                 (ctx, pctx, type, e, pkey), 0)
CORVANTA_FORWARD(crypto, int, EVP_EncryptFinal_ex, (EVP_CIPHER_CTX * ctx, unsigned char* out, int* outl),
                 (ctx, out, outl), 0)
CORVANTA_FORWARD(crypto, int, EVP_EncryptInit_ex,
                 (EVP_CIPHER_CTX * ctx, const EVP_CIPHER* cipher, ENGINE* impl, const unsigned char* key,
                  const unsigned char* iv),
                 (ctx, cipher, impl, key, iv), 0)
CORVANTA_FORWARD(crypto, int, EVP_EncryptUpdate,
                 (EVP_CIPHER_CTX * ctx, unsigned char* out, int* outl, const unsigned char* in, int inl),
                 (ctx, out, outl, in, inl), 0)
CORVANTA_FORWARD_VOID(crypto, EVP_MD_CTX_free, (EVP_MD_CTX * ctx), (ctx))
CORVANTA_FORWARD(crypto, EVP_MD_CTX*, EVP_MD_CTX_new, (void), (), nullptr)
CORVANTA_FORWARD_VOID(crypto, EVP_PKEY_CTX_free, (EVP_PKEY_CTX * ctx), (ctx))
CORVANTA_FORWARD(crypto, EVP_PKEY_CTX*, EVP_PKEY_CTX_new_from_name,
                 (OSSL_LIB_CTX * libctx, const char* name, const char* propquery), (libctx, name, propquery), nullptr)
CORVANTA_FORWARD_VOID(crypto, EVP_PKEY_free, (EVP_PKEY * pkey), (pkey))
CORVANTA_FORWARD(crypto, int, EVP_PKEY_fromdata,
                 (EVP_PKEY_CTX * ctx, EVP_PKEY** ppkey, int selection, OSSL_PARAM param[]),
                 (ctx, ppkey, selection, param), 0)
CORVANTA_FORWARD(crypto, int, EVP_PKEY_fromdata_init, (EVP_PKEY_CTX * ctx), (ctx), 0)
CORVANTA_FORWARD(crypto, const EVP_CIPHER*, EVP_aes_256_gcm, (void), (), nullptr)
CORVANTA_FORWARD(crypto, const EVP_MD*, EVP_sha256, (void), (), nullptr)
CORVANTA_FORWARD(crypto, unsigned char*, HMAC,
                 (const EVP_MD* evp_md, const void* key, int key_len, const unsigned char* data, size_t data_len,
                  unsigned char* md, unsigned int* md_len),
                 (evp_md, key, key_len, data, data_len, md, md_len), nullptr)
CORVANTA_FORWARD_VOID(crypto, OSSL_PARAM_BLD_free, (OSSL_PARAM_BLD * bld), (bld))
CORVANTA_FORWARD(crypto, OSSL_PARAM_BLD*, OSSL_PARAM_BLD_new, (void), (), nullptr)
CORVANTA_FORWARD(crypto, int, OSSL_PARAM_BLD_push_BN, (OSSL_PARAM_BLD * bld, const char* key, const BIGNUM* bn),
                 (bld, key, bn), 0)
CORVANTA_FORWARD(crypto, int, OSSL_PARAM_BLD_push_octet_string,
                 (OSSL_PARAM_BLD * bld, const char* key, const void* buf, size_t bsize), (bld, key, buf, bsize), 0)
CORVANTA_FORWARD(crypto, int, OSSL_PARAM_BLD_push_utf8_string,
                 (OSSL_PARAM_BLD * bld, const char* key, const char* buf, size_t bsize), (bld, key, buf, bsize), 0)
CORVANTA_FORWARD(crypto, OSSL_PARAM*, OSSL_PARAM_BLD_to_param, (OSSL_PARAM_BLD * bld), (bld), nullptr)
CORVANTA_FORWARD_VOID(crypto, OSSL_PARAM_free, (OSSL_PARAM * p), (p))
CORVANTA_FORWARD(crypto, int, RAND_bytes, (unsigned char* buf, int num), (buf, num), 0)
CORVANTA_FORWARD(crypto, unsigned char*, SHA1, (const unsigned char* d, size_t n, unsigned char* md), (d, n, md),
                 nullptr)
CORVANTA_FORWARD(crypto, unsigned char*, SHA256, (const unsigned char* d, size_t n, unsigned char* md), (d, n, md),
                 nullptr)
CORVANTA_FORWARD(ssl, long, SSL_CTX_ctrl, (SSL_CTX * ctx, int cmd, long larg, void* parg), (ctx, cmd, larg, parg), 0)
CORVANTA_FORWARD_VOID(ssl, SSL_CTX_free, (SSL_CTX * ctx), (ctx))
CORVANTA_FORWARD(ssl, void*, SSL_CTX_get_default_passwd_cb_userdata, (SSL_CTX * ctx), (ctx), nullptr)
CORVANTA_FORWARD(ssl, void*, SSL_CTX_get_ex_data, (const SSL_CTX* ssl, int idx), (ssl, idx), nullptr)
CORVANTA_FORWARD(ssl, SSL_verify_cb, SSL_CTX_get_verify_callback, (const SSL_CTX* ctx), (ctx), nullptr)
CORVANTA_FORWARD(ssl, int, SSL_CTX_load_verify_locations, (SSL_CTX * ctx, const char* CAfile, const char* CApath),
                 (ctx, CAfile, CApath), 0)
CORVANTA_FORWARD(ssl, SSL_CTX*, SSL_CTX_new, (const SSL_METHOD* meth), (meth), nullptr)
CORVANTA_FORWARD_VOID(ssl, SSL_CTX_set_default_passwd_cb_userdata, (SSL_CTX * ctx, void* u), (ctx, u))
CORVANTA_FORWARD(ssl, int, SSL_CTX_set_default_verify_paths, (SSL_CTX * ctx), (ctx), 0)
CORVANTA_FORWARD(ssl, int, SSL_CTX_set_ex_data, (SSL_CTX * ssl, int idx, void* data), (ssl, idx, data), 0)
CORVANTA_FORWARD(ssl, uint64_t, SSL_CTX_set_options, (SSL_CTX * ctx, uint64_t op), (ctx, op), 0)
CORVANTA_FORWARD_VOID(ssl, SSL_CTX_set_verify, (SSL_CTX * ctx, int mode, SSL_verify_cb callback), (ctx, mode, callback))
CORVANTA_FORWARD(ssl, int, SSL_accept, (SSL * ssl), (ssl), -1)
CORVANTA_FORWARD(ssl, int, SSL_connect, (SSL * ssl), (ssl), -1)
CORVANTA_FORWARD(ssl, long, SSL_ctrl, (SSL * ssl, int cmd, long larg, void* parg), (ssl, cmd, larg, parg), 0)
CORVANTA_FORWARD_VOID(ssl, SSL_free, (SSL * ssl), (ssl))
CORVANTA_FORWARD(ssl, int, SSL_get_error, (const SSL* s, int ret_code), (s, ret_code), SSL_ERROR_SSL)
CORVANTA_FORWARD(ssl, void*, SSL_get_ex_data, (const SSL* ssl, int idx), (ssl, idx), nullptr)
CORVANTA_FORWARD(ssl, int, SSL_get_ex_data_X509_STORE_CTX_idx, (void), (), -1)
CORVANTA_FORWARD(ssl, int, SSL_get_shutdown, (const SSL* ssl), (ssl), 0)
CORVANTA_FORWARD(ssl, int, SSL_get_verify_mode, (const SSL* s), (s), 0)
CORVANTA_FORWARD(ssl, SSL*, SSL_new, (SSL_CTX * ctx), (ctx), nullptr)
CORVANTA_FORWARD(ssl, int, SSL_read, (SSL * ssl, void* buf, int num), (ssl, buf, num), -1)
CORVANTA_FORWARD_VOID(ssl, SSL_set_bio, (SSL * s, BIO* rbio, BIO* wbio), (s, rbio, wbio))
CORVANTA_FORWARD(ssl, int, SSL_set_ex_data, (SSL * ssl, int idx, void* data), (ssl, idx, data), 0)
CORVANTA_FORWARD_VOID(ssl, SSL_set_verify, (SSL * s, int mode, SSL_verify_cb callback), (s, mode, callback))
CORVANTA_FORWARD(ssl, int, SSL_shutdown, (SSL * s), (s), -1)
CORVANTA_FORWARD(ssl, int, SSL_write, (SSL * ssl, const void* buf, int num), (ssl, buf, num), -1)
CORVANTA_FORWARD(ssl, const SSL_METHOD*, TLS_client_method, (void), (), nullptr)
CORVANTA_FORWARD(ssl, const SSL_METHOD*, TLS_method, (void), (), nullptr)
CORVANTA_FORWARD(ssl, const SSL_METHOD*, TLS_server_method, (void), (), nullptr)
CORVANTA_FORWARD(crypto, X509*, X509_STORE_CTX_get_current_cert, (const X509_STORE_CTX* ctx), (ctx), nullptr)
CORVANTA_FORWARD(crypto, int, X509_STORE_CTX_get_error_depth, (const X509_STORE_CTX* ctx), (ctx), -1)
CORVANTA_FORWARD(crypto, void*, X509_STORE_CTX_get_ex_data, (const X509_STORE_CTX* ctx, int idx), (ctx, idx), nullptr)
CORVANTA_FORWARD(crypto, int, X509_check_host,
                 (X509 * x, const char* chk, size_t chklen, unsigned int flags, char** peername),
                 (x, chk, chklen, flags, peername), -1)
CORVANTA_FORWARD(crypto, int, X509_check_ip_asc, (X509 * x, const char* ipasc, unsigned int flags), (x, ipasc, flags),
                 -1)
CORVANTA_FORWARD(crypto, int, i2d_ECDSA_SIG, (const ECDSA_SIG* a, unsigned char** out), (a, out), 0)

// A key is wiped even without the library: the stores through a volatile
// pointer are not left out as dead.
extern "C" __attribute__((visibility("hidden"))) void OPENSSL_cleanse(void* ptr, size_t len) {
  static const auto real = resolve<decltype(&::OPENSSL_cleanse)>(crypto_library(), "OPENSSL_cleanse");
  if (real) {
    real(ptr, len);
    return;
  }
  volatile unsigned char* bytes = static_cast<volatile unsigned char*>(ptr);
  for (size_t i = 0; i < len; ++i) bytes[i] = 0;
}

constexpr const char* kNoZip = "libzip is not available";

CORVANTA_FORWARD(zip, int, zip_fclose, (zip_file_t * file), (file), -1)
CORVANTA_FORWARD_VOID(zip, zip_discard, (zip_t * archive), (archive))
CORVANTA_FORWARD_VOID(zip, zip_error_fini, (zip_error_t * error), (error))
CORVANTA_FORWARD(zip, const char*, zip_error_strerror, (zip_error_t * error), (error), kNoZip)
CORVANTA_FORWARD(zip, const char*, zip_file_strerror, (zip_file_t * file), (file), kNoZip)
CORVANTA_FORWARD(zip, zip_file_t*, zip_fopen_index, (zip_t * archive, zip_uint64_t index, zip_flags_t flags),
                 (archive, index, flags), nullptr)
CORVANTA_FORWARD(zip, zip_int64_t, zip_fread, (zip_file_t * file, void* buf, zip_uint64_t n), (file, buf, n), -1)
CORVANTA_FORWARD(zip, zip_int64_t, zip_get_num_entries, (zip_t * archive, zip_flags_t flags), (archive, flags), -1)
CORVANTA_FORWARD(zip, zip_t*, zip_open_from_source, (zip_source_t * source, int flags, zip_error_t* error),
                 (source, flags, error), nullptr)
CORVANTA_FORWARD(zip, zip_source_t*, zip_source_filep_create,
                 (FILE * file, zip_uint64_t start, zip_int64_t length, zip_error_t* error),
                 (file, start, length, error), nullptr)
CORVANTA_FORWARD_VOID(zip, zip_source_free, (zip_source_t * source), (source))
CORVANTA_FORWARD(zip, int, zip_stat_index, (zip_t * archive, zip_uint64_t index, zip_flags_t flags, zip_stat_t* st),
                 (archive, index, flags, st), -1)
CORVANTA_FORWARD(zip, const char*, zip_strerror, (zip_t * archive), (archive), kNoZip)

// Without the library an error is still made empty (or given its code), so
// that reading and ending it are safe.
extern "C" __attribute__((visibility("hidden"))) void zip_error_init(zip_error_t* error) {
  static const auto real = resolve<decltype(&::zip_error_init)>(zip_library(), "zip_error_init");
  if (real) {
    real(error);
    return;
  }
  *error = zip_error_t{};
}

extern "C" __attribute__((visibility("hidden"))) void zip_error_init_with_code(zip_error_t* error, int code) {
  static const auto real = resolve<decltype(&::zip_error_init_with_code)>(zip_library(), "zip_error_init_with_code");
  if (real) {
    real(error, code);
    return;
  }
  *error = zip_error_t{};
  error->zip_err = code;
}

extern "C" __attribute__((visibility("hidden"))) void zip_stat_init(zip_stat_t* st) {
  static const auto real = resolve<decltype(&::zip_stat_init)>(zip_library(), "zip_stat_init");
  if (real) {
    real(st);
    return;
  }
  *st = zip_stat_t{};
}
